// Cargo.toml read into the publish metadata of Cargo's registry web API,
// and that metadata written as the registry expects it.
#include <toml++/toml.h>

#include <algorithm>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "errs/errs.h"
#include "format/cargo/internal.h"
#include "format/cargo/rules.h"
#include "json/write.h"

namespace tav::cargo {
namespace {

// toml++ recurses once per part of a dotted key; a key of more parts than
// this is refused before it reads the text.
constexpr std::size_t kMaxKeyParts = 256;

// The longest chain of key parts joined by dots, outside quoted strings.
std::size_t LongestDottedKey(std::string_view s) {
  std::size_t best = 0, parts = 1;
  char quote = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote) {
      if (c == '\\' && quote == '"' && i + 1 < s.size()) {
        ++i;
      } else if (c == quote) {
        quote = 0;
      } else if (c == '\n') {
        parts = 1;
      }
      continue;
    }
    if (c == '#') {
      // A comment runs to the end of its line.
      while (i + 1 < s.size() && s[i + 1] != '\n') ++i;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '.') {
      best = std::max(best, ++parts);
    } else if (c == '=' || c == ',' || c == '\n' || c == '[' || c == ']' || c == '{' || c == '}') {
      parts = 1;
    }
  }
  return best;
}

std::vector<std::string> Strings(const toml::node* n) {
  std::vector<std::string> out;
  if (!n || !n->is_array()) return out;
  for (const toml::node& e : *n->as_array()) {
    if (auto s = e.as_string()) out.push_back(s->get());
  }
  return out;
}

std::optional<std::string> OptString(const toml::table& t, std::string_view key) {
  if (auto s = t.get_as<std::string>(key)) return s->get();
  return std::nullopt;
}

// The keys of a table in ascending byte order.
std::vector<std::string> SortedKeys(const toml::table& t) {
  std::vector<std::string> keys;
  for (const auto& [k, _] : t) keys.emplace_back(k.str());
  std::sort(keys.begin(), keys.end());
  return keys;
}

base::Result<dep> toDep(const std::string& key, const toml::node& value, const std::string& kind,
                        const std::optional<std::string>& target, const std::string& own_index) {
  dep d;
  d.Name = key;
  d.Target = target;
  d.Kind = kind;
  std::string req;
  if (auto s = value.as_string()) {
    req = s->get();
  } else if (auto t = value.as_table()) {
    if (auto v = t->get_as<std::string>("version")) req = v->get();
    if (auto p = t->get_as<std::string>("package"); p && !p->get().empty()) {
      d.Name = p->get();
      d.ExplicitName = key;
    }
    if (auto f = t->get("features"); f && f->is_array()) d.Features = Strings(f);
    if (auto o = t->get_as<bool>("optional")) d.Optional = o->get();
    if (auto b = t->get_as<bool>("default-features")) d.DefaultFeatures = b->get();
    if (auto b = t->get_as<bool>("default_features")) d.DefaultFeatures = b->get();
    auto index = t->get_as<std::string>("registry-index");
    if (index && !index->get().empty()) {
      if (!sameIndex(index->get(), own_index)) d.Registry = index->get();
    } else {
      d.Registry = std::string(kPublicIndex);
    }
  } else {
    return base::Errorf("the dependency %q is not a version or a table", key);
  }
  if (req.empty())
    return base::Errorf("the dependency %q has no version (a packaged crate has one for every dependency)", key);
  auto norm = normalizeReq(req);
  if (!norm.ok()) return base::Errorf("the dependency %q: %w", key, norm.error());
  d.VersionReq = *norm;
  return d;
}

base::Error addDeps(std::vector<dep>& out, const toml::node* table, const std::string& kind,
                    const std::optional<std::string>& target, const std::string& own_index) {
  if (!table || !table->is_table()) return {};
  const toml::table& t = *table->as_table();
  for (const std::string& key : SortedKeys(t)) {
    auto d = toDep(key, *t.get(key), kind, target, own_index);
    if (!d.ok()) return d.error();
    out.push_back(std::move(*d));
  }
  return {};
}

