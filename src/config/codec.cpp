// Reading and writing config.yml and hosts.yml. yamldoc reads the file
// into a tree (keeping which scalars were quoted and on which line each node
// stands) and writes it with the program's one quoting rule. Duplicate keys,
// anchors and aliases are refused, and so is nesting beyond a fixed depth.
#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "base/yamlscalar.h"
#include "config/config.h"
#include "config/natural.h"
#include "yamldoc/doc.h"
#include "yamldoc/writer.h"

namespace tav::config {

using YAMLNode = yamldoc::Node;

namespace {

// ---- Scalars -------------------------------------------------------------

using base::yaml::BoolWord;
using base::yaml::IsNullWord;

// The tag a plain scalar resolves to, for messages.
std::string PlainTag(const std::string& s) { return std::string(base::yaml::PlainTag(s)); }

bool IsQuoted(const YAMLNode& n) { return n.Quoted(); }

// The tag shown in error messages: containers and null by their kind, a quoted scalar always
// "!!str", and a plain scalar by whatever its text resolves to.
std::string KindTag(const YAMLNode& n) {
  switch (n.kind) {
    case yamldoc::Kind::kSequence: return "!!seq";
    case yamldoc::Kind::kMapping: return "!!map";
    case yamldoc::Kind::kNull: return "!!null";
    default: return IsQuoted(n) ? "!!str" : PlainTag(n.value);
  }
}

// ---- Decoding ------------------------------------------------------------

class Decoder {
 public:
  // One entry per problem, each beginning "line N:". Result joins them into a single error.
  std::vector<std::string> errors;
  // Set before decoding so that YAMLValue extras share ownership of the tree their node pointers
  // point into.
  std::shared_ptr<const yamldoc::Document> doc;  // what the kept values point into

  void TypeError(const YAMLNode& n, std::string_view into) {
    std::string what = KindTag(n);
    if (n.IsScalar()) {
      std::string v = n.value;
      // Long values are shortened in messages: a value of more than 10 runes keeps its first 7
      // runes plus "...".
      if (base::utf8::RuneCount(v) > 10) v = std::string(base::utf8::CutRunes(v, 7)) + "...";
      what += " `" + v + "`";
    }
    errors.push_back(base::Sprintf("line %d: cannot unmarshal %s into %s", n.line, what, into));
  }

  // Text fields take any scalar; null leaves them empty.
  std::optional<std::string> Text(const YAMLNode& n, std::string_view into = "string") {
    if (n.IsNull()) return std::nullopt;
    if (n.IsScalar()) return n.value;
    TypeError(n, into);
    return std::nullopt;
  }

  std::optional<bool> Bool(const YAMLNode& n) {
    if (n.IsNull()) return std::nullopt;
    // A quoted scalar is refused even if its text is a boolean word, so 'true' in quotes is a type
    // error; BoolWord decides which plain words count.
    if (n.IsScalar() && !IsQuoted(n)) {
      if (auto b = BoolWord(n.value)) return b;
    }
    TypeError(n, "bool");
    return std::nullopt;
  }

  // Null gives the zero time. Text that fails to parse also gives the zero time, but records an
  // error.
  base::Time Timestamp(const YAMLNode& n) {
    if (n.IsNull()) return {};
    if (n.IsScalar()) {
      if (auto t = ParseTimestamp(n.value)) return *t;
    }
    TypeError(n, "time.Time");
    return {};
  }

  // The key text of a mapping entry; keys must be scalars (null reads as "").
  std::optional<std::string> Key(const YAMLNode& k) {
    if (k.IsNull()) return std::string();
    if (k.IsScalar()) return k.value;
    TypeError(k, "string");
    return std::nullopt;
  }

