/*
 * Implements the JSON tree that node.h declares. A parse first runs the text through json::Parse,
 * which checks it, and nodeBuilder then builds the tree from the checked text in one pass, with no
 * syntax checks of its own. Copying, destroying, comparing and writing keep an explicit stack or
 * work list instead of recursing, so deep nesting uses heap, not native stack. Numbers keep their
 * text, and each accessor converts that text when asked. Objects look members up by a linear scan
 * until they reach kIndexFrom members, then through a name index that member(), reindex() and
 * indexLast() keep in step with members_.
 */
#include "json/node.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>
#include <ostream>
#include <stdexcept>

#include "json/read.h"

namespace tav::json {

const base::Error& ErrTooManyValues = base::Sentinel("json: the document holds too many values");
const base::Error& ErrLoneSurrogate = base::Sentinel("json: a string holds a lone surrogate");
// Returned by nodeBuilder::value when opening one more container would reach
// ParseOptions::maxDepth.
const base::Error& ErrTooDeep = base::Sentinel("exceeded max depth");

namespace {

// Const lookups that miss return this shared null, so they can hand back a reference without
// allocating.
const Node& nullNode() {
  static const Node null;
  return null;
}

// Text with no '.', 'e' or 'E' counts as integer text. "1e3" is not integer text, even though its
// value is 1000.
bool integerText(std::string_view t) { return t.find_first_of(".eE") == std::string_view::npos; }

// The whole text must parse and fit. For example, "9223372036854775808" overflows int64 and gives
// nullopt, while asUint64 accepts it.
std::optional<int64_t> asInt64(std::string_view t) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return n;
}

std::optional<uint64_t> asUint64(std::string_view t) {
  // A leading minus is refused before parsing, so "-0" is never read as unsigned.
  if (t.starts_with('-')) return std::nullopt;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return n;
}

}  // namespace

// The source's root scalar fields are copied in the init list. Each job then copies one member
// list shallowly, appending a default Node and setting its kind, bool and text, so no nested Node
// copy constructor runs. Children that have members of their own become new jobs.
Node::Node(const Node& other) : kind_(other.kind_), bool_(other.bool_), text_(other.text_) {
  // Each list is filled whole before a child is visited, so the addresses
  // kept in the stack stay valid.
  struct copyJob {
    const Node* from;
    Node* to;
  };
  std::vector<copyJob> jobs{{&other, this}};
  while (!jobs.empty()) {
    copyJob job = jobs.back();
    jobs.pop_back();
    job.to->members_.reserve(job.from->members_.size());
    for (const Member& m : job.from->members_) {
      job.to->members_.emplace_back(m.first, Node());
      Node& to = job.to->members_.back().second;
      to.kind_ = m.second.kind_;
      to.bool_ = m.second.bool_;
      to.text_ = m.second.text_;
    }
    // The copy keeps an index only when its source had one. A source read with keepDuplicates or
    // built by Object() therefore stays unindexed.
    if (job.from->index_) job.to->reindex();
    for (std::size_t i = 0; i < job.from->members_.size(); ++i) {
      if (!job.from->members_[i].second.members_.empty()) {
        jobs.push_back({&job.from->members_[i].second, &job.to->members_[i].second});
      }
    }
  }
}

Node& Node::operator=(const Node& other) {
  // The copy is built as a temporary and moved in. The old tree is dropped by the move and
  // destroyed by the iterative destructor.
  if (this != &other) *this = Node(other);
  return *this;
}

// Every child that has members is moved out before the list is cleared. Each clear therefore
// destroys only leaves, and each moved Node's own destructor returns early because its members_ is
// already empty.
Node::~Node() {
  if (members_.empty()) return;
  std::vector<Node> pending;
  for (Member& m : members_) {
    if (!m.second.members_.empty()) pending.push_back(std::move(m.second));
  }
  members_.clear();
  while (!pending.empty()) {
    Node n = std::move(pending.back());
    pending.pop_back();
    for (Member& m : n.members_) {
      if (!m.second.members_.empty()) pending.push_back(std::move(m.second));
    }
    n.members_.clear();
  }
}

Node::Node(double d) : kind_(Kind::kNumber) {
  // JSON has no NaN or infinity, so a non-finite double builds a null instead.
  if (std::isfinite(d)) {
    text_ = FormatFloat(d);
  } else {
    kind_ = Kind::kNull;
  }
}

