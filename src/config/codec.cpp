// Reading and writing config.yml and hosts.yml. libyaml's parser gives the
// events, from which a small node tree of our own is built (keeping which
// scalars were quoted and on which line each node stands); the writer is our
// own, with the program's one quoting rule. Duplicate keys, anchors and
// aliases are refused, and so is nesting beyond a fixed depth.
#include <yaml.h>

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

namespace tav::config {

// One node of a YAML document.
struct YAMLNode {
  enum class Kind { kNull, kScalar, kSequence, kMapping };
  Kind kind = Kind::kNull;
  // "?" for a plain node without a tag, "!" for a quoted scalar without
  // one, else the tag as resolved ("tag:yaml.org,2002:str", "!local").
  std::string tag = "?";
  std::string value;            // scalars
  int line = 0;                 // 0-based
  std::vector<YAMLNode> items;  // a sequence's items; a mapping's keys and values, alternating

  bool IsNull() const { return kind == Kind::kNull; }
  bool IsScalar() const { return kind == Kind::kScalar; }
  bool IsMap() const { return kind == Kind::kMapping; }
  bool IsSequence() const { return kind == Kind::kSequence; }
  std::size_t size() const { return kind == Kind::kMapping ? items.size() / 2 : items.size(); }
};

namespace {

// ---- Scalars -------------------------------------------------------------

using base::yaml::BoolWord;
using base::yaml::IsNullWord;

// The tag a plain scalar resolves to, for messages.
std::string PlainTag(const std::string& s) { return std::string(base::yaml::PlainTag(s)); }

bool IsQuoted(const YAMLNode& n) { return n.tag == "!"; }

std::string KindTag(const YAMLNode& n) {
  switch (n.kind) {
    case YAMLNode::Kind::kSequence: return "!!seq";
    case YAMLNode::Kind::kMapping: return "!!map";
    case YAMLNode::Kind::kNull: return "!!null";
    default: return IsQuoted(n) ? "!!str" : PlainTag(n.value);
  }
}

// ---- Decoding ------------------------------------------------------------

class Decoder {
 public:
  std::vector<std::string> errors;

  void TypeError(const YAMLNode& n, std::string_view into) {
    std::string what = KindTag(n);
    if (n.IsScalar()) {
      std::string v = n.value;
      if (base::utf8::RuneCount(v) > 10) v = std::string(base::utf8::CutRunes(v, 7)) + "...";
      what += " `" + v + "`";
    }
    errors.push_back(base::Sprintf("line %d: cannot unmarshal %s into %s", n.line + 1, what, into));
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
    if (n.IsScalar() && !IsQuoted(n)) {
      if (auto b = BoolWord(n.value)) return b;
    }
    TypeError(n, "bool");
    return std::nullopt;
  }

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
  void CheckDuplicates(const YAMLNode& n) {
    if (n.IsSequence()) {
      for (const YAMLNode& item : n.items) CheckDuplicates(item);
      return;
    }
    if (!n.IsMap()) return;
    std::unordered_map<std::string, int> seen;  // scalar key text -> line
    for (std::size_t i = 0; i + 1 < n.items.size(); i += 2) {
      const YAMLNode& k = n.items[i];
      if (k.IsScalar() || k.IsNull()) {
        std::string text = k.IsNull() ? std::string() : k.value;
        int line = k.line + 1;
        auto [pos, fresh] = seen.emplace(text, line);
        if (!fresh) {
          errors.push_back(
              base::Sprintf("line %d: mapping key %q already defined at line %d", line, text, pos->second));
        }
      } else {
        CheckDuplicates(k);
      }
      CheckDuplicates(n.items[i + 1]);
    }
  }

  void DecodeConfig(const YAMLNode& n, Config& out) {
    if (n.IsNull()) return;
    if (!n.IsMap()) return TypeError(n, "config.Config");
    for (std::size_t i = 0; i + 1 < n.items.size(); i += 2) {
      auto key = Key(n.items[i]);
      if (!key) continue;
      const YAMLNode& v = n.items[i + 1];
      if (*key == "current_host") {
        out.CurrentHost = Text(v).value_or("");
      } else if (*key == "update_notice") {
        out.UpdateNotice = Bool(v);
      } else {
        out.Extra[*key] = YAMLValue(v);
      }
    }
  }