  // The tree keeps every entry of a mapping; a key given twice is an error.
  // Reported in document order, without native recursion.
  void CheckDuplicates(const YAMLNode& root) {
    struct Frame {
      const YAMLNode* node;
      std::size_t next = 0;
      std::unordered_map<std::string, int> seen;  // a mapping's scalar key texts -> line
    };
    std::vector<Frame> stack;
    auto enter = [&](const YAMLNode& n) {
      if (n.IsMapping() || n.IsSequence()) stack.push_back({&n});
    };
    enter(root);
    while (!stack.empty()) {
      // f refers into the stack. It must not be used after enter(), because push_back may
      // reallocate the frames.
      Frame& f = stack.back();
      if (f.next == f.node->items.size()) {
        stack.pop_back();
        continue;
      }
      std::size_t i = f.next++;
      const YAMLNode& item = *f.node->items[i];
      // Even indexes of a mapping are keys. Scalar keys are recorded rather than descended into,
      // while a container used as a key is walked like any value.
      if (f.node->IsMapping() && i % 2 == 0 && (item.IsScalar() || item.IsNull())) {
        std::string text = item.value;
        if (item.IsNull()) text.clear();
        auto [pos, fresh] = f.seen.emplace(text, item.line);
        if (!fresh) {
          // Reported at the later occurrence, giving the first one's line.
          errors.push_back(
              base::Sprintf("line %d: mapping key %q already defined at line %d", item.line, text, pos->second));
        }
        continue;
      }
      enter(item);
    }
  }

  void DecodeConfig(const YAMLNode& n, Config& out) {
    if (n.IsNull()) return;
    if (!n.IsMapping()) return TypeError(n, "config.Config");
    // Goes pair by pair; a key that fails Key() is skipped along with its value, and its error
    // stays in errors.
    for (std::size_t i = 0; i + 1 < n.items.size(); i += 2) {
      auto key = Key(*n.items[i]);
      if (!key) continue;
      const YAMLNode& v = *n.items[i + 1];
      if (*key == "current_host") {
        out.CurrentHost = Text(v).value_or("");
      } else if (*key == "update_notice") {
        out.UpdateNotice = Bool(v);
      } else {
        // Unknown keys are kept as extras sharing doc, so they can be written back unchanged.
        out.Extra[*key] = YAMLValue(doc, v);
      }
    }
  }

  std::optional<DoctorResult> Doctor(const YAMLNode& n) {
    if (n.IsNull()) return std::nullopt;
    if (!n.IsMapping()) {
      TypeError(n, "config.DoctorResult");
      return std::nullopt;
    }
    DoctorResult d;
    for (std::size_t i = 0; i + 1 < n.items.size(); i += 2) {
      auto key = Key(*n.items[i]);
      if (!key) continue;
      const YAMLNode& v = *n.items[i + 1];
      // Keys that are not known fields are dropped here; unlike Profile and Config, DoctorResult
      // keeps no extras.
      if (*key == "checked_at")
        d.CheckedAt = Timestamp(v);
      else if (*key == "api")
        d.API = Text(v).value_or("");
      else if (*key == "registry")
        d.Registry = Text(v).value_or("");
      else if (*key == "web")
        d.Web = Text(v).value_or("");
    }
    return d;
  }

  std::optional<ServerCheck> Server(const YAMLNode& n) {
    if (n.IsNull()) return std::nullopt;
    if (!n.IsMapping()) {
      TypeError(n, "config.ServerCheck");
      return std::nullopt;
    }
    ServerCheck c;
    for (std::size_t i = 0; i + 1 < n.items.size(); i += 2) {
      auto key = Key(*n.items[i]);
      if (!key) continue;
      const YAMLNode& v = *n.items[i + 1];
      if (*key == "release")
        c.Release = Text(v).value_or("");
      else if (*key == "api_url")
        c.APIURL = Text(v).value_or("");
      else if (*key == "checked_at")
        c.CheckedAt = Timestamp(v);
    }
    return c;
  }

