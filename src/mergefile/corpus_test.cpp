// Properties over a corpus of real configuration files, for every driver:
// no mutation reproduces the file; a change applied twice equals it applied
// once (the editor's own check); the diff stays on the touched lines; and the
// file read back by an independent reader equals the intended model.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <toml++/toml.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "mergefile/diff.h"
#include "mergefile/driver.h"
#include "mergefile/engine.h"
#include "testutil/peer.h"
#include "testutil/process.h"
#include "testutil/tempdir.h"

namespace tav::mergefile {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// The corpus sits in one subdirectory per format under testdata/corpus, below the directory that
// TAV_MERGEFILE_SOURCE_DIR names.
std::string CorpusDir() { return (fs::path(TAV_MERGEFILE_SOURCE_DIR) / "testdata" / "corpus").string(); }

std::string ReadFile(const fs::path& p) {
  // Read in binary mode so line endings and every byte reach the parser unchanged; CheckReproduces
  // compares them byte for byte.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<fs::path> Files(const std::string& format) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(CorpusDir() + "/" + format)) out.push_back(e.path());
  // directory_iterator gives no fixed order; sorting makes each run visit the files in the same
  // order.
  std::sort(out.begin(), out.end());
  return out;
}

// The diff shape CheckLocal expects, not the operation: a Set of a key the file lacks is tagged
// kAdd.
enum class Kind { kSet, kAdd, kRemove };

struct Variant {
  Mutation m;
  Kind kind;
};

Path ToPath(const std::vector<std::string>& names) {
  Path p;
  for (const auto& n : names) p.push_back(Node(n));
  return p;
}

// Takes the path by value, so sibling branches of the recursion each extend the same parent path
// without seeing each other's keys.
std::vector<std::string> Plus(std::vector<std::string> v, std::string s) {
  v.push_back(std::move(s));
  return v;
}

struct Counts {
  int removed = 0, added = 0, hunks = 0;
};

// Counts hunk headers and changed lines, skipping the "--- " and "+++ " file headers. Rewriting
// one value line gives hunks=1, removed=1, added=1.
Counts Count(const std::string& old_text, const std::string& new_text) {
  Counts c;
  std::string d = UnifiedDiff("a", "b", old_text, new_text);
  for (std::string_view l : SplitLines(d)) {
    if (l.starts_with("@@")) ++c.hunks;
    if (l.starts_with("-") && !l.starts_with("--- ")) ++c.removed;
    if (l.starts_with("+") && !l.starts_with("+++ ")) ++c.added;
  }
  return c;
}

// The diff of one mutation stays on the lines it touches: one hunk; a set of
// an existing value rewrites its line(s) into one; an addition removes at
// most the one line it opens; a removal adds at most the one line it closes.
void CheckLocal(const Variant& v, const std::string& old_text, const std::string& new_text) {
  // An unchanged output has no diff to check; this happens, for example, when a removal finds
  // nothing to remove.
  if (old_text == new_text) return;
  Counts c = Count(old_text, new_text);
  EXPECT_EQ(c.hunks, 1) << UnifiedDiff("a", "b", old_text, new_text);
  switch (v.kind) {
    case Kind::kSet:
      // A set of a node the file lacks is an addition.
      if (c.removed > 0) {
        EXPECT_EQ(c.added, 1) << UnifiedDiff("a", "b", old_text, new_text);
      }
      break;
    case Kind::kAdd: EXPECT_LE(c.removed, 1) << UnifiedDiff("a", "b", old_text, new_text); break;
    case Kind::kRemove: EXPECT_LE(c.added, 1) << UnifiedDiff("a", "b", old_text, new_text); break;
  }
}

// Runs one variant through the editor's render. A refusal must be the
// driver's own, never an internal error.
std::optional<std::string> RenderVariant(const std::string& format, const std::string& old_text, const Variant& v) {
  // One mutation per render. Drivers().at throws for a format that has no driver.
  auto out = Render(*Drivers().at(format), old_text, {v.m});
  if (!out.ok()) {
    // Removing an anchor that an alias uses would leave the alias dangling;
    // the editor's read-back check refuses that.
    bool dangling = format == "yaml" && v.m.Op == Op::kRemove && old_text.find('&') != std::string::npos &&
                    out.error().Message().find("invalid YAML") != std::string::npos;
    if (!dangling) {
      EXPECT_EQ(out.error().Message().find("internal error"), std::string::npos) << out.error().Message();
    }
    EXPECT_TRUE(base::HasPrefix(out.error().Message(), "applying the changes: ")) << out.error().Message();
    return std::nullopt;
  }
  CheckLocal(v, old_text, *out);
  return *out;
}

void CheckReproduces(const std::string& format, const std::string& text) {
  const Driver& d = *Drivers().at(format);
  // Parsing and serializing with no change must give the input back byte for byte. Apply with an
  // empty mutation list must do the same.
  auto doc = d.Parse(text);
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  auto same = d.Serialize(**doc);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, text);
  auto applied = d.Apply(*doc, {});
  ASSERT_TRUE(applied.ok());
  EXPECT_EQ(*d.Serialize(**applied), text);
}