  std::optional<DoctorResult> Doctor(const YAMLNode& n) {
    if (n.IsNull()) return std::nullopt;
    if (!n.IsMap()) {
      TypeError(n, "config.DoctorResult");
      return std::nullopt;
    }
    DoctorResult d;
    for (std::size_t i = 0; i + 1 < n.items.size(); i += 2) {
      auto key = Key(n.items[i]);
      if (!key) continue;
      const YAMLNode& v = n.items[i + 1];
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
    if (!n.IsMap()) {
      TypeError(n, "config.ServerCheck");
      return std::nullopt;
    }
    ServerCheck c;
    for (std::size_t i = 0; i + 1 < n.items.size(); i += 2) {
      auto key = Key(n.items[i]);
      if (!key) continue;
      const YAMLNode& v = n.items[i + 1];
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
    if (!n.IsMap()) return TypeError(n, "config.Profile");
    for (std::size_t i = 0; i + 1 < n.items.size(); i += 2) {
      auto key = Key(n.items[i]);
      if (!key) continue;
      const YAMLNode& v = n.items[i + 1];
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
        p.Extra[*key] = YAMLValue(v);
    }
  }

  void DecodeHosts(const YAMLNode& n, Hosts& out) {
    if (n.IsNull()) return;
    if (!n.IsMap()) return TypeError(n, "config.Hosts");
    for (std::size_t i = 0; i + 1 < n.items.size(); i += 2) {
      auto key = Key(n.items[i]);
      if (!key) continue;
      Profile& p = out[*key];
      p.Host = *key;
      DecodeProfile(n.items[i + 1], p);
    }
  }

  base::Error Result() const {
    if (errors.empty()) return {};
    return base::Error::New("yaml: unmarshal errors:\n  " + base::Join(errors, "\n  "));
  }

  static std::optional<base::Time> ParseTimestamp(const std::string& s) { return base::yaml::ParseTimestamp(s); }
};

// ---- Reading -------------------------------------------------------------

// Deeper documents are not the program's: refuse them before the walks
// below, which recurse once per level.
constexpr int kMaxDepth = 256;

std::string EventTag(const yaml_char_t* tag) { return tag ? reinterpret_cast<const char*>(tag) : std::string(); }

bool IsNullScalar(const yaml_event_t& e) {
  if (e.data.scalar.style != YAML_PLAIN_SCALAR_STYLE || e.data.scalar.tag) return false;
  return base::yaml::IsNullWord(
      std::string_view(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length));
}

// The first document of text as a tree; an empty stream is a null node.
base::Result<YAMLNode> LoadDocument(std::string_view text) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return base::Error::New("yaml: out of memory");
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  YAMLNode root;
  bool have_root = false;
  std::vector<YAMLNode*> open;  // the collections being filled, innermost last
  base::Error err;
  // Adds a finished or opened node where it belongs; the new node.
  auto place = [&](YAMLNode node) -> YAMLNode* {
    if (open.empty()) {
      root = std::move(node);
      have_root = true;
      return &root;
    }
    open.back()->items.push_back(std::move(node));
    return &open.back()->items.back();
  };
  for (bool done = false; !done && !err;) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) {
      err = base::Errorf("yaml: line %d: %s", static_cast<int>(parser.problem_mark.line) + 1,
                         parser.problem ? parser.problem : "invalid YAML");
      break;
    }
    int line = static_cast<int>(event.start_mark.line);
    const yaml_char_t* anchor = nullptr;
    switch (event.type) {
      case YAML_ALIAS_EVENT: anchor = event.data.alias.anchor; break;
      case YAML_SCALAR_EVENT: anchor = event.data.scalar.anchor; break;
      case YAML_SEQUENCE_START_EVENT: anchor = event.data.sequence_start.anchor; break;
      case YAML_MAPPING_START_EVENT: anchor = event.data.mapping_start.anchor; break;
      default: break;
    }
    if (anchor || event.type == YAML_ALIAS_EVENT) {
      // The program never writes them, and an alias can make a small file
      // expand without bound.
      err = base::Errorf("yaml: line %d: anchors and aliases are not allowed", line + 1);
    } else {
      switch (event.type) {
        case YAML_SCALAR_EVENT: {
          YAMLNode n;
          n.line = line;
          if (IsNullScalar(event)) {
            n.kind = YAMLNode::Kind::kNull;
          } else {
            n.kind = YAMLNode::Kind::kScalar;
            n.value.assign(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
            std::string tag = EventTag(event.data.scalar.tag);
            n.tag = !tag.empty() ? tag : event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE ? "?" : "!";
          }
          place(std::move(n));
          if (open.empty()) done = true;
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          if (static_cast<int>(open.size()) >= kMaxDepth) {
            err = base::Errorf("yaml: line %d: nested deeper than %d levels", line + 1, kMaxDepth);
            break;
          }
          YAMLNode n;
          n.line = line;
          bool seq = event.type == YAML_SEQUENCE_START_EVENT;
          n.kind = seq ? YAMLNode::Kind::kSequence : YAMLNode::Kind::kMapping;
          std::string tag = EventTag(seq ? event.data.sequence_start.tag : event.data.mapping_start.tag);
          if (!tag.empty()) n.tag = tag;
          open.push_back(place(std::move(n)));
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          open.pop_back();
          if (open.empty()) done = true;
          break;
        case YAML_STREAM_END_EVENT: done = true; break;
        default: break;
      }
    }
    yaml_event_delete(&event);
  }
  yaml_parser_delete(&parser);
  if (err) return err;
  if (!have_root) return YAMLNode{};
  return root;
}

// ---- Writing -------------------------------------------------------------

// Block style, two spaces per level, the program's one quoting rule.
class Writer {
 public:
  std::string out;