// An empty list passes the test and builds an empty object. Keys go through operator[], so
// {{"a",1},{"a",2}} gives {"a":2}.
Node::Node(std::initializer_list<Node> init) {
  bool isObject = true;
  for (const Node& n : init) {
    if (!n.is_array() || n.members_.size() != 2 || !n.members_[0].second.is_string()) {
      isObject = false;
      break;
    }
  }
  if (isObject) {
    kind_ = Kind::kObject;
    for (const Node& n : init) (*this)[n.members_[0].second.text_] = n.members_[1].second;
  } else {
    kind_ = Kind::kArray;
    for (const Node& n : init) members_.emplace_back(std::string(), n);
  }
}

Node Node::array(std::initializer_list<Node> init) {
  Node n;
  n.kind_ = Kind::kArray;
  for (const Node& item : init) n.members_.emplace_back(std::string(), item);
  return n;
}

Node Node::object(std::initializer_list<Node> init) {
  Node n(init);
  // The constructor already makes an empty list an object; this sets it explicitly.
  if (init.size() == 0) n.kind_ = Kind::kObject;
  return n;
}

// The text is stored unchecked and written out verbatim by Write.
Node Node::number(std::string text) {
  Node n;
  n.kind_ = Kind::kNumber;
  n.text_ = std::move(text);
  return n;
}

Node Node::Array(std::vector<Node> items) {
  Node n;
  n.kind_ = Kind::kArray;
  n.members_.reserve(items.size());
  for (Node& item : items) n.members_.emplace_back(std::string(), std::move(item));
  return n;
}

// No index is built, so position() scans from the start and finds the first of a repeated name
// until a change calls reindex or indexLast.
Node Node::Object(std::vector<Member> members) {
  Node n;
  n.kind_ = Kind::kObject;
  n.members_ = std::move(members);
  return n;
}

namespace {
const std::vector<Node::Member>& noMembers() {
  // The vector is allocated and never freed, so the returned reference stays valid through static
  // destruction.
  static const std::vector<Node::Member>& none = *new std::vector<Node::Member>();
  return none;
}
}  // namespace

// Every kind other than an array gives an empty view, and Members() does the same for non-objects.
Node::ItemsView Node::Items() const { return ItemsView(is_array() ? members_ : noMembers()); }

const std::vector<Node::Member>& Node::Members() const { return is_object() ? members_ : noMembers(); }

const Node* Node::Find(std::string_view key) const {
  auto it = find(key);
  return it == end() ? nullptr : &*it;
}

namespace {

// Whether a checked string token holds a \uD800-\uDFFF escape without its
// other half.
bool loneSurrogate(std::string_view token) {
  auto escapeAt = [&](std::size_t i) -> int {
    if (i + 6 > token.size() || token[i] != '\\' || token[i + 1] != 'u') return -1;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(token.data() + i + 2, token.data() + i + 6, v, 16);
    return ec == std::errc() && p == token.data() + i + 6 ? static_cast<int>(v) : -1;
  };
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '\\') continue;
    int r = escapeAt(i);
    if (r < 0) {
      ++i;  // another escape: skip its second character
      continue;
    }
    if (r >= 0xD800 && r < 0xDC00) {
      int r2 = escapeAt(i + 6);
      if (r2 < 0xDC00 || r2 >= 0xE000) return true;
      i += 11;
    } else if (r >= 0xDC00 && r < 0xE000) {
      return true;
    } else {
      i += 5;
    }
  }
  return false;
}

}  // namespace

// Builds the tree of a checked text in one pass, with an explicit stack of
// open containers: deep nesting costs no native stack. A container's
// address is stable while it is open, since only the innermost open
// container grows.
class nodeBuilder {
 public:
  // The text must already be checked. Literals, colons and commas are stepped over by position,
  // without being verified.
  nodeBuilder(std::string_view s, const ParseOptions& o) : s_(s), o_(o) {}