// ---- JSON, against nlohmann-json ----

void JSONVariants(const ojson& j, std::vector<std::string> path, std::vector<Variant>& out) {
  // Only objects yield variants. For each object: a new key whose value holds quotes, a new
  // object, and per member a set (strings), an append (arrays) and a removal. It recurses into
  // every member.
  if (!j.is_object()) return;
  out.push_back({Set(ToPath(Plus(path, "tavNew")), "new \"value\""), Kind::kAdd});
  out.push_back({Mutation{Op::kEnsure, ToPath(Plus(path, "tavObj")), {}}, Kind::kAdd});
  for (const auto& [k, v] : j.items()) {
    auto p = Plus(path, k);
    if (v.is_string()) out.push_back({Set(ToPath(p), "tav-value"), Kind::kSet});
    if (v.is_array()) out.push_back({Append(ToPath(p), "tav-item"), Kind::kAdd});
    // The sole key of the root object is never removed: {"a":1} yields no removal of a, while
    // {"a":1,"b":2} yields one for each key.
    if (!path.empty() || j.size() > 1) out.push_back({Remove(ToPath(p)), Kind::kRemove});
    JSONVariants(v, p, out);
  }
}

// Missing parents are created as objects, except for a removal, which leaves the model unchanged.
// An append creates a missing array and adds the value only when no equal string is already in it.
void JSONModelApply(ojson& j, const Mutation& m) {
  ojson* cur = &j;
  for (std::size_t i = 0; i + 1 < m.Path.size(); ++i) {
    if (!cur->contains(m.Path[i].Name)) {
      if (m.Op == Op::kRemove) return;
      (*cur)[m.Path[i].Name] = ojson::object();
    }
    cur = &(*cur)[m.Path[i].Name];
  }
  const std::string& k = m.Path.back().Name;
  switch (m.Op) {
    case Op::kSet: (*cur)[k] = m.Value; break;
    case Op::kEnsure:
      if (!cur->contains(k)) (*cur)[k] = ojson::object();
      break;
    case Op::kRemove: cur->erase(k); break;
    case Op::kAppend: {
      if (!cur->contains(k)) (*cur)[k] = ojson::array();
      bool has = false;
      for (const auto& e : (*cur)[k]) has = has || (e.is_string() && e.get<std::string>() == m.Value);
      if (!has) (*cur)[k].push_back(m.Value);
      break;
    }
  }
}

TEST(CorpusTest, JSON) {
  for (const fs::path& f : Files("json")) {
    SCOPED_TRACE(f.filename().string());
    std::string text = ReadFile(f);
    CheckReproduces("json", text);
    std::string body = base::HasPrefix(text, "\xEF\xBB\xBF") ? text.substr(3) : text;
    ojson model = ojson::parse(body);
    std::vector<Variant> vs;
    JSONVariants(model, {}, vs);
    // The root always yields two additions, so this demands a root object with at least one
    // member. A non-object root yields no variants and fails.
    ASSERT_GT(vs.size(), 3u);
    for (const Variant& v : vs) {
      SCOPED_TRACE(v.m.String());
      auto out = RenderVariant("json", text, v);
      if (!out) continue;
      ojson want = model;
      JSONModelApply(want, v.m);
      std::string got = base::HasPrefix(*out, "\xEF\xBB\xBF") ? out->substr(3) : *out;
      // Both sides are ordered_json, so member order counts: a new key must land where the model
      // appends it, at the end of its object.
      EXPECT_EQ(ojson::parse(got), want);
      EXPECT_EQ(base::HasPrefix(*out, "\xEF\xBB\xBF"), base::HasPrefix(text, "\xEF\xBB\xBF"));
    }
  }
}

