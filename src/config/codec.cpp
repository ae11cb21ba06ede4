// Reading and writing config.yml and hosts.yml with yaml-cpp. yaml-cpp
// neither reports duplicate keys nor quotes strings that would read back as
// other types, and it forgets which scalars were quoted when it writes a
// node back: this file does all three itself.
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "base/yamlscalar.h"
#include "config/config.h"
#include "config/natural.h"

namespace tav::config {

namespace {

// ---- Scalars -------------------------------------------------------------

using base::yaml::BoolWord;
using base::yaml::IsNullWord;

// The tag a plain scalar resolves to, for messages.
std::string PlainTag(const std::string& s) { return std::string(base::yaml::PlainTag(s)); }

// Whether a text written plain would read back as something other than
// that text; the emitter itself quotes what cannot stand plain.
bool NeedsQuotes(const std::string& s) { return base::yaml::ResolvesToNonString(s); }

bool IsQuoted(const YAML::Node& n) { return n.Tag() == "!"; }

std::string KindTag(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence: return "!!seq";
    case YAML::NodeType::Map: return "!!map";
    case YAML::NodeType::Null: return "!!null";
    default: return IsQuoted(n) ? "!!str" : PlainTag(n.Scalar());
  }
}

// ---- Decoding ------------------------------------------------------------

class Decoder {
 public:
  std::vector<std::string> errors;

  void TypeError(const YAML::Node& n, std::string_view into) {
    std::string what = KindTag(n);
    if (n.IsScalar()) {
      std::string v = n.Scalar();
      if (base::utf8::RuneCount(v) > 10) v = std::string(base::utf8::CutRunes(v, 7)) + "...";
      what += " `" + v + "`";
    }
    errors.push_back(base::Sprintf("line %d: cannot unmarshal %s into %s", n.Mark().line + 1, what, into));
  }

  // Text fields take any scalar; null leaves them empty.
  std::optional<std::string> Text(const YAML::Node& n, std::string_view into = "string") {
    if (n.IsNull()) return std::nullopt;
    if (n.IsScalar()) return n.Scalar();
    TypeError(n, into);
    return std::nullopt;
  }

  std::optional<bool> Bool(const YAML::Node& n) {
    if (n.IsNull()) return std::nullopt;
    if (n.IsScalar() && !IsQuoted(n)) {
      if (auto b = BoolWord(n.Scalar())) return b;
    }
    TypeError(n, "bool");
    return std::nullopt;
  }

  base::Time Timestamp(const YAML::Node& n) {
    if (n.IsNull()) return {};
    if (n.IsScalar()) {
      if (auto t = ParseTimestamp(n.Scalar())) return *t;
    }
    TypeError(n, "time.Time");
    return {};
  }

  // The key text of a mapping entry; keys must be scalars (null reads as "").
  std::optional<std::string> Key(const YAML::Node& k) {
    if (k.IsNull()) return std::string();
    if (k.IsScalar()) return k.Scalar();
    TypeError(k, "string");
    return std::nullopt;
  }

  // yaml-cpp keeps every entry of a mapping; a key given twice is an error.
  void CheckDuplicates(const YAML::Node& n) {
    if (n.IsSequence()) {
      for (const YAML::Node& item : n) CheckDuplicates(item);
      return;
    }
    if (!n.IsMap()) return;
    std::unordered_map<std::string, int> seen;  // scalar key text -> line
    for (auto it = n.begin(); it != n.end(); ++it) {
      const YAML::Node k = it->first;  // a copy: the iterator hands out a temporary
      if (k.IsScalar() || k.IsNull()) {
        std::string text = k.IsNull() ? std::string() : k.Scalar();
        int line = k.Mark().line + 1;
        auto [pos, fresh] = seen.emplace(text, line);
        if (!fresh) {
          errors.push_back(
              base::Sprintf("line %d: mapping key %q already defined at line %d", line, text, pos->second));
        }
      } else {
        CheckDuplicates(k);
      }
      CheckDuplicates(it->second);
    }
  }

