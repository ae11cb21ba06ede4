#include "httpx/header.h"

#include "errs/errs.h"

namespace tav::httpx {

namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

// Writes the canonical form of name into out (name.size() bytes); false,
// with out left partly written, when name holds a byte that is not allowed
// in a field name (such a name stays as it is).
bool Canonicalize(std::string_view name, char* out) {
  bool upper = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    out[i] = c;
    upper = c == '-';
  }
  return true;
}

// The canonical form of a name, in a buffer of its own for the usual short
// names, so that a look-up allocates nothing.
class Key {
 public:
  explicit Key(std::string_view name) {
    if (name.size() <= sizeof small_) {
      view_ = Canonicalize(name, small_) ? std::string_view(small_, name.size()) : name;
    } else {
      large_ = CanonicalHeaderKey(name);
      view_ = large_;
    }
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  std::string_view view() const { return view_; }

 private:
  char small_[64];
  std::string large_;
  std::string_view view_;
};

// The values of name, an empty list made for it when it has none.
std::vector<std::string>& ValuesOf(Header::Map& map, std::string_view name) {
  Key key(name);
  auto it = map.lower_bound(key.view());
  if (it == map.end() || it->first != key.view()) it = map.emplace_hint(it, key.view(), std::vector<std::string>());
  return it->second;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!Canonicalize(name, out.data())) out.assign(name);
  return out;
}

void Header::Add(std::string_view name, std::string value) { ValuesOf(map_, name).push_back(std::move(value)); }

void Header::Set(std::string_view name, std::string value) {
  auto& values = ValuesOf(map_, name);
  values.clear();
  values.push_back(std::move(value));
}

std::string Header::Get(std::string_view name) const {
  const auto* values = Values(name);
  return values && !values->empty() ? values->front() : std::string();
}

const std::vector<std::string>* Header::Values(std::string_view name) const {
  Key key(name);
  auto it = map_.find(key.view());
  return it == map_.end() ? nullptr : &it->second;
}

bool Header::Has(std::string_view name) const {
  Key key(name);
  return map_.find(key.view()) != map_.end();
}

void Header::Del(std::string_view name) {
  Key key(name);
  if (auto it = map_.find(key.view()); it != map_.end()) map_.erase(it);
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string_view StatusText(int code) { return errs::ReasonPhrase(code); }

}  // namespace tav::httpx