// ---- TOML, against toml++ ----

void TOMLVariants(const toml::table& t, std::vector<std::string> path, std::vector<Variant>& out) {
  // Unlike JSON, every key gets a removal, even a lone one, and only tables are recursed into. The
  // new value holds a tab.
  out.push_back({Set(ToPath(Plus(path, "tav_new")), "new\tvalue"), Kind::kAdd});
  out.push_back({Mutation{Op::kEnsure, ToPath(Plus(path, "tav_tbl")), {}}, Kind::kAdd});
  for (const auto& [k, v] : t) {
    auto p = Plus(path, std::string(k.str()));
    if (v.is_string()) out.push_back({Set(ToPath(p), "tav-value"), Kind::kSet});
    if (v.is_array()) out.push_back({Append(ToPath(p), "tav-item"), Kind::kAdd});
    out.push_back({Remove(ToPath(p)), Kind::kRemove});
    if (v.is_table()) TOMLVariants(*v.as_table(), p, out);
  }
}

// A missing intermediate becomes a new table unless removing; an intermediate that is not a table
// leaves the model unchanged. An append copies an existing array, or starts empty when the key is
// missing or not an array, adds the value if absent, and writes the array back.
void TOMLModelApply(toml::table& t, const Mutation& m) {
  toml::table* cur = &t;
  for (std::size_t i = 0; i + 1 < m.Path.size(); ++i) {
    toml::node* n = cur->get(m.Path[i].Name);
    if (n == nullptr) {
      if (m.Op == Op::kRemove) return;
      n = &cur->insert_or_assign(m.Path[i].Name, toml::table{}).first->second;
    }
    if (!n->is_table()) return;
    cur = n->as_table();
  }
  const std::string& k = m.Path.back().Name;
  switch (m.Op) {
    case Op::kSet: cur->insert_or_assign(k, m.Value); break;
    case Op::kEnsure:
      if (!cur->contains(k)) cur->insert_or_assign(k, toml::table{});
      break;
    case Op::kRemove: cur->erase(k); break;
    case Op::kAppend: {
      toml::array a;
      if (auto* n = cur->get(k); n && n->is_array()) a = *n->as_array();
      bool has = false;
      for (const auto& e : a) has = has || (e.is_string() && e.as_string()->get() == m.Value);
      if (!has) a.push_back(m.Value);
      cur->insert_or_assign(k, std::move(a));
      break;
    }
  }
}

// Tables left empty are not part of the model (a table that only a removed
// sub-table made goes with it).
void PruneEmpty(toml::table& t) {
  std::vector<std::string> gone;
  for (auto& [k, v] : t) {
    if (!v.is_table()) continue;
    PruneEmpty(*v.as_table());
    if (v.as_table()->empty()) gone.emplace_back(k.str());
  }
  for (const auto& k : gone) t.erase(k);
}

TEST(CorpusTest, TOML) {
  for (const fs::path& f : Files("toml")) {
    SCOPED_TRACE(f.filename().string());
    std::string text = ReadFile(f);
    CheckReproduces("toml", text);
    toml::table model = toml::parse(text);
    std::vector<Variant> vs;
    TOMLVariants(model, {}, vs);
    int applied = 0;
    for (const Variant& v : vs) {
      SCOPED_TRACE(v.m.String());
      auto out = RenderVariant("toml", text, v);
      if (!out) continue;
      ++applied;
      toml::table want = model;
      TOMLModelApply(want, v.m);
      toml::table got = toml::parse(*out);
      // Pruned on both sides, so an empty table that exists on only one side does not make them
      // differ.
      PruneEmpty(got);
      PruneEmpty(want);
      EXPECT_TRUE(got == want) << *out;
    }
    // At least four variants must render per file, so a driver that refuses nearly everything
    // cannot pass.
    EXPECT_GT(applied, 3);
  }
}

// ---- YAML, against yaml-cpp ----