  void DecodeProfile(const YAMLNode& n, Profile& p) {
    if (n.IsNull()) return;
    if (!n.IsMapping()) return TypeError(n, "config.Profile");
    for (std::size_t i = 0; i + 1 < n.items.size(); i += 2) {
      auto key = Key(*n.items[i]);
      if (!key) continue;
      const YAMLNode& v = *n.items[i + 1];
      if (*key == "product")
        p.Product = Text(v, "hostinfo.Product").value_or("");
      else if (*key == "api_url")
        p.APIURL = Text(v).value_or("");
      else if (*key == "registry_url")
        p.RegistryURL = Text(v).value_or("");
      else if (*key == "web_url")
        p.WebURL = Text(v).value_or("");
      else if (*key == "owner")
        p.Owner = Text(v);
      else if (*key == "user")
        p.User = Text(v).value_or("");
      else if (*key == "doctor")
        p.Doctor = Doctor(v);
      else if (*key == "server")
        p.Server = Server(v);
      else
        p.Extra[*key] = YAMLValue(doc, v);
    }
  }

  void DecodeHosts(const YAMLNode& n, Hosts& out) {
    if (n.IsNull()) return;
    if (!n.IsMapping()) return TypeError(n, "config.Hosts");
    for (std::size_t i = 0; i + 1 < n.items.size(); i += 2) {
      auto key = Key(*n.items[i]);
      if (!key) continue;
      // Indexing creates the profile, and the host's key is copied into Host before its fields are
      // read.
      Profile& p = out[*key];
      p.Host = *key;
      DecodeProfile(*n.items[i + 1], p);
    }
  }

  base::Error Result() const {
    if (errors.empty()) return {};
    // Each message goes on its own line, indented two spaces under the header.
    return base::Error::New("yaml: unmarshal errors:\n  " + base::Join(errors, "\n  "));
  }

  static std::optional<base::Time> ParseTimestamp(const std::string& s) { return base::yaml::ParseTimestamp(s); }
};

// ---- Reading -------------------------------------------------------------

// The first document of text as a tree; an empty stream is a null node. The
// program never writes anchors or aliases, and an alias can make a small file
// expand without bound: they are refused.
base::Result<std::shared_ptr<const yamldoc::Document>> LoadDocument(std::string_view text) {
  yamldoc::Limits limits;
  // Refuses anchors and aliases; an alias can make a small file expand without bound.
  limits.Anchors = false;
  return yamldoc::Parse(text, limits);
}

}  // namespace

bool NaturalLess(std::string_view a_text, std::string_view b_text) {
  // Compared character by character; runs of digits compare by value.
  std::u32string a, b;
  for (std::string_view s = a_text; !s.empty();) {
    auto d = base::utf8::DecodeRune(s);
    a.push_back(d.rune);
    s.remove_prefix(d.size);
  }
  for (std::string_view s = b_text; !s.empty();) {
    auto d = base::utf8::DecodeRune(s);
    b.push_back(d.rune);
    s.remove_prefix(d.size);
  }
  // Every rune at 0xC0 or above counts as a letter.
  auto is_digit = [](char32_t c) { return c >= '0' && c <= '9'; };
  auto is_letter = [](char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0xC0; };
  // Tracks whether the shared prefix so far ends in a digit, i.e. whether position i lies inside a
  // number.
  bool digits = false;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] == b[i]) {
      digits = is_digit(a[i]);
      continue;
    }
    bool al = is_letter(a[i]), bl = is_letter(b[i]);
    if (al && bl) return a[i] < b[i];
    // A letter against a non-letter. Inside a number, the side with the letter sorts first,
    // because the other side's number goes on: "a1b" < "a12". Elsewhere the non-letter sorts
    // first: "a-" < "ab" and "a1" < "ab".
    if (al || bl) return digits ? al : bl;
    // Compare the numbers that start here (a run of leading zeros after a
    // non-zero digit counts as part of a larger number).
    uint64_t an = 0, bn = 0;
    // When the shared prefix holds a non-zero digit, the shared part is seeded as 1 so that zeros
    // count. For "x100" vs "x12", the scans give 100 and 12, so "x12" comes first; without the
    // seed it would be 0 against 2. For "x01" vs "x1" there is no seed: both values are 1 and the
    // shorter run wins, so "x1" < "x01".
    if (a[i] == '0' || b[i] == '0') {
      for (std::size_t j = i; j-- > 0 && is_digit(a[j]);) {
        if (a[j] != '0') {
          an = 1;
          bn = 1;
          break;
        }
      }
    }
    // Once a value passes kCap it stops growing, so an*10+9 never overflows. Two huge numbers then
    // compare as equal and fall through to run length, then to the character.
    constexpr uint64_t kCap = UINT64_MAX / 10 - 9;  // saturate instead of overflowing
    std::size_t ai = i, bi = i;
    for (; ai < a.size() && is_digit(a[ai]); ++ai) an = an > kCap ? an : an * 10 + (a[ai] - '0');
    for (; bi < b.size() && is_digit(b[bi]); ++bi) bn = bn > kCap ? bn : bn * 10 + (b[bi] - '0');
    if (an != bn) return an < bn;
    if (ai != bi) return ai < bi;
    return a[i] < b[i];
  }
  // When one string is a prefix of the other, the shorter one sorts first.
  return a.size() < b.size();
}

