// Chart.yaml read as chart facts and as the config JSON, the tags of chart
// versions, and the JSON and form text the uploads write.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/ascii.h"
#include "base/format.h"
#include "base/yamlscalar.h"
#include "errs/errs.h"
#include "format/helm/helm.h"
#include "format/helm/yamlevents.h"
#include "json/write.h"

namespace tav::helm {

namespace {

using yamldoc::Node;

// A null map gives null, so lookups can be chained through members that may be missing.
const Node* member(const Node* map, std::string_view key) { return map ? map->Member(key) : nullptr; }

// The text of a scalar that resolved to a text, else nothing.
std::optional<std::string> textOf(const Node* n) {
  // Only a scalar that resolves to a string counts. An unquoted 1.0 resolves to a float, and true
  // resolves to a bool, so both give nothing here.
  if (!n || !n->IsScalar() || resolvedType(*n) != yamlType::kString) return std::nullopt;
  return n->value;
}

std::string removeUnderscores(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '_') out += c;
  }
  return out;
}

// The value of a YAML integer in any of its forms; nothing when it does not
// fit 64 bits (the caller then writes it as a float).
struct intValue {
  // The sign is kept apart from an unsigned magnitude so that -9223372036854775808, whose
  // magnitude does not fit int64, can still be represented.
  bool negative = false;
  uint64_t magnitude = 0;
};
// Underscores are dropped first, so "1_000" reads as 1000. The prefixes 0x, 0o and 0b pick base
// 16, 8 and 2. A plain leading 0 means octal unless the text has a colon. Text with colons is base
// 60: "1:30" gives 1*60+30 = 90. Each digit is checked against the base, so "08" fails, and any
// overflow of 64 bits gives nothing.
std::optional<intValue> parseInt(std::string_view text) {
  std::string s = removeUnderscores(text);
  intValue v;
  std::string_view t = s;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    v.negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  unsigned base = 10;
  bool sexagesimal = t.find(':') != std::string_view::npos;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  } else if (t.size() > 2 && t[0] == '0' && (t[1] == 'o' || t[1] == 'O')) {
    base = 8;
    t.remove_prefix(2);
  } else if (t.size() > 2 && t[0] == '0' && (t[1] == 'b' || t[1] == 'B')) {
    base = 2;
    t.remove_prefix(2);
  } else if (t.size() > 1 && t[0] == '0' && !sexagesimal) {
    base = 8;
    t.remove_prefix(1);
  }
  // With colons, part holds the digits of the current group and acc holds the groups already
  // folded in. Without colons, only acc is used.
  uint64_t acc = 0, part = 0;
  auto mul_add = [](uint64_t& x, uint64_t m, uint64_t a) {
    // This tests x*m + a against the maximum before doing the arithmetic, so the value never wraps
    // around.
    if (x > (std::numeric_limits<uint64_t>::max() - a) / m) return false;
    x = x * m + a;
    return true;
  };
  for (char c : t) {
    if (sexagesimal && c == ':') {
      if (!mul_add(acc, 60, 0)) return std::nullopt;
      acc += 0;
      if (acc > std::numeric_limits<uint64_t>::max() - part) return std::nullopt;
      acc += part;
      part = 0;
      continue;
    }
    const int digit = base::HexDigit(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= base) return std::nullopt;
    const auto d = static_cast<unsigned>(digit);
    if (!mul_add(sexagesimal ? part : acc, base, d)) return std::nullopt;
  }
  // The last group has no colon after it, so it is folded in here. For "1:2:3" the value is
  // (1*60+2)*60+3 = 3723.
  if (sexagesimal) {
    if (!mul_add(acc, 60, 0) || acc > std::numeric_limits<uint64_t>::max() - part) return std::nullopt;
    acc += part;
  }
  v.magnitude = acc;
  return v;
}

// After the sign and the underscores are removed, the .inf and .nan words are handled first. Text
// with colons is read as base-60 groups of decimals, so "1:30.5" gives 90.5. Otherwise strtod must
// consume the whole text, and an empty text fails.
std::optional<double> parseFloat(std::string_view text) {
  std::string s = removeUnderscores(text);
  std::string_view t = s;
  double sign = 1;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    if (t[0] == '-') sign = -1;
    t.remove_prefix(1);
  }
  if (t == ".inf" || t == ".Inf" || t == ".INF") return sign * std::numeric_limits<double>::infinity();
  if (t == ".nan" || t == ".NaN" || t == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  if (t.find(':') != std::string_view::npos) {
    double acc = 0;
    std::size_t i = 0;
    while (i <= t.size()) {
      std::size_t j = t.find(':', i);
      if (j == std::string_view::npos) j = t.size();
      std::string part(t.substr(i, j - i));
      char* end = nullptr;
      double d = std::strtod(part.c_str(), &end);
      // Each group must be non-empty and fully consumed by strtod, so "1::2" and "1:x" fail.
      if (part.empty() || *end) return std::nullopt;
      acc = acc * 60 + d;
      i = j + 1;
    }
    return sign * acc;
  }
  std::string part(t);
  char* end = nullptr;
  double d = std::strtod(part.c_str(), &end);
  if (part.empty() || *end) return std::nullopt;
  return sign * d;
}