// A canonical text of a node: mappings keep their order; scalars are texts;
// an empty mapping is the same as an empty value.
void Canon(const YAML::Node& n, std::string& out) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      if (n.size() == 0) {
        out += "~";
        break;
      }
      out += '{';
      for (const auto& kv : n) {
        Canon(kv.first, out);
        out += ':';
        Canon(kv.second, out);
        out += ',';
      }
      out += '}';
      break;
    case YAML::NodeType::Sequence:
      out += '[';
      for (const auto& e : n) {
        Canon(e, out);
        out += ',';
      }
      out += ']';
      break;
    // Scalars are written as JSON strings, so quotes and escaping keep a ':' or ',' inside a
    // scalar apart from the structure. Tags and styles are dropped.
    case YAML::NodeType::Scalar: out += nlohmann::json(n.Scalar()).dump(); break;
    // Null and undefined nodes print as "~", the same as an empty mapping, so an ensured null and
    // an empty mapping compare equal.
    default: out += "~";
  }
}

std::string Canon(const YAML::Node& n) {
  std::string s;
  Canon(n, s);
  return s;
}

// Entries with non-scalar keys are skipped, and there is no ensure variant. The new value contains
// a colon and a space.
void YAMLVariants(const YAML::Node& n, std::vector<std::string> path, std::vector<Variant>& out) {
  if (!n.IsMap()) return;
  out.push_back({Set(ToPath(Plus(path, "tav_new")), "new: value"), Kind::kAdd});
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) continue;
    auto p = Plus(path, kv.first.Scalar());
    if (kv.second.IsScalar()) out.push_back({Set(ToPath(p), "tav-value"), Kind::kSet});
    if (kv.second.IsSequence()) out.push_back({Append(ToPath(p), "tav-item"), Kind::kAdd});
    out.push_back({Remove(ToPath(p)), Kind::kRemove});
    YAMLVariants(kv.second, p, out);
  }
}

// The model of text with m applied, on a freshly read tree (yaml-cpp nodes
// are shared handles).
YAML::Node YAMLModelApply(const std::string& text, const Mutation& m) {
  YAML::Node root = YAML::Load(text);
  // A non-map root is replaced by an empty map for every operation except a removal, which returns
  // the root unchanged.
  if (!root.IsMap()) {
    if (m.Op == Op::kRemove) return root;
    root = YAML::Node(YAML::NodeType::Map);
  }
  YAML::Node cur = root;
  for (std::size_t i = 0; i + 1 < m.Path.size(); ++i) {
    YAML::Node next = cur[m.Path[i].Name];
    if (!next.IsDefined() || next.IsNull()) {
      if (m.Op == Op::kRemove) return root;
      cur[m.Path[i].Name] = YAML::Node(YAML::NodeType::Map);
      next = cur[m.Path[i].Name];
    }
    // reset moves only the handle. Assigning with = would change the node that cur stands for in
    // the tree.
    cur.reset(next);
  }
  const std::string& k = m.Path.back().Name;
  switch (m.Op) {
    case Op::kSet: cur[k] = m.Value; break;
    case Op::kEnsure:
      // Ensure adds a null value, which Canon treats as equal to an empty mapping.
      if (!cur[k].IsDefined()) cur[k] = YAML::Node(YAML::NodeType::Null);
      break;
    case Op::kRemove: cur.remove(k); break;
    case Op::kAppend: {
      YAML::Node seq = cur[k];
      // A missing or null key becomes an empty sequence before the append. The value is then added
      // only if no equal scalar is already present.
      if (!seq.IsDefined() || seq.IsNull()) {
        cur[k] = YAML::Node(YAML::NodeType::Sequence);
        seq = cur[k];
      }
      bool has = false;
      for (const auto& e : seq) has = has || (e.IsScalar() && e.Scalar() == m.Value);
      if (!has) seq.push_back(m.Value);
      break;
    }
  }
  return root;
}

TEST(CorpusTest, YAML) {
  for (const fs::path& f : Files("yaml")) {
    SCOPED_TRACE(f.filename().string());
    std::string text = ReadFile(f);
    CheckReproduces("yaml", text);
    YAML::Node model = YAML::Load(text);
    std::vector<Variant> vs;
    YAMLVariants(model, {}, vs);
    int applied = 0;
    for (const Variant& v : vs) {
      SCOPED_TRACE(v.m.String());
      auto out = RenderVariant("yaml", text, v);
      if (!out) continue;
      ++applied;
      EXPECT_EQ(Canon(YAML::Load(*out)), Canon(YAMLModelApply(text, v.m))) << *out;
    }
    // More than two variants must render per file.
    EXPECT_GT(applied, 2);
  }
}