  // A text the program holds: plain when it reads back as itself.
  void Text(const std::string& s) {
    if (base::yaml::NeedsQuotes(s)) {
      base::yaml::AppendDoubleQuoted(out, s);
    } else {
      out += s;
    }
  }

  // A kept scalar: a plain one stays plain where it may (it reads back the
  // same), a quoted one stays a text.
  void Scalar(const YAMLNode& n) {
    if (!IsQuoted(n) && base::yaml::PlainSyntaxOK(n.value)) {
      out += n.value;
    } else if (IsQuoted(n)) {
      Text(n.value);
    } else {
      base::yaml::AppendDoubleQuoted(out, n.value);
    }
  }

  void Tag(const std::string& tag) {
    static constexpr std::string_view kCore = "tag:yaml.org,2002:";
    if (tag.empty() || tag == "?" || tag == "!") return;
    if (base::HasPrefix(tag, kCore)) {
      out += "!!" + tag.substr(kCore.size());
    } else if (tag[0] == '!') {
      out += tag;
    } else {
      out += "!<" + tag + ">";
    }
    out.push_back(' ');
  }

  // A key, then the value on the same line or the lines below.
  template <class EmitKey>
  void Entry(int indent, bool continues_line, EmitKey key, const YAMLNode* value) {
    if (!continues_line) Indent(indent);
    std::string k;
    std::swap(k, out);
    key();
    std::swap(k, out);
    if (k.size() > kMaxImplicitKey) {
      out += "? " + k + "\n";
      Indent(indent);
      out += ":";
    } else {
      out += k + ":";
    }
    if (value) Value(*value, indent);
  }

  // What follows "key:" or "- ".
  void Value(const YAMLNode& v, int indent) {
    if (Inline(v)) {
      out.push_back(' ');
      InlineNode(v);
      out.push_back('\n');
      return;
    }
    out.push_back(' ');
    Tag(v.tag);
    if (out.back() == ' ') out.pop_back();
    out.push_back('\n');
    Block(v, indent + 2, false);
  }

  void Node(const YAMLNode& n, int indent, bool continues_line) {
    if (Inline(n)) {
      if (!continues_line) Indent(indent);
      InlineNode(n);
      out.push_back('\n');
      return;
    }
    Block(n, indent, continues_line);
  }

  void Block(const YAMLNode& n, int indent, bool continues_line) {
    if (n.IsMap()) {
      bool first = true;
      for (std::size_t i = 0; i + 1 < n.items.size(); i += 2) {
        Entry(
            indent, first && continues_line, [&] { InlineNode(n.items[i]); }, &n.items[i + 1]);
        first = false;
      }
      return;
    }
    bool first = true;
    for (const YAMLNode& item : n.items) {
      if (!(first && continues_line)) Indent(indent);
      first = false;
      out += "- ";
      if (Inline(item)) {
        InlineNode(item);
        out.push_back('\n');
      } else if (item.tag != "?" && item.tag != "!") {
        Tag(item.tag);
        out.pop_back();
        out.push_back('\n');
        Block(item, indent + 2, false);
      } else {
        Block(item, indent + 2, true);
      }
    }
  }