// ---- YAMLValue -------------------------------------------------------------

namespace {

const YAMLNode& NullNode() {
  // Built once and never freed, so references to it stay valid through exit. A default YAMLValue
  // points here and holds no document.
  static const YAMLNode& null = *new YAMLNode();
  return null;
}

}  // namespace

YAMLValue::YAMLValue() : node_(&NullNode()) {}

YAMLValue::YAMLValue(std::shared_ptr<const yamldoc::Document> doc, const YAMLNode& node)
    : doc_(std::move(doc)), node_(&node) {}

base::Result<YAMLValue> YAMLValue::Parse(std::string_view text) {
  auto doc = LoadDocument(text);
  if (!doc.ok()) return doc.error();
  Decoder d;
  // Only duplicate keys are checked; no fields are decoded. The root reference stays valid after
  // the move because the document lives behind the shared pointer.
  d.CheckDuplicates((*doc)->Root());
  if (base::Error err = d.Result()) return err;
  const YAMLNode& root = (*doc)->Root();
  return YAMLValue(std::move(*doc), root);
}

std::string YAMLValue::String() const {
  std::string out;
  yamldoc::Writer w(out);
  yamldoc::WriteNode(w, *node_);
  // The writer ends the node with a newline; it is dropped so that a scalar prints as its bare
  // text.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string YAMLValue::Tag() const { return node_->tag; }

// ---- Files -----------------------------------------------------------------

base::Result<Config> DecodeConfig(std::string_view text) {
  auto doc = LoadDocument(text);
  if (!doc.ok()) return doc.error();
  Decoder d;
  d.doc = *doc;
  d.CheckDuplicates((*doc)->Root());
  Config out;
  // Fields are decoded only when there are no duplicate keys, so such a file reports only its
  // duplicates.
  if (d.errors.empty()) d.DecodeConfig((*doc)->Root(), out);
  if (base::Error err = d.Result()) return err;
  return out;
}

base::Result<Hosts> DecodeHosts(std::string_view text) {
  auto doc = LoadDocument(text);
  if (!doc.ok()) return doc.error();
  Decoder d;
  d.doc = *doc;
  d.CheckDuplicates((*doc)->Root());
  Hosts out;
  if (d.errors.empty()) d.DecodeHosts((*doc)->Root(), out);
  if (base::Error err = d.Result()) return err;
  return out;
}

namespace {

void EmitExtras(yamldoc::Writer& w, const Extras& extras) {
  std::vector<const std::string*> keys;
  for (const auto& [k, v] : extras) keys.push_back(&k);
  // Keys are written in natural order, so the output does not depend on the iteration order of the
  // extras.
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return NaturalLess(*a, *b); });
  for (const std::string* k : keys) {
    w.Text(*k);
    yamldoc::WriteNode(w, extras.at(*k).node());
  }
}