  // The root is read first; a scalar root leaves open_ empty and is returned at once. Each turn of
  // the loop then stands inside the innermost open container and either closes it or reads its
  // next element or member, after an optional comma.
  base::Result<Node> Run() {
    Node root;
    // The root itself is never passed to pick. Only its members are asked about.
    if (base::Error err = value(root, o_.pick ? Pick::kAsk : Pick::kAll, nullptr)) return err;
    while (!open_.empty()) {
      space();
      char c = s_[pos_];
      if (c == ']' || c == '}') {
        ++pos_;
        if (open_.back().named) {
          path_.pop_back();
          names_.pop_back();
        }
        open_.pop_back();
        continue;
      }
      if (c == ',') {
        ++pos_;
        space();
      }
      // target and pick are copied out because value() pushes onto open_, which can move the
      // vector and invalidate top.
      const openNode& top = open_.back();
      Node* target = top.node;
      Pick pick = top.pick;
      if (target->kind_ == Node::Kind::kArray) {
        target->members_.emplace_back(std::string(), Node());
        if (base::Error err = value(target->members_.back().second, pick, nullptr)) return err;
        continue;
      }
      std::string key = *Value::FromChecked(stringToken()).String();
      space();
      ++pos_;  // the colon
      space();
      // The key is pushed onto path_ only for this one call. path_ views the local key, so popping
      // it straight away keeps no dangling view.
      if (pick == Pick::kAsk) {
        path_.push_back(key);
        pick = o_.pick(path_);
        path_.pop_back();
      }
      // Skipped and marked members never reach value(), so they do not count toward maxValues.
      if (pick == Pick::kSkip) {
        skipValue();
        continue;
      }
      Node* slotp = nullptr;
      if (o_.keepDuplicates) {
        // Read to be printed, not searched: no index until it is changed.
        target->members_.emplace_back(key, Node());
        slotp = &target->members_.back().second;
      } else {
        slotp = &target->member(key);
        *slotp = Node();  // a repeated name: the last value, in the first place
      }
      Node& slot = *slotp;
      if (pick == Pick::kMark) {
        skipValue();
        continue;
      }
      if (base::Error err = value(slot, pick, &key)) return err;
    }
    return root;
  }

 private:
  struct openNode {
    Node* node;
    Pick pick;
    bool named;  // its name is on the path
  };

  void space() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }

  // Starts at an opening quote and returns the token with both quotes. A backslash makes the next
  // character be passed over, so an escaped quote does not end the string.
  std::string_view stringToken() {
    std::size_t start = pos_;
    for (++pos_; pos_ < s_.size(); ++pos_) {
      if (s_[pos_] == '\\') {
        ++pos_;
      } else if (s_[pos_] == '"') {
        ++pos_;
        break;
      }
    }
    return s_.substr(start, pos_ - start);
  }

  // Past the value at pos_, building nothing.
  void skipValue() {
    std::size_t depth = 0;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '"') {
        stringToken();
      } else if (c == '{' || c == '[') {
        ++depth;
        ++pos_;
      } else if (c == '}' || c == ']' || c == ',') {
        if (depth == 0) return;  // what follows the value
        if (c != ',') --depth;
        ++pos_;
      } else {
        ++pos_;
      }
      if (depth == 0) {
        space();
        if (pos_ >= s_.size() || s_[pos_] == ',' || s_[pos_] == '}' || s_[pos_] == ']') return;
      }
    }
  }

  // The value at pos_ into slot: a scalar whole, a container opened. name
  // is the member's name, none for an element or the root.
  base::Error value(Node& slot, Pick pick, std::string* name) {
    // Containers and the root are counted too, and the check runs before the value takes any
    // memory.
    if (o_.maxValues != 0 && ++values_ > o_.maxValues) return ErrTooManyValues;
    char c = s_[pos_];
    switch (c) {
      case '{':
      case '[': {
        // open_.size() counts the containers already open. With maxDepth 1, the root container
        // opens and any container inside it fails.
        if (o_.maxDepth != 0 && open_.size() >= o_.maxDepth) return ErrTooDeep;
        ++pos_;
        slot.kind_ = c == '{' ? Node::Kind::kObject : Node::Kind::kArray;
        // The members of an object under this one ask with its name.
        bool named = name && pick == Pick::kAsk;
        if (named) {
          names_.push_back(std::move(*name));
          path_.push_back(names_.back());
        }
        open_.push_back(openNode{&slot, pick, named});
        return {};
      }
      case '"': {
        std::string_view token = stringToken();
        // Only kExact strings are checked for lone surrogates; other picks decode the token with
        // FromChecked.
        if (pick == Pick::kExact && loneSurrogate(token)) return ErrLoneSurrogate;
        slot = Node(*Value::FromChecked(token).String());
        return {};
      }
      case 't':
        slot = Node(true);
        pos_ += 4;
        return {};
      case 'f':
        slot = Node(false);
        pos_ += 5;
        return {};
      case 'n':
        slot = Node();
        pos_ += 4;
        return {};
      default: {
        std::size_t start = pos_;
        // A number's text runs up to the next space or delimiter and is kept as written.
        while (pos_ < s_.size() && !IsSpace(s_[pos_]) && s_[pos_] != ',' && s_[pos_] != '}' && s_[pos_] != ']') {
          ++pos_;
        }
        slot = Node::number(std::string(s_.substr(start, pos_ - start)));
        return {};
      }
    }
  }

  std::string_view s_;
  const ParseOptions& o_;
  std::size_t pos_ = 0;
  std::size_t values_ = 0;
  std::vector<openNode> open_;
  Path path_;
  std::deque<std::string> names_;  // what path_ views
};