// ---- INI, against Python's configparser ----

TEST(CorpusTest, INI) {
  std::string python = "/usr/bin/python3";
  if (!fs::exists(python)) TAV_PEER_MISSING() << "python3 is not installed (run scripts/install-deps.sh --test)";
  // configparser's view of each file: {section: {key: value}} (keys lowered, as configparser keeps them).
  const std::string dump =
      "import configparser, json, sys\n"
      "out = []\n"
      "for p in sys.argv[1:]:\n"
      "    c = configparser.ConfigParser(interpolation=None)\n"
      "    c.read(p, encoding='utf-8')\n"
      "    out.append({s: dict(c[s]) for s in c.sections()})\n"
      "print(json.dumps(out))\n";
  testutil::TempDir dir;
  for (const fs::path& f : Files("ini")) {
    SCOPED_TRACE(f.filename().string());
    std::string text = ReadFile(f);
    CheckReproduces("ini", text);
    // configparser reads the original file alone, so element 0 of its output is the model.
    auto base_run = testutil::Run({.argv = {python, "-c", dump, f.string()}});
    ASSERT_EQ(base_run.exit_code, 0) << base_run.err;
    ojson model = ojson::parse(base_run.out)[0];
    std::vector<Variant> vs;
    // Paths are always a section or a section and a key. Each section also gets a new key and a
    // whole-section removal.
    vs.push_back({Set(ToPath({"tav_section", "key"}), "v"), Kind::kAdd});
    vs.push_back({Mutation{Op::kEnsure, ToPath({"tav_section"}), {}}, Kind::kAdd});
    for (const auto& [s, keys] : model.items()) {
      vs.push_back({Set(ToPath({s, "tav_key"}), "a value"), Kind::kAdd});
      vs.push_back({Remove(ToPath({s})), Kind::kRemove});
      for (const auto& [k, v] : keys.items()) {
        vs.push_back({Set(ToPath({s, k}), "tav-value"), Kind::kSet});
        vs.push_back({Append(ToPath({s, k}), "tav-item"), Kind::kAdd});
        vs.push_back({Remove(ToPath({s, k})), Kind::kRemove});
      }
    }
    // Rendered outputs are written to numbered files and read in one configparser run. Only
    // rendered variants add to both argv and wants, so argv[3 + i] belongs to wants[i].
    std::vector<std::string> argv = {python, "-c", dump};
    std::vector<ojson> wants;
    for (std::size_t i = 0; i < vs.size(); ++i) {
      SCOPED_TRACE(vs[i].m.String());
      auto out = RenderVariant("ini", text, vs[i]);
      if (!out) continue;
      std::string p = dir.Join(f.filename().string() + "." + std::to_string(i));
      std::ofstream(p, std::ios::binary) << *out;
      argv.push_back(p);
      ojson want = model;
      const Mutation& m = vs[i].m;
      std::string s = m.Path[0].Name;
      if (m.Path.size() == 1) {
        if (m.Op == Op::kRemove) want.erase(s);
        if (m.Op == Op::kEnsure && !want.contains(s)) want[s] = ojson::object();
      } else {
        // The option name is lowered to match configparser's output; section names keep their
        // case.
        std::string k = base::ToLower(m.Path[1].Name);
        if (!want.contains(s)) want[s] = ojson::object();
        if (m.Op == Op::kSet) want[s][k] = m.Value;
        if (m.Op == Op::kRemove) want[s].erase(k);
        if (m.Op == Op::kAppend) {
          // An append is modelled as a continuation line: the old value, a newline, then the item.
          // A missing key gives "" + "\n" + item.
          std::string cur = want[s].contains(k) ? want[s][k].get<std::string>() : "";
          want[s][k] = cur + "\n" + m.Value;
        }
      }
      wants.push_back(want);
    }
    auto r = testutil::Run({.argv = argv});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ojson got = ojson::parse(r.out);
    // Equal counts: configparser must have read every output file.
    ASSERT_EQ(got.size(), wants.size());
    for (std::size_t i = 0; i < wants.size(); ++i) {
      // Section and key order is not part of configparser's model.
      EXPECT_EQ(nlohmann::json::parse(got[i].dump()), nlohmann::json::parse(wants[i].dump())) << argv[3 + i];
    }
  }
}