  void DecodeConfig(const YAML::Node& n, Config& out) {
    if (n.IsNull()) return;
    if (!n.IsMap()) return TypeError(n, "config.Config");
    for (auto it = n.begin(); it != n.end(); ++it) {
      auto key = Key(it->first);
      if (!key) continue;
      const YAML::Node v = it->second;  // a copy: the iterator hands out a temporary
      if (*key == "current_host") {
        out.CurrentHost = Text(v).value_or("");
      } else if (*key == "update_notice") {
        out.UpdateNotice = Bool(v);
      } else {
        out.Extra[*key] = YAMLValue(v);
      }
    }
  }

  std::optional<DoctorResult> Doctor(const YAML::Node& n) {
    if (n.IsNull()) return std::nullopt;
    if (!n.IsMap()) {
      TypeError(n, "config.DoctorResult");
      return std::nullopt;
    }
    DoctorResult d;
    for (auto it = n.begin(); it != n.end(); ++it) {
      auto key = Key(it->first);
      if (!key) continue;
      const YAML::Node v = it->second;  // a copy: the iterator hands out a temporary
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

  std::optional<ServerCheck> Server(const YAML::Node& n) {
    if (n.IsNull()) return std::nullopt;
    if (!n.IsMap()) {
      TypeError(n, "config.ServerCheck");
      return std::nullopt;
    }
    ServerCheck c;
    for (auto it = n.begin(); it != n.end(); ++it) {
      auto key = Key(it->first);
      if (!key) continue;
      const YAML::Node v = it->second;  // a copy: the iterator hands out a temporary
      if (*key == "release")
        c.Release = Text(v).value_or("");
      else if (*key == "api_url")
        c.APIURL = Text(v).value_or("");
      else if (*key == "checked_at")
        c.CheckedAt = Timestamp(v);
    }
    return c;
  }

  void DecodeProfile(const YAML::Node& n, Profile& p) {
    if (n.IsNull()) return;
    if (!n.IsMap()) return TypeError(n, "config.Profile");
    for (auto it = n.begin(); it != n.end(); ++it) {
      auto key = Key(it->first);
      if (!key) continue;
      const YAML::Node v = it->second;  // a copy: the iterator hands out a temporary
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

  void DecodeHosts(const YAML::Node& n, Hosts& out) {
    if (n.IsNull()) return;
    if (!n.IsMap()) return TypeError(n, "config.Hosts");
    for (auto it = n.begin(); it != n.end(); ++it) {
      auto key = Key(it->first);
      if (!key) continue;
      Profile& p = out[*key];
      p.Host = *key;
      DecodeProfile(it->second, p);
    }
  }

  base::Error Result() const {
    if (errors.empty()) return {};
    return base::Error::New("yaml: unmarshal errors:\n  " + base::Join(errors, "\n  "));
  }

  static std::optional<base::Time> ParseTimestamp(const std::string& s) { return base::yaml::ParseTimestamp(s); }
};

// The program never writes anchors or aliases, and an alias can make a
// small file expand without bound when it is walked: the first one found
// refuses the document. The event pass is linear in the text.
class anchorFinder : public YAML::EventHandler {
 public:
  std::optional<YAML::Mark> found;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override { Check(mark, anchor); }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { Check(mark, 1); }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor, const std::string&) override {
    Check(mark, anchor);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Check(mark, anchor);
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Check(mark, anchor);
  }
  void OnMapEnd() override {}

 private:
  void Check(const YAML::Mark& mark, YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor && !found) found = mark;
  }
};

base::Result<YAML::Node> LoadDocument(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    anchorFinder finder;
    parser.HandleNextDocument(finder);
    if (finder.found) return base::Errorf("yaml: line %d: anchors and aliases are not allowed", finder.found->line + 1);
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return base::Errorf("yaml: line %d: %s", e.mark.line + 1, e.msg);
  } catch (const std::exception& e) {
    return base::Errorf("yaml: %s", e.what());
  }
}

// ---- Encoding ------------------------------------------------------------

void EmitText(YAML::Emitter& e, const std::string& s) {
  if (NeedsQuotes(s)) {
    e << YAML::DoubleQuoted << s;
  } else {
    e << s;
  }
}

void EmitTag(YAML::Emitter& e, const std::string& tag) {
  static constexpr std::string_view kCore = "tag:yaml.org,2002:";
  if (tag.empty() || tag == "?" || tag == "!") return;
  if (base::HasPrefix(tag, kCore)) {
    e << YAML::SecondaryTag(tag.substr(kCore.size()));
  } else if (tag[0] == '!') {
    e << YAML::LocalTag(tag.substr(1));
  } else {
    e << YAML::VerbatimTag(tag);
  }
}

void EmitNode(YAML::Emitter& e, const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      EmitTag(e, n.Tag());
      e << (n.size() == 0 ? YAML::Flow : YAML::Block) << YAML::BeginSeq;
      for (const YAML::Node& item : n) EmitNode(e, item);
      e << YAML::EndSeq;
      return;
    case YAML::NodeType::Map:
      EmitTag(e, n.Tag());
      e << (n.size() == 0 ? YAML::Flow : YAML::Block) << YAML::BeginMap;
      for (auto it = n.begin(); it != n.end(); ++it) {
        e << YAML::Key;
        EmitNode(e, it->first);
        e << YAML::Value;
        EmitNode(e, it->second);
      }
      e << YAML::EndMap;
      return;
    case YAML::NodeType::Scalar:
      EmitTag(e, n.Tag());
      // A quoted scalar is a text: keep it one. A plain one reads back the
      // same when written plain.
      if (IsQuoted(n)) {
        EmitText(e, n.Scalar());
      } else {
        e << n.Scalar();
      }
      return;
    default: e << YAML::Null; return;
  }
}

void EmitExtras(YAML::Emitter& e, const Extras& extras) {
  std::vector<const std::string*> keys;
  for (const auto& [k, v] : extras) keys.push_back(&k);
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return NaturalLess(*a, *b); });
  for (const std::string* k : keys) {
    e << YAML::Key;
    EmitText(e, *k);
    e << YAML::Value;
    EmitNode(e, extras.at(*k).node());
  }
}