base::Result<std::vector<dep>> collectDeps(const toml::table& manifest, const std::string& own_index) {
  std::vector<dep> out;
  const std::pair<const char*, const char*> top[] = {
      {"dependencies", "normal"}, {"dev-dependencies", "dev"}, {"build-dependencies", "build"}};
  for (const auto& [table, kind] : top) {
    if (base::Error err = addDeps(out, manifest.get(table), kind, std::nullopt, own_index)) return err;
  }
  if (auto targets = manifest.get_as<toml::table>("target")) {
    const std::pair<const char*, const char*> per_target[] = {
        {"dependencies", "normal"}, {"build-dependencies", "build"}, {"dev-dependencies", "dev"}};
    for (const std::string& key : SortedKeys(*targets)) {
      auto t = targets->get_as<toml::table>(key);
      if (!t) continue;
      for (const auto& [table, kind] : per_target) {
        if (base::Error err = addDeps(out, t->get(table), kind, key, own_index)) return err;
      }
    }
  }
  return out;
}

void Put(json::Writer& w, std::string_view key, const std::optional<std::string>& value) {
  w.Key(key);
  if (value) {
    w.String(*value);
  } else {
    w.Null();
  }
}

void Put(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  w.Key(key);
  w.BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

}  // namespace

std::string le32(uint32_t n) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out;
}

bool sameIndex(std::string_view a, std::string_view b) {
  return base::TrimTrailingSlashes(a) == base::TrimTrailingSlashes(b);
}

base::Result<std::string> normalizeReq(const std::string& req) {
  auto bad = [&] { return base::Errorf("the requirement %q is not valid", req); };
  std::vector<std::string> out;
  for (const std::string& raw : base::Split(req, ",")) {
    std::string part(base::TrimSpace(raw));
    std::string op;
    for (const char* candidate : {">=", "<=", ">", "<", "=", "~", "^"}) {
      if (base::HasPrefix(part, candidate)) {
        op = candidate;
        part = std::string(base::TrimSpace(std::string_view(part).substr(op.size())));
        break;
      }
    }
    if (part.empty()) return bad();
    std::size_t cut = part.find_first_of("-+");
    std::string suffix = cut == std::string::npos ? "" : part.substr(cut);
    std::vector<std::string> elems = base::Split(part.substr(0, cut), ".");
    if (elems.size() > 3) return bad();
    std::size_t wild = elems.size();
    for (std::size_t i = 0; i < elems.size(); ++i) {
      if (elems[i] == "*" || elems[i] == "x" || elems[i] == "X") {
        wild = i;
        break;
      }
    }
    if (wild < elems.size()) {
      elems.resize(wild + 1);
      elems[wild] = "*";
    }
    if (wild == 0) {
      out.push_back("*");
    } else if (wild < elems.size()) {
      out.push_back(base::Join(elems, ".") + suffix);
    } else {
      out.push_back((op.empty() ? "^" : op) + base::Join(elems, ".") + suffix);
    }
  }
  return base::Join(out, ", ");
}

std::string Metadata::Encode() const {
  std::string o;
  json::Writer w(o);
  w.BeginObject();
  w.Key("name"), w.String(Name);
  w.Key("vers"), w.String(Vers);
  w.Key("deps");
  w.BeginArray();
  for (const dep& d : Deps) {
    w.BeginObject();
    w.Key("optional"), w.Bool(d.Optional);
    w.Key("default_features"), w.Bool(d.DefaultFeatures);
    w.Key("name"), w.String(d.Name);
    Put(w, "features", d.Features);
    w.Key("version_req"), w.String(d.VersionReq);
    Put(w, "target", d.Target);
    w.Key("kind"), w.String(d.Kind);
    if (d.Registry) w.Key("registry"), w.String(*d.Registry);
    if (d.ExplicitName) w.Key("explicit_name_in_toml"), w.String(*d.ExplicitName);
    w.EndObject();
  }
  w.EndArray();
  w.Key("features");
  w.BeginObject();
  for (const auto& [name, list] : Features) Put(w, name, list);  // std::map: ascending byte order
  w.EndObject();
  Put(w, "authors", Authors);
  Put(w, "description", Description);
  Put(w, "documentation", Documentation);
  Put(w, "homepage", Homepage);
  Put(w, "readme", Readme);
  Put(w, "readme_file", ReadmeFile);
  Put(w, "keywords", Keywords);
  Put(w, "categories", Categories);
  Put(w, "license", License);
  Put(w, "license_file", LicenseFile);
  Put(w, "repository", Repository);
  w.Key("badges");
  w.BeginObject();
  w.EndObject();
  Put(w, "links", Links);
  Put(w, "rust_version", RustVersion);
  w.EndObject();
  return o;
}