base::Result<Node> Node::Parse(std::string_view text) { return Parse(text, ParseOptions{}); }

base::Result<Node> Node::Parse(std::string_view text, const ParseOptions& options) {
  // Syntax errors and the reader's depth limit come from json::Parse. The builder then works on
  // the raw text of the checked value.
  auto value = json::Parse(text);
  if (!value.ok()) return value.error();
  return nodeBuilder(value->Raw(), options).Run();
}

bool Node::is_number_integer() const {
  return is_number() && integerText(text_) && (asInt64(text_) || asUint64(text_));
}

bool Node::is_number_unsigned() const { return is_number() && integerText(text_) && asUint64(text_).has_value(); }

// Conversion order: an exact int64 first, then an integer beyond int64 clamped to max, then the
// value through double. The 9.2e18 bounds lie just inside ±2^63 (about 9.22e18), so the cast
// cannot overflow. For example, "2.9" gives 2, and "-1e30" gives the minimum.
int64_t Node::int64() const {
  if (!is_number()) return 0;
  if (auto n = asInt64(text_)) return *n;
  if (asUint64(text_)) return std::numeric_limits<int64_t>::max();
  double d = float64();
  if (std::isnan(d)) return 0;
  if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

uint64_t Node::uint64() const {
  if (!is_number()) return 0;
  if (auto n = asUint64(text_)) return *n;
  if (auto n = asInt64(text_)) return *n < 0 ? 0 : static_cast<uint64_t>(*n);
  double d = float64();
  // Negative values and NaN give 0, so "-0.5" and "-3" both give 0. The 1.8e19 bound lies just
  // under 2^64 (about 1.84e19).
  if (std::isnan(d) || d <= 0) return 0;
  if (d >= 1.8e19) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(d);
}

double Node::float64() const {
  if (!is_number()) return 0;
  // The kept text goes through strtod, so "1e999" reads as infinity.
  return std::strtod(text_.c_str(), nullptr);
}

std::size_t Node::size() const {
  switch (kind_) {
    case Kind::kNull: return 0;
    case Kind::kArray:
    case Kind::kObject: return members_.size();
    default: return 1;
  }
}

bool Node::empty() const { return size() == 0; }

std::size_t Node::position(std::string_view key) const {
  // Both paths find the first member of a repeated name, because the index's map emplace keeps the
  // first position it is given for a key.
  if (index_) {
    auto it = index_->find(key);
    return it == index_->end() ? std::string::npos : it->second;
  }
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].first == key) return i;
  }
  return std::string::npos;
}

void Node::reindex() {
  index_.reset();
  // The old index is always dropped. A new one is built only for an object of at least kIndexFrom
  // members.
  if (kind_ != Kind::kObject || members_.size() < kIndexFrom) return;
  index_ = std::make_unique<Index>();
  for (std::size_t i = 0; i < members_.size(); ++i) index_->emplace(members_[i].first, i);
}

// Called after each append: an existing index gains the new member, and the append that reaches
// kIndexFrom members (the 16th) builds the whole index.
void Node::indexLast() {
  if (index_) {
    index_->emplace(members_.back().first, members_.size() - 1);
  } else if (members_.size() >= kIndexFrom) {
    reindex();
  }
}

Node& Node::member(std::string_view key) {
  if (std::size_t at = position(key); at != std::string::npos) return members_[at].second;
  members_.emplace_back(std::string(key), Node());
  indexLast();
  return members_.back().second;
}

Node::iterator Node::find(std::string_view key) {
  if (!is_object()) return end();
  std::size_t at = position(key);
  return at == std::string::npos ? end() : iterator(members_.begin() + static_cast<std::ptrdiff_t>(at));
}

Node::const_iterator Node::find(std::string_view key) const {
  if (!is_object()) return end();
  std::size_t at = position(key);
  return at == std::string::npos ? end() : const_iterator(members_.begin() + static_cast<std::ptrdiff_t>(at));
}

bool Node::contains(std::string_view key) const { return find(key) != end(); }

Node& Node::operator[](std::string_view key) {
  if (is_null()) kind_ = Kind::kObject;
  // The message reads "a member of an array" or "a member of a scalar".
  if (!is_object())
    throw std::logic_error("json: a member of a " + std::string(kind_ == Kind::kArray ? "n array" : " scalar"));
  return member(key);
}

const Node& Node::operator[](std::string_view key) const {
  auto it = find(key);
  return it == end() ? nullNode() : *it;
}