base::Error CheckExtras(const Extras& extras, std::initializer_list<std::string_view> fields) {
  for (std::string_view f : fields) {
    if (extras.count(std::string(f))) {
      return base::Errorf("cannot have key %q in inlined map: conflicts with struct field", f);
    }
  }
  return {};
}

template <class Fn>
void Field(YAML::Emitter& e, const char* key, Fn value) {
  e << YAML::Key << key << YAML::Value;
  value();
}

void EmitTime(YAML::Emitter& e, const base::Time& t) { e << base::FormatRFC3339Nano(t); }

void EmitProfile(YAML::Emitter& e, const Profile& p) {
  e << YAML::BeginMap;
  if (!p.Product.empty()) Field(e, "product", [&] { EmitText(e, p.Product); });
  if (!p.APIURL.empty()) Field(e, "api_url", [&] { EmitText(e, p.APIURL); });
  if (!p.RegistryURL.empty()) Field(e, "registry_url", [&] { EmitText(e, p.RegistryURL); });
  if (!p.WebURL.empty()) Field(e, "web_url", [&] { EmitText(e, p.WebURL); });
  if (p.Owner) Field(e, "owner", [&] { EmitText(e, *p.Owner); });
  if (!p.User.empty()) Field(e, "user", [&] { EmitText(e, p.User); });
  if (p.Doctor) {
    Field(e, "doctor", [&] {
      e << YAML::BeginMap;
      Field(e, "checked_at", [&] { EmitTime(e, p.Doctor->CheckedAt); });
      if (!p.Doctor->API.empty()) Field(e, "api", [&] { EmitText(e, p.Doctor->API); });
      if (!p.Doctor->Registry.empty()) Field(e, "registry", [&] { EmitText(e, p.Doctor->Registry); });
      if (!p.Doctor->Web.empty()) Field(e, "web", [&] { EmitText(e, p.Doctor->Web); });
      e << YAML::EndMap;
    });
  }
  if (p.Server) {
    Field(e, "server", [&] {
      e << YAML::BeginMap;
      Field(e, "release", [&] { EmitText(e, p.Server->Release); });
      Field(e, "api_url", [&] { EmitText(e, p.Server->APIURL); });
      Field(e, "checked_at", [&] { EmitTime(e, p.Server->CheckedAt); });
      e << YAML::EndMap;
    });
  }
  EmitExtras(e, p.Extra);
  e << YAML::EndMap;
}