// The scalar is written as its resolved YAML type. An integer that cannot be stored as uint64 or
// int64 falls through to the float path.
base::Error writeScalar(json::Writer& w, const Node& n) {
  switch (resolvedType(n)) {
    case yamlType::kNull: w.Null(); return {};
    case yamlType::kBool: {
      auto b = base::yaml::BoolWord(n.value);
      if (!b) return base::Errorf("yaml: cannot decode !!bool `%s`", n.value);
      w.Bool(*b);
      return {};
    }
    case yamlType::kInt:
      if (auto v = parseInt(n.value)) {
        if (!v->negative) {
          w.Uint(v->magnitude);
          return {};
        }
        // A negative magnitude up to 2^63 fits int64. Exactly 2^63 is written as the minimum
        // directly, because negating it as an int64 would overflow. Beyond that,
        // "-9223372036854775809" falls through and is written as a double.
        if (v->magnitude <= uint64_t{1} << 63) {
          w.Int(v->magnitude == uint64_t{1} << 63 ? std::numeric_limits<int64_t>::min()
                                                  : -static_cast<int64_t>(v->magnitude));
          return {};
        }
      }
      [[fallthrough]];
    case yamlType::kFloat: {
      auto d = parseFloat(n.value);
      if (!d) return base::Errorf("yaml: cannot decode a number `%s`", n.value);
      w.Double(*d);
      // The writer's error state is returned right after a double, so a number that the writer
      // refuses fails here.
      return w.Err();
    }
    case yamlType::kString: w.String(n.value); return {};
  }
  return {};
}

// Writes a value with every map's keys in byte order, without native
// recursion. The document's own map takes its keys as texts whatever they
// resolve to.
base::Error writeNode(json::Writer& w, const Node& root) {
  // One frame per open container. order lists a mapping's entry positions sorted by key, and next
  // counts the children already written.
  struct Frame {
    const Node* node;
    std::vector<std::size_t> order;  // a map's entries by key
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  // A scalar is written at once and gets no frame; a container writes its opening token and pushes
  // a frame. Below the top, a mapping whose key does not resolve to a string is refused with the
  // error text of JSON encoding a map that has non-string keys.
  auto enter = [&](const Node& n, bool top) -> base::Error {
    if (n.IsNull() || n.IsScalar()) return writeScalar(w, n);
    Frame f{&n, {}, 0};
    if (n.IsSequence()) {
      w.BeginArray();
    } else {
      f.order.resize(n.size());
      for (std::size_t i = 0; i < f.order.size(); ++i) {
        if (!top && resolvedType(n.Key(i)) != yamlType::kString) {
          return base::Error::New("json: unsupported type: map[interface {}]interface {}");
        }
        f.order[i] = i;
      }
      std::sort(f.order.begin(), f.order.end(),
                [&](std::size_t a, std::size_t b) { return n.Key(a).value < n.Key(b).value; });
      w.BeginObject();
    }
    stack.push_back(std::move(f));
    return {};
  };
  if (base::Error err = enter(root, true)) return err;
  while (!stack.empty()) {
    // This reference must not be used after enter, because push_back may reallocate the stack.
    // That is why next is advanced before the call.
    Frame& f = stack.back();
    const Node& n = *f.node;
    // Once every child is written the container is closed and popped, and the writer's error is
    // checked before going on with the parent.
    if (f.next == n.size()) {
      if (n.IsSequence()) {
        w.EndArray();
      } else {
        w.EndObject();
      }
      stack.pop_back();
      if (base::Error err = w.Err()) return err;
      continue;
    }
    std::size_t i = f.next++;
    const Node* child = n.items[i];
    if (n.IsMapping()) {
      // For a mapping, the i-th child in sorted order is the entry at order[i], written as its key
      // followed by its value.
      std::size_t e = f.order[i];
      w.Key(n.Key(e).value);
      child = &n.Value(e);
    }
    if (base::Error err = enter(*child, false)) return err;
  }
  return w.Err();
}

}  // namespace

// The first character may be a letter, a digit or '_' only, so "-rc" and ".1" fail, while "1.0-rc"
// passes.
bool validTag(std::string_view tag) {
  if (tag.empty() || tag.size() > 128) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    char c = tag[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              (i > 0 && (c == '.' || c == '-'));
    if (!ok) return false;
  }
  return true;
}

std::string tagOf(std::string_view version) {
  std::string out(version);
  // OCI tags cannot hold '+', so "1.2.3+build.5" becomes the tag "1.2.3_build.5".
  std::replace(out.begin(), out.end(), '+', '_');
  return out;
}