Node& Node::operator[](std::size_t i) {
  if (is_null()) kind_ = Kind::kArray;
  if (!is_array()) throw std::logic_error("json: an element of a value that is not an array");
  while (members_.size() <= i) members_.emplace_back(std::string(), Node());
  return members_[i].second;
}

const Node& Node::operator[](std::size_t i) const {
  if (!is_array() || i >= members_.size()) return nullNode();
  return members_[i].second;
}

Node Node::value(std::string_view key, Node def) const {
  auto it = find(key);
  // Any member that is found is returned, whatever its kind. Only a missing member gives def.
  if (it == end()) return def;
  return *it;
}

std::string Node::value(std::string_view key, const char* def) const {
  auto it = find(key);
  if (it == end() || !it->is_string()) return def;
  return it->text_;
}

bool Node::value(std::string_view key, bool def) const {
  auto it = find(key);
  if (it == end() || !it->is_boolean()) return def;
  return it->bool_;
}

void Node::push_back(Node item) {
  if (is_null()) kind_ = Kind::kArray;
  if (!is_array()) throw std::logic_error("json: appending to a value that is not an array");
  members_.emplace_back(std::string(), std::move(item));
}

std::size_t Node::erase(std::string_view key) {
  if (!is_object()) return 0;
  // A missing key returns before any scan or reindex.
  if (position(key) == std::string::npos) return 0;
  std::size_t before = members_.size();
  // Every member with the name is removed, so a name kept twice by keepDuplicates returns 2. The
  // index is rebuilt because the positions after the erased members shift.
  std::erase_if(members_, [&](const Member& m) { return m.first == key; });
  reindex();
  return before - members_.size();
}

std::string Node::dump() const {
  std::string out;
  Writer w(out);
  Write(w, *this);
  return out;
}

std::ostream& operator<<(std::ostream& out, const Node& node) { return out << node.dump(); }

bool operator==(const Node& a, const Node& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Node::Kind::kNull: return true;
    case Node::Kind::kBool: return a.bool_ == b.bool_;
    case Node::Kind::kString: return a.text_ == b.text_;
    case Node::Kind::kNumber:
      // Equal text settles it first. Two integers compare exactly as int64, or else as uint64, so
      // "18446744073709551615" never equals "-1". Anything else compares as double, so "1", "1.0"
      // and "1e0" are all equal.
      if (a.text_ == b.text_) return true;
      if (a.is_number_integer() && b.is_number_integer()) {
        auto ai = asInt64(a.text_), bi = asInt64(b.text_);
        if (ai && bi) return *ai == *bi;
        auto au = asUint64(a.text_), bu = asUint64(b.text_);
        return au && bu && *au == *bu;
      }
      return a.float64() == b.float64();
    default: break;
  }
  // Containers: a walk over pairs of members, without native recursion.
  std::vector<std::pair<const Node*, const Node*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (x->members_.size() != y->members_.size()) return false;
    for (std::size_t i = 0; i < x->members_.size(); ++i) {
      const Node::Member& mx = x->members_[i];
      const Node::Member& my = y->members_[i];
      if (mx.first != my.first || mx.second.kind_ != my.second.kind_) return false;
      if (mx.second.is_array() || mx.second.is_object()) {
        pending.emplace_back(&mx.second, &my.second);
      } else if (!(mx.second == my.second)) {
        return false;
      }
    }
  }
  return true;
}

void Write(Writer& w, const Node& root) {
  // An explicit stack of open containers: deep trees cost no native stack.
  struct openNode {
    const Node* node;
    std::size_t next;
  };
  std::vector<openNode> open;
  auto scalarOrOpen = [&](const Node& n) {
    switch (n.kind_) {
      case Node::Kind::kNull: w.Null(); break;
      case Node::Kind::kBool: w.Bool(n.bool_); break;
      case Node::Kind::kNumber: w.Number(n.text_); break;
      case Node::Kind::kString: w.String(n.text_); break;
      case Node::Kind::kArray:
        w.BeginArray();
        open.push_back({&n, 0});
        break;
      case Node::Kind::kObject:
        w.BeginObject();
        open.push_back({&n, 0});
        break;
    }
  };
  scalarOrOpen(root);
  while (!open.empty()) {
    openNode& top = open.back();
    const Node& n = *top.node;
    if (top.next >= n.members_.size()) {
      if (n.is_array()) {
        w.EndArray();
      } else {
        w.EndObject();
      }
      open.pop_back();
      continue;
    }
    // next is advanced before the child is opened, because opening a child pushes onto open and
    // can move top.
    const Node::Member& m = n.members_[top.next++];
    if (n.is_object()) w.Key(m.first);
    scalarOrOpen(m.second);
  }
}

}  // namespace tav::json