bool ProfileEmpty(const Profile& p) {
  return p.Product.empty() && p.APIURL.empty() && p.RegistryURL.empty() && p.WebURL.empty() && !p.Owner &&
         p.User.empty() && !p.Doctor && !p.Server && p.Extra.empty();
}

base::Result<std::string> Finish(const YAML::Emitter& e) {
  if (!e.good()) return base::Error::New(e.GetLastError());
  return std::string(e.c_str()) + "\n";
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

YAMLValue::YAMLValue() : node_(std::make_shared<const YAML::Node>()) {}

YAMLValue::YAMLValue(const YAML::Node& node) : node_(std::make_shared<const YAML::Node>(YAML::Clone(node))) {}

base::Result<YAMLValue> YAMLValue::Parse(std::string_view text) {
  auto doc = LoadDocument(text);
  if (!doc.ok()) return doc.error();
  Decoder d;
  d.CheckDuplicates(*doc);
  if (base::Error err = d.Result()) return err;
  return YAMLValue(*doc);
}

std::string YAMLValue::String() const {
  try {
    YAML::Emitter e;
    e.SetIndent(2);
    e.SetNullFormat(YAML::LowerNull);
    EmitNode(e, *node_);
    return e.c_str();
  } catch (const std::exception& e) {
    return std::string("<") + e.what() + ">";
  }
}

// ---- Files -----------------------------------------------------------------

base::Result<Config> DecodeConfig(std::string_view text) {
  auto doc = LoadDocument(text);
  if (!doc.ok()) return doc.error();
  try {
    Decoder d;
    d.CheckDuplicates(*doc);
    Config out;
    if (d.errors.empty()) d.DecodeConfig(*doc, out);
    if (base::Error err = d.Result()) return err;
    return out;
  } catch (const YAML::Exception& e) {
    return base::Errorf("yaml: %s", e.what());
  }
}

base::Result<Hosts> DecodeHosts(std::string_view text) {
  auto doc = LoadDocument(text);
  if (!doc.ok()) return doc.error();
  try {
    Decoder d;
    d.CheckDuplicates(*doc);
    Hosts out;
    if (d.errors.empty()) d.DecodeHosts(*doc, out);
    if (base::Error err = d.Result()) return err;
    return out;
  } catch (const YAML::Exception& e) {
    return base::Errorf("yaml: %s", e.what());
  }
}

base::Result<std::string> EncodeConfig(const Config& c) {
  if (base::Error err = CheckExtras(c.Extra, {"current_host", "update_notice"})) return err;
  try {
    YAML::Emitter e;
    e.SetIndent(2);
    e.SetNullFormat(YAML::LowerNull);
    bool empty = c.CurrentHost.empty() && !c.UpdateNotice && c.Extra.empty();
    e << (empty ? YAML::Flow : YAML::Block) << YAML::BeginMap;
    if (!c.CurrentHost.empty()) Field(e, "current_host", [&] { EmitText(e, c.CurrentHost); });
    if (c.UpdateNotice) Field(e, "update_notice", [&] { e << (*c.UpdateNotice ? "true" : "false"); });
    EmitExtras(e, c.Extra);
    e << YAML::EndMap;
    return Finish(e);
  } catch (const YAML::Exception& ex) {
    return base::Error::New(ex.what());
  }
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
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return NaturalLess(*a, *b); });
  try {
    YAML::Emitter e;
    e.SetIndent(2);
    e.SetNullFormat(YAML::LowerNull);
    e << (hosts.empty() ? YAML::Flow : YAML::Block) << YAML::BeginMap;
    for (const std::string* k : keys) {
      const Profile& p = hosts.at(*k);
      e << YAML::Key;
      EmitText(e, *k);
      e << YAML::Value;
      if (ProfileEmpty(p)) {
        e << YAML::Flow << YAML::BeginMap << YAML::EndMap;
      } else {
        EmitProfile(e, p);
      }
    }
    e << YAML::EndMap;
    return Finish(e);
  } catch (const YAML::Exception& ex) {
    return base::Error::New(ex.what());
  }
}

}  // namespace tav::config