  void Indent(int n) { out.append(static_cast<std::size_t>(n), ' '); }

 private:
  // An implicit key may be at most 1024 characters long; longer ones are
  // written as explicit keys.
  static constexpr std::size_t kMaxImplicitKey = 1000;

  static bool Inline(const YAMLNode& n) { return n.IsNull() || n.IsScalar() || n.items.empty(); }

  void InlineNode(const YAMLNode& n) {
    Tag(n.tag);
    switch (n.kind) {
      case YAMLNode::Kind::kNull: out += "null"; break;
      case YAMLNode::Kind::kScalar: Scalar(n); break;
      case YAMLNode::Kind::kSequence: out += "[]"; break;
      case YAMLNode::Kind::kMapping: out += "{}"; break;
    }
  }
};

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
  auto is_digit = [](char32_t c) { return c >= '0' && c <= '9'; };
  auto is_letter = [](char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0xC0; };
  bool digits = false;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] == b[i]) {
      digits = is_digit(a[i]);
      continue;
    }
    bool al = is_letter(a[i]), bl = is_letter(b[i]);
    if (al && bl) return a[i] < b[i];
    if (al || bl) return digits ? al : bl;
    // Compare the numbers that start here (a run of leading zeros after a
    // non-zero digit counts as part of a larger number).
    uint64_t an = 0, bn = 0;
    if (a[i] == '0' || b[i] == '0') {
      for (std::size_t j = i; j-- > 0 && is_digit(a[j]);) {
        if (a[j] != '0') {
          an = 1;
          bn = 1;
          break;
        }
      }
    }
    constexpr uint64_t kCap = UINT64_MAX / 10 - 9;  // saturate instead of overflowing
    std::size_t ai = i, bi = i;
    for (; ai < a.size() && is_digit(a[ai]); ++ai) an = an > kCap ? an : an * 10 + (a[ai] - '0');
    for (; bi < b.size() && is_digit(b[bi]); ++bi) bn = bn > kCap ? bn : bn * 10 + (b[bi] - '0');
    if (an != bn) return an < bn;
    if (ai != bi) return ai < bi;
    return a[i] < b[i];
  }
  return a.size() < b.size();
}

// ---- YAMLValue -------------------------------------------------------------

YAMLValue::YAMLValue() : node_(std::make_shared<const YAMLNode>()) {}

YAMLValue::YAMLValue(const YAMLNode& node) : node_(std::make_shared<const YAMLNode>(node)) {}

base::Result<YAMLValue> YAMLValue::Parse(std::string_view text) {
  auto doc = LoadDocument(text);
  if (!doc.ok()) return doc.error();
  Decoder d;
  d.CheckDuplicates(*doc);
  if (base::Error err = d.Result()) return err;
  return YAMLValue(*doc);
}

std::string YAMLValue::String() const {
  Writer w;
  w.Node(*node_, 0, false);
  if (!w.out.empty() && w.out.back() == '\n') w.out.pop_back();
  return w.out;
}

std::string YAMLValue::Tag() const { return node_->tag; }

// ---- Files -----------------------------------------------------------------

base::Result<Config> DecodeConfig(std::string_view text) {
  auto doc = LoadDocument(text);
  if (!doc.ok()) return doc.error();
  Decoder d;
  d.CheckDuplicates(*doc);
  Config out;
  if (d.errors.empty()) d.DecodeConfig(*doc, out);
  if (base::Error err = d.Result()) return err;
  return out;
}

base::Result<Hosts> DecodeHosts(std::string_view text) {
  auto doc = LoadDocument(text);
  if (!doc.ok()) return doc.error();
  Decoder d;
  d.CheckDuplicates(*doc);
  Hosts out;
  if (d.errors.empty()) d.DecodeHosts(*doc, out);
  if (base::Error err = d.Result()) return err;
  return out;
}