base::Result<Metadata> parseManifest(std::string_view text, const std::string& path, const std::string& top,
                                     const std::string& own_index, const MemberReader& read_member) {
  toml::table doc;
  if (LongestDottedKey(text) > kMaxKeyParts) {
    return errs::Usagef("the Cargo.toml in %q is not valid TOML: %v", path,
                        base::Sprintf("a key of more than %d dotted parts", kMaxKeyParts));
  }
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::string reason = base::Sprintf("line %d, column %d: %s", static_cast<int>(e.source().begin.line),
                                       static_cast<int>(e.source().begin.column), std::string(e.description()));
    return errs::Usagef("the Cargo.toml in %q is not valid TOML: %v", path, reason);
  } catch (const std::exception& e) {
    return errs::Usagef("the Cargo.toml in %q is not valid TOML: %v", path, std::string(e.what()));
  }
  auto pkg = doc.get_as<toml::table>("package");
  if (!pkg) return errs::Usagef("the Cargo.toml in %q has no [package] table", path);
  Metadata m;
  if (auto s = pkg->get_as<std::string>("name")) m.Name = s->get();
  if (auto s = pkg->get_as<std::string>("version")) m.Vers = s->get();
  m.Authors = Strings(pkg->get("authors"));
  m.Keywords = Strings(pkg->get("keywords"));
  m.Categories = Strings(pkg->get("categories"));
  const std::pair<const char*, std::optional<std::string>*> texts[] = {{"description", &m.Description},
                                                                       {"documentation", &m.Documentation},
                                                                       {"homepage", &m.Homepage},
                                                                       {"license", &m.License},
                                                                       {"license-file", &m.LicenseFile},
                                                                       {"repository", &m.Repository},
                                                                       {"links", &m.Links},
                                                                       {"rust-version", &m.RustVersion}};
  for (const auto& [key, field] : texts) *field = OptString(*pkg, key);
  if (m.Name.empty() || m.Vers.empty()) {
    return errs::Usagef("the Cargo.toml in %q has no package name or version", path);
  }
  std::string want = m.Name + "-" + m.Vers;
  if (top != want) {
    return errs::Usagef("%q holds the directory %q, not %q: it is not the .crate that 'cargo package' wrote for %s %s",
                        path, top, want, m.Name, m.Vers);
  }
  if (auto features = doc.get_as<toml::table>("features")) {
    for (const auto& [k, v] : *features) m.Features[std::string(k.str())] = Strings(&v);
  }
  if (auto readme = pkg->get_as<std::string>("readme"); readme && !readme->get().empty()) {
    const std::string& name = readme->get();
    auto content = read_member(top + "/" + base::Clean(name));
    if (!content.ok()) return content.error();
    if (!*content)
      return errs::Usagef("the Cargo.toml in %q names the readme %q, but the crate does not hold it", path, name);
    if (!base::utf8::Valid(**content)) return errs::Usagef("the readme %q in %q is not UTF-8 text", name, path);
    m.Readme = std::move(**content);
    m.ReadmeFile = name;
  }
  auto deps = collectDeps(doc, own_index);
  if (!deps.ok()) return errs::Usagef("the Cargo.toml in %q: %v", path, deps.error());
  m.Deps = std::move(*deps);
  return m;
}

base::Result<config> parseConfig(std::string_view text) {
  config c;
  base::Error err =
      readMembers(text, "the registry configuration",
                  {{"dl", &c.DL, nullptr}, {"api", &c.API, nullptr}, {"auth-required", nullptr, &c.AuthRequired}});
  if (err) return base::Errorf("is not valid JSON (is it a Cargo repository?): %w", err);
  return c;
}

}  // namespace tav::cargo