// ---- npmrc and XML: reproduction, idempotence and locality ----

TEST(CorpusTest, Npmrc) {
  // There is no independent reader for npmrc, so only reproduction, rendering and diff locality
  // are checked. Every variant here must render; a refusal fails.
  for (const fs::path& f : Files("npmrc")) {
    SCOPED_TRACE(f.filename().string());
    std::string text = ReadFile(f);
    CheckReproduces("npmrc", text);
    std::vector<Variant> vs = {{Set(ToPath({"//tav.example/:_authToken"}), "tok"), Kind::kAdd},
                               {Mutation{Op::kEnsure, ToPath({"tav-flag"}), {}}, Kind::kAdd}};
    for (std::string_view line : SplitLines(text)) {
      std::string_view t = base::TrimSpace(line);
      // Blank, ';' and '#' lines are skipped. The key is the trimmed text before '=', or the whole
      // line when it has no '='.
      if (t.empty() || t[0] == ';' || t[0] == '#') continue;
      std::string key(base::TrimSpace(t.substr(0, t.find('='))));
      vs.push_back({Set(ToPath({key}), "tav-value"), Kind::kSet});
      vs.push_back({Remove(ToPath({key})), Kind::kRemove});
    }
    for (const Variant& v : vs) {
      SCOPED_TRACE(v.m.String());
      auto out = RenderVariant("npmrc", text, v);
      EXPECT_TRUE(out.has_value());
    }
  }
}

TEST(CorpusTest, XML) {
  std::string xmllint = "/usr/bin/xmllint";
  bool lint = fs::exists(xmllint);
  testutil::TempDir dir;
  for (const fs::path& f : Files("xml")) {
    SCOPED_TRACE(f.filename().string());
    std::string text = ReadFile(f);
    CheckReproduces("xml", text);
    // The root element depends on the file name. Every file gets both the settings-style and
    // packageSources variants; values such as "a<b" and "p&q" must come out escaped for xmllint to
    // accept the file.
    std::string root = f.filename() == "NuGet.Config" ? "configuration" : "settings";
    std::vector<Variant> vs = {
        {Set(ToPath({root, "servers", "tav"}), "a<b"), Kind::kAdd},
        {Set({Node(root), Node("servers"), NodeWhere("server", "id", "tav"), Node("username")}, "u"), Kind::kAdd},
        {Set({Node(root), Node("servers"), NodeWhere("server", "id", "releases"), Node("password")}, "p&q"),
         Kind::kSet},
        {Remove({Node(root), Node("servers"), NodeWhere("server", "id", "snapshots")}), Kind::kRemove},
        {Remove(ToPath({root, "mirrors"})), Kind::kRemove},
        {Set({Node(root), Node("packageSources"), NodeWhere("add", "@key", "Contoso"), Node("@value")}, "https://x/"),
         Kind::kSet},
        {Set({Node(root), Node("packageSources"), NodeWhere("add", "@key", "tav"), Node("@value")}, "https://t/"),
         Kind::kAdd},
        {Append(ToPath({root, "activeProfiles", "activeProfile"}), "tav"), Kind::kAdd},
        {Set(ToPath({root, "@tav"}), "1"), Kind::kSet},
    };
    for (std::size_t i = 0; i < vs.size(); ++i) {
      SCOPED_TRACE(vs[i].m.String());
      auto out = RenderVariant("xml", text, vs[i]);
      // Skipped when xmllint is absent or the output is unchanged; each checked output overwrites
      // the same out.xml.
      if (!out || !lint || *out == text) continue;
      std::string p = dir.Join("out.xml");
      std::ofstream(p, std::ios::binary) << *out;
      auto r = testutil::Run({.argv = {xmllint, "--noout", p}});
      EXPECT_EQ(r.exit_code, 0) << r.err << *out;
    }
  }
}

}  // namespace
}  // namespace tav::mergefile