namespace {

void EmitExtras(Writer& w, const Extras& extras, int indent) {
  std::vector<const std::string*> keys;
  for (const auto& [k, v] : extras) keys.push_back(&k);
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return NaturalLess(*a, *b); });
  for (const std::string* k : keys)
    w.Entry(
        indent, false, [&] { w.Text(*k); }, &extras.at(*k).node());
}

base::Error CheckExtras(const Extras& extras, std::initializer_list<std::string_view> fields) {
  for (std::string_view f : fields) {
    if (extras.count(std::string(f))) {
      return base::Errorf("cannot have key %q in inlined map: conflicts with struct field", f);
    }
  }
  return {};
}

// "key: value" with a text the program holds.
void TextField(Writer& w, int indent, const char* key, const std::string& value) {
  w.Indent(indent);
  w.out += key;
  w.out += ": ";
  w.Text(value);
  w.out.push_back('\n');
}

void TimeField(Writer& w, int indent, const char* key, const base::Time& t) {
  w.Indent(indent);
  w.out += key;
  w.out += ": " + base::FormatRFC3339Nano(t) + "\n";
}

void EmitProfile(Writer& w, const Profile& p) {
  if (!p.Product.empty()) TextField(w, 2, "product", p.Product);
  if (!p.APIURL.empty()) TextField(w, 2, "api_url", p.APIURL);
  if (!p.RegistryURL.empty()) TextField(w, 2, "registry_url", p.RegistryURL);
  if (!p.WebURL.empty()) TextField(w, 2, "web_url", p.WebURL);
  if (p.Owner) TextField(w, 2, "owner", *p.Owner);
  if (!p.User.empty()) TextField(w, 2, "user", p.User);
  if (p.Doctor) {
    w.out += "  doctor:\n";
    TimeField(w, 4, "checked_at", p.Doctor->CheckedAt);
    if (!p.Doctor->API.empty()) TextField(w, 4, "api", p.Doctor->API);
    if (!p.Doctor->Registry.empty()) TextField(w, 4, "registry", p.Doctor->Registry);
    if (!p.Doctor->Web.empty()) TextField(w, 4, "web", p.Doctor->Web);
  }
  if (p.Server) {
    w.out += "  server:\n";
    TextField(w, 4, "release", p.Server->Release);
    TextField(w, 4, "api_url", p.Server->APIURL);
    TimeField(w, 4, "checked_at", p.Server->CheckedAt);
  }
  EmitExtras(w, p.Extra, 2);
}

bool ProfileEmpty(const Profile& p) {
  return p.Product.empty() && p.APIURL.empty() && p.RegistryURL.empty() && p.WebURL.empty() && !p.Owner &&
         p.User.empty() && !p.Doctor && !p.Server && p.Extra.empty();
}

}  // namespace

base::Result<std::string> EncodeConfig(const Config& c) {
  if (base::Error err = CheckExtras(c.Extra, {"current_host", "update_notice"})) return err;
  if (c.CurrentHost.empty() && !c.UpdateNotice && c.Extra.empty()) return std::string("{}\n");
  Writer w;
  if (!c.CurrentHost.empty()) TextField(w, 0, "current_host", c.CurrentHost);
  if (c.UpdateNotice) w.out += *c.UpdateNotice ? "update_notice: true\n" : "update_notice: false\n";
  EmitExtras(w, c.Extra, 0);
  return w.out;
}

base::Result<std::string> EncodeHosts(const Hosts& hosts) {
  std::vector<const std::string*> keys;
  for (const auto& [k, p] : hosts) {
    keys.push_back(&k);
    if (base::Error err = CheckExtras(
            p.Extra, {"product", "api_url", "registry_url", "web_url", "owner", "user", "doctor", "server"})) {
      return err;
    }
  }
  if (hosts.empty()) return std::string("{}\n");
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return NaturalLess(*a, *b); });
  Writer w;
  for (const std::string* k : keys) {
    const Profile& p = hosts.at(*k);
    w.Entry(
        0, false, [&] { w.Text(*k); }, nullptr);
    if (ProfileEmpty(p)) {
      w.out += " {}\n";
    } else {
      w.out.push_back('\n');
      EmitProfile(w, p);
    }
  }
  return w.out;
}

}  // namespace tav::config
