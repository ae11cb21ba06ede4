#include "format/docker/manifest.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "errs/errs.h"
#include "json/write.h"

namespace tav::docker {
namespace {

bool Handled(std::string_view mt) {
  const auto& all = manifestMediaTypes();
  return std::find(all.begin(), all.end(), mt) != all.end();
}

bool IsIndexType(std::string_view mt) { return mt == kOCIIndex || mt == kDockerList; }

std::optional<platformInfo> ReadPlatform(const json::Object& o) {
  auto v = o.Find("platform");
  if (!v || v->kind() != json::Kind::kObject) return std::nullopt;
  json::Object p(*v);
  platformInfo info;
  p.Get("architecture", info.Architecture);
  p.Get("os", info.OS);
  p.Get("variant", info.Variant);
  return info;
}

std::vector<descriptor> ReadList(const json::Object& o, std::string_view name) {
  std::vector<descriptor> out;
  auto v = o.Find(name);
  if (!v || v->kind() != json::Kind::kArray) return out;
  for (const auto& e : v->Elements()) {
    if (e.kind() == json::Kind::kObject) out.push_back(readDescriptor(e));
  }
  return out;
}

}  // namespace

const std::vector<std::string>& manifestMediaTypes() {
  static const std::vector<std::string>& all = *new std::vector<std::string>{
      std::string(kOCIIndex), std::string(kDockerList), std::string(kOCIManifest), std::string(kDockerManifest)};
  return all;
}

descriptor readDescriptor(const json::Value& v) {
  descriptor d;
  if (v.kind() != json::Kind::kObject) return d;
  json::Object o(v);
  o.Get("mediaType", d.MediaType);
  std::string digest;
  o.Get("digest", digest);
  d.Digest = platform::Digest(std::move(digest));
  o.Get("size", d.Size);
  d.Platform = ReadPlatform(o);
  if (auto a = o.Find("annotations"); a && a->kind() == json::Kind::kObject) {
    for (const auto& m : a->Members()) {
      if (auto s = m.Value.String()) d.Annotations[m.Name] = *s;
    }
  }
  return d;
}

std::string writeDescriptor(const descriptor& d, bool indent, int) {
  std::string out;
  json::Writer w(out, {.Indent = indent});
  writeDescriptor(w, d);
  return out;
}

void writeDescriptor(json::Writer& w, const descriptor& d) {
  w.BeginObject();
  if (!d.MediaType.empty()) w.Key("mediaType"), w.String(d.MediaType);
  w.Key("digest"), w.String(d.Digest.String());
  w.Key("size"), w.Int(d.Size);
  if (d.Platform) {
    w.Key("platform");
    w.BeginObject();
    w.Key("architecture"), w.String(d.Platform->Architecture);
    w.Key("os"), w.String(d.Platform->OS);
    if (!d.Platform->Variant.empty()) w.Key("variant"), w.String(d.Platform->Variant);
    w.EndObject();
  }
  if (!d.Annotations.empty()) {
    w.Key("annotations");
    w.BeginObject();
    for (const auto& [k, v] : d.Annotations) w.Key(k), w.String(v);
    w.EndObject();
  }
  w.EndObject();
}

base::Error checkDescriptor(const descriptor& d) {
  if (auto p = ociutil::ParseDigest(d.Digest.String()); !p.ok()) return p.error();
  if (d.Size < 0) return base::Errorf("negative size %d", d.Size);
  return {};
}

base::Result<parsedManifest> parseManifest(std::string_view body, std::string_view given) {
  auto v = json::Parse(body);
  if (!v.ok()) return base::Errorf("the manifest is not valid JSON: %w", v.error());
  if (v->kind() != json::Kind::kObject) {
    return base::Errorf(
        "the manifest is not valid JSON: %w",
        base::Errorf("json: cannot unmarshal %s into Go value of type docker.document", json::KindName(v->kind())));
  }
  json::Object o(*v);
  document doc;
  o.Get("schemaVersion", doc.SchemaVersion);
  o.Get("mediaType", doc.MediaType);
  if (auto c = o.Find("config"); c && c->kind() == json::Kind::kObject) doc.Config = readDescriptor(*c);
  doc.Layers = ReadList(o, "layers");
  doc.Manifests = ReadList(o, "manifests");

  if (doc.SchemaVersion == 1) {
    return base::Errorf(
        "this is a Docker image manifest schema 1, which tav does not support; push it again with a current Docker "
        "client");
  }
  if (doc.SchemaVersion != 2) return base::Errorf("unsupported manifest schemaVersion %d", doc.SchemaVersion);
  std::string all = base::Join(manifestMediaTypes(), ", ");
  std::string mt = !doc.MediaType.empty() ? doc.MediaType : std::string(given);
  if (!Handled(mt)) {
    if (!doc.MediaType.empty()) {
      return base::Errorf("unsupported manifest media type %q (tav handles %s)", base::StripControl(doc.MediaType),
                          all);
    }
    if (!doc.Manifests.empty()) {
      mt = kOCIIndex;
    } else if (doc.Config) {
      mt = kOCIManifest;
    } else {
      return base::Errorf("unsupported manifest media type %q (tav handles %s)", base::StripControl(given), all);
    }
  }
  if (!doc.MediaType.empty() && Handled(given) && IsIndexType(given) != IsIndexType(doc.MediaType)) {
    return base::Errorf("the registry answered %s but the document says %s", given, doc.MediaType);
  }
  parsedManifest pm;
  pm.MediaType = mt;
  if (IsIndexType(mt)) {
    pm.Kind = manifestKind::kIndex;
    if (doc.Manifests.empty()) return base::Errorf("the image index lists no manifests");
    for (std::size_t i = 0; i < doc.Manifests.size(); ++i) {
      if (base::Error err = checkDescriptor(doc.Manifests[i])) return base::Errorf("index entry %d: %w", i, err);
    }
    pm.Children = std::move(doc.Manifests);
    return pm;
  }
  pm.Kind = manifestKind::kImage;
  if (!doc.Config) return base::Errorf("the image manifest has no config");
  if (base::Error err = checkDescriptor(*doc.Config)) return base::Errorf("config: %w", err);
  for (std::size_t i = 0; i < doc.Layers.size(); ++i) {
    if (base::Error err = checkDescriptor(doc.Layers[i])) return base::Errorf("layer %d: %w", i, err);
  }
  pm.Config = std::move(*doc.Config);
  pm.Layers = std::move(doc.Layers);
  return pm;
}

imagePlatform imagePlatform::normalized() const {
  imagePlatform p{base::ToLower(OS), base::ToLower(Arch), base::ToLower(Variant)};
  if (p.Arch == "x86_64" || p.Arch == "x86-64") p.Arch = "amd64";
  if (p.Arch == "aarch64") p.Arch = "arm64";
  if (p.Arch == "i386" || p.Arch == "i686") p.Arch = "386";
  if (p.Variant.empty() && p.Arch == "arm") p.Variant = "v7";
  if (p.Arch == "arm64" && (p.Variant.empty() || p.Variant == "8")) p.Variant = "v8";
  return p;
}

std::string imagePlatform::String() const {
  imagePlatform n = normalized();
  std::string s = n.OS + "/" + n.Arch;
  if (!n.Variant.empty() && !(n.Arch == "arm64" && n.Variant == "v8")) s += "/" + n.Variant;
  return s;
}

bool imagePlatform::equal(const imagePlatform& other) const {
  imagePlatform a = normalized(), b = other.normalized();
  return a.OS == b.OS && a.Arch == b.Arch && a.Variant == b.Variant;
}

base::Result<imagePlatform> parsePlatform(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto slash = t.find('/', start);
    parts.emplace_back(t.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  bool ok = parts.size() == 2 || parts.size() == 3;
  for (const auto& p : parts) ok = ok && !p.empty();
  if (!ok) {
    return errs::Usagef("invalid platform %q: want os/architecture[/variant], for example linux/amd64 or linux/arm/v7",
                        text);
  }
  imagePlatform p{parts[0], parts[1], parts.size() == 3 ? parts[2] : ""};
  return p.normalized();
}

std::optional<imagePlatform> platformOf(const descriptor& d) {
  if (!d.Platform) return std::nullopt;
  const auto& p = *d.Platform;
  if (p.OS.empty() || p.Architecture.empty() || p.OS == "unknown" || p.Architecture == "unknown") return std::nullopt;
  return imagePlatform{p.OS, p.Architecture, p.Variant}.normalized();
}

base::Result<descriptor> selectPlatform(const std::vector<descriptor>& entries, const imagePlatform& wanted) {
  std::vector<std::string> held;
  std::set<std::string> seen;
  for (const auto& e : entries) {
    auto p = platformOf(e);
    if (!p) continue;
    if (p->equal(wanted)) return e;
    if (seen.insert(p->String()).second) held.push_back(p->String());
  }
  std::sort(held.begin(), held.end());
  if (!held.empty()) {
    return errs::Usagef("the image has no manifest for %s (it holds: %s); choose one of them with --platform",
                        wanted.String(), base::Join(held, ", "));
  }
  return errs::Usagef("the image index lists no image for any platform, so %s cannot be chosen", wanted.String());
}

std::string describePlatform(const descriptor& d) {
  if (auto p = platformOf(d)) return base::Sprintf("%s (%s)", d.Digest, p->String());
  return d.Digest.String();
}

imagePlatform hostPlatform() {
#if defined(__aarch64__)
  return imagePlatform{"linux", "arm64", ""}.normalized();
#elif defined(__i386__)
  return imagePlatform{"linux", "386", ""}.normalized();
#else
  return imagePlatform{"linux", "amd64", ""}.normalized();
#endif
}

}  // namespace tav::docker