// An extra whose key equals a field name would be written twice. It is refused, naming the first
// conflicting field in the list's order.
base::Error CheckExtras(const Extras& extras, std::initializer_list<std::string_view> fields) {
  for (std::string_view f : fields) {
    if (extras.count(std::string(f))) {
      return base::Errorf("cannot have key %q in inlined map: conflicts with struct field", f);
    }
  }
  return {};
}

// "key: value" with a text the program holds.
void TextField(yamldoc::Writer& w, std::string_view key, const std::string& value) {
  w.Text(key);
  w.Text(value);
}

void TimeField(yamldoc::Writer& w, std::string_view key, const base::Time& t) {
  w.Text(key);
  // Written raw, so the RFC 3339 text appears unquoted.
  w.Raw(base::FormatRFC3339Nano(t));
}

void EmitProfile(yamldoc::Writer& w, const Profile& p) {
  w.BeginMapping();
  if (!p.Product.empty()) TextField(w, "product", p.Product);
  if (!p.APIURL.empty()) TextField(w, "api_url", p.APIURL);
  if (!p.RegistryURL.empty()) TextField(w, "registry_url", p.RegistryURL);
  if (!p.WebURL.empty()) TextField(w, "web_url", p.WebURL);
  if (p.Owner) TextField(w, "owner", *p.Owner);
  if (!p.User.empty()) TextField(w, "user", p.User);
  if (p.Doctor) {
    w.Text("doctor");
    w.BeginMapping();
    // Unlike the other doctor fields, checked_at is always written, even the zero time; server
    // writes all three fields even when they are empty.
    TimeField(w, "checked_at", p.Doctor->CheckedAt);
    if (!p.Doctor->API.empty()) TextField(w, "api", p.Doctor->API);
    if (!p.Doctor->Registry.empty()) TextField(w, "registry", p.Doctor->Registry);
    if (!p.Doctor->Web.empty()) TextField(w, "web", p.Doctor->Web);
    w.End();
  }
  if (p.Server) {
    w.Text("server");
    w.BeginMapping();
    TextField(w, "release", p.Server->Release);
    TextField(w, "api_url", p.Server->APIURL);
    TimeField(w, "checked_at", p.Server->CheckedAt);
    w.End();
  }
  EmitExtras(w, p.Extra);
  w.End();
}

}  // namespace

base::Result<std::string> EncodeConfig(const Config& c) {
  // Checked before anything is written, so a conflict returns an error and no text.
  if (base::Error err = CheckExtras(c.Extra, {"current_host", "update_notice"})) return err;
  std::string out;
  yamldoc::Writer w(out);
  w.BeginMapping();
  if (!c.CurrentHost.empty()) TextField(w, "current_host", c.CurrentHost);
  if (c.UpdateNotice) {
    w.Text("update_notice");
    w.Raw(*c.UpdateNotice ? "true" : "false");
  }
  EmitExtras(w, c.Extra);
  w.End();
  return out;
}

// Every profile's extras are checked before anything is written, so an error yields no partial
// file. Hosts are written in natural key order, and each host's name comes from its map key rather
// than from Host.
base::Result<std::string> EncodeHosts(const Hosts& hosts) {
  std::vector<const std::string*> keys;
  for (const auto& [k, p] : hosts) {
    keys.push_back(&k);
    if (base::Error err = CheckExtras(
            p.Extra, {"product", "api_url", "registry_url", "web_url", "owner", "user", "doctor", "server"})) {
      return err;
    }
  }
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return NaturalLess(*a, *b); });
  std::string out;
  yamldoc::Writer w(out);
  w.BeginMapping();
  for (const std::string* k : keys) {
    w.Text(*k);
    EmitProfile(w, hosts.at(*k));
  }
  w.End();
  return out;
}

}  // namespace tav::config