std::string versionOf(std::string_view tag) {
  std::string out(tag);
  // This reverses tagOf by turning every '_' into '+', so a version that already had '_' comes
  // back with '+': "1.0_a" turns into "1.0+a".
  std::replace(out.begin(), out.end(), '_', '+');
  return out;
}

// Title and version are always set; description, url, source and authors appear only when they are
// non-empty, and the authors are joined with ", ".
std::map<std::string, std::string> chartMeta::annotations() const {
  std::map<std::string, std::string> a;
  a["org.opencontainers.image.title"] = Name;
  a["org.opencontainers.image.version"] = Version;
  if (!Description.empty()) a["org.opencontainers.image.description"] = Description;
  if (!Home.empty()) a["org.opencontainers.image.url"] = Home;
  if (!Source.empty()) a["org.opencontainers.image.source"] = Source;
  std::string authors;
  for (std::size_t i = 0; i < Authors.size(); ++i) authors += (i ? ", " : "") + Authors[i];
  if (!authors.empty()) a["org.opencontainers.image.authors"] = authors;
  return a;
}

base::Result<chartMeta> parseChartMeta(const std::string& path, std::string_view yaml) {
  auto tree = readYAMLTree(yaml);
  if (!tree.ok()) return errs::Usagef("the Chart.yaml in %s is not valid YAML: %v", path, tree.error());
  const Node& root = (*tree)->Root();
  // An empty or null document passes this check, but it then fails below for having no name.
  bool empty = (root.IsNull() || root.IsScalar()) && resolvedType(root) == yamlType::kNull;
  if (!empty && !root.IsMapping()) {
    return errs::Usagef("the Chart.yaml in %s is not valid YAML: %v", path,
                        base::Error::New("yaml: the document is not a mapping"));
  }
  chartMeta meta;
  auto name = textOf(member(&root, "name"));
  if (!name || name->empty()) return errs::Usagef("the Chart.yaml in %s has no name (a text value)", path);
  auto version = textOf(member(&root, "version"));
  if (!version || version->empty()) {
    return errs::Usagef("the Chart.yaml in %s has no version (a text value; quote a number such as \"1.0\")", path);
  }
  // The version is checked against the tag form here, so a version that cannot be a tag is refused
  // before anything is uploaded.
  if (!validTag(tagOf(*version))) {
    return errs::Usagef(
        "the version %q in the Chart.yaml of %s cannot be an OCI tag (letters, digits, '.', '-', '_' and '+', at most "
        "128 characters)",
        *version, path);
  }
  meta.Name = *name;
  meta.Version = *version;
  if (auto d = textOf(member(&root, "description"))) meta.Description = *d;
  if (auto h = textOf(member(&root, "home"))) meta.Home = *h;
  // Only the first item of sources is used, and only when it is text.
  if (const Node* src = member(&root, "sources"); src && src->IsSequence() && !src->items.empty()) {
    if (auto first = textOf(src->items.front())) meta.Source = *first;
  }
  if (const Node* ms = member(&root, "maintainers"); ms && ms->IsSequence()) {
    // A maintainer without a non-empty text name is skipped, and the order of the others is kept.
    for (const Node* m : ms->items) {
      if (auto n = textOf(member(m, "name")); n && !n->empty()) meta.Authors.push_back(*n);
    }
  }
  // The whole document is written here, including keys that are not read above. The same
  // Chart.yaml always gives the same text, because every mapping's keys are sorted.
  json::Writer w(meta.Config, {.EscapeHTML = true});
  if (base::Error err = writeNode(w, root)) {
    return errs::Usagef("the Chart.yaml in %s cannot be written as JSON (a map with a key that is not text?): %v", path,
                        err);
  }
  return meta;
}

// The key order is fixed, and the annotations come out sorted from the map, so the same inputs
// always give the same bytes. The annotations object is left out when there are none.
std::string manifestJSON(const platform::Digest& config, int64_t config_size, const platform::Digest& chart,
                         int64_t chart_size, const std::map<std::string, std::string>& annotations) {
  std::string out;
  json::Writer w(out, {.EscapeHTML = true});
  auto descriptor = [&](std::string_view type, const platform::Digest& d, int64_t size) {
    w.BeginObject();
    w.Key("mediaType");
    w.String(type);
    w.Key("digest");
    w.String(d.String());
    w.Key("size");
    w.Int(size);
    w.EndObject();
  };
  w.BeginObject();
  w.Key("schemaVersion");
  w.Int(2);
  w.Key("mediaType");
  w.String(kManifestType);
  w.Key("config");
  descriptor(kConfigType, config, config_size);
  w.Key("layers");
  w.BeginArray();
  descriptor(kChartType, chart, chart_size);
  w.EndArray();
  if (!annotations.empty()) {
    w.Key("annotations");
    w.BeginObject();
    for (const auto& [k, v] : annotations) {
      w.Key(k);
      w.String(v);
    }
    w.EndObject();
  }
  w.EndObject();
  return out;
}

}  // namespace tav::helm
