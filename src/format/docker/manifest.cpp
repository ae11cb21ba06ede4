/*
 * Reads and writes the JSON of OCI and Docker image manifests, indexes and their descriptors, and
 * handles the platforms those descriptors name. readDescriptor and parseManifest walk JSON objects
 * in place, matching member names without regard to case and keeping the last usable value of
 * each; parseManifest then settles the media type from the document, from the type it is given, or
 * from the document's shape, and reads the index entries or the config and layers, checking each
 * descriptor with checkDescriptor. imagePlatform normalizes OS, architecture and variant spellings
 * so that parsePlatform, platformOf, equal and String agree, and selectPlatform uses them to pick
 * an index entry. ListFirst keeps lists in messages to kListed items.
 */
#include "format/docker/manifest.h"

#include <algorithm>
#include <functional>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "errs/errs.h"
#include "json/write.h"

namespace tav::docker {
namespace {

// True only for the four media types of manifestMediaTypes.
bool Handled(std::string_view mt) {
  const auto& all = manifestMediaTypes();
  return std::find(all.begin(), all.end(), mt) != all.end();
}

// Both index kinds, OCI and Docker, count as one kind when a given type is compared with a
// declared one.
bool IsIndexType(std::string_view mt) { return mt == kOCIIndex || mt == kDockerList; }

// The descriptors among the elements of the list at v (other kinds are
// passed over), each checked as it is read: the first that fails ends the
// list with "<what> <its place among them>: <fault>", before any more of
// them is read.
base::Result<std::vector<descriptor>> ReadList(const std::optional<json::Value>& v, std::string_view what) {
  // The number in the message is out.size(), the count of descriptors accepted before the failing
  // one, which is its place among the object elements: for [1, {good}, {bad}] the message reads
  // "layer 1: ...".
  std::vector<descriptor> out;
  base::Error failed;
  if (v) {
    v->EachElement([&](const json::Value& e) {
      if (e.kind() != json::Kind::kObject) return true;
      descriptor d = readDescriptor(e);
      if (base::Error err = checkDescriptor(d)) {
        failed = base::Errorf("%s %d: %w", what, out.size(), err);
        return false;
      }
      out.push_back(std::move(d));
      return true;
    });
  }
  if (failed) return failed;
  return out;
}

// Whether the list at v holds a descriptor.
bool HoldsObject(const std::optional<json::Value>& v) {
  // The walk stops at the first object element; non-object elements before it do not count.
  bool found = false;
  if (v) {
    v->EachElement([&](const json::Value& e) {
      found = e.kind() == json::Kind::kObject;
      return !found;
    });
  }
  return found;
}

}  // namespace

const std::vector<std::string>& manifestMediaTypes() {
  // Order: OCI index, Docker list, OCI manifest, Docker manifest, as the "tav handles" messages
  // list them. The vector is allocated and never destroyed, so it stays usable during static
  // destruction.
  static const std::vector<std::string>& all = *new std::vector<std::string>{
      std::string(kOCIIndex), std::string(kDockerList), std::string(kOCIManifest), std::string(kDockerManifest)};
  return all;
}

descriptor readDescriptor(const json::Value& v) {
  descriptor d;
  // The last usable member of each name, as json::Object reads a record;
  // the members are walked in place, so the ones tav does not read cost
  // nothing.
  std::optional<json::Value> platform_member, annotations;
  v.EachMember([&](std::string_view name, const json::Value& m) {
    // Null members are passed over, so a later null does not erase an earlier value; values of the
    // wrong kind are passed over the same way by the checks below.
    if (m.IsNull()) return;
    if (base::EqualFold(name, "mediaType")) {
      if (auto s = m.String()) d.MediaType = std::move(*s);
    } else if (base::EqualFold(name, "digest")) {
      if (auto s = m.String()) d.Digest = platform::Digest(std::move(*s));
    } else if (base::EqualFold(name, "size")) {
      if (auto n = m.Int64()) d.Size = *n;
    } else if (base::EqualFold(name, "platform")) {
      platform_member = m;
    } else if (base::EqualFold(name, "annotations")) {
      annotations = m;
    }
  });
  // Platform is set whenever the member is an object, even an empty one; its non-string members
  // are ignored.
  if (platform_member && platform_member->kind() == json::Kind::kObject) {
    platformInfo info;
    platform_member->EachMember([&](std::string_view name, const json::Value& m) {
      auto s = m.String();
      if (!s) return;
      if (base::EqualFold(name, "architecture")) {
        info.Architecture = std::move(*s);
      } else if (base::EqualFold(name, "os")) {
        info.OS = std::move(*s);
      } else if (base::EqualFold(name, "variant")) {
        info.Variant = std::move(*s);
      }
    });
    d.Platform = std::move(info);
  }
  if (annotations) {
    annotations->EachMember([&](std::string_view name, const json::Value& m) {
      // Only the image-name and ref-name annotations are kept; all others are dropped when the
      // descriptor is read.
      if (name != kImageNameAnnotation && name != kRefNameAnnotation) return;
      if (auto s = m.String()) d.Annotations[std::string(name)] = std::move(*s);
    });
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
  // Members are written as mediaType, digest, size, then platform and annotations; mediaType and
  // variant are left out when empty, digest and size always written.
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
  // The digest must parse and the size must not be negative; a size of zero passes.
  if (auto p = ociutil::ParseDigest(d.Digest.String()); !p.ok()) return p.error();
  if (d.Size < 0) return base::Errorf("negative size %d", d.Size);
  return {};
}

// given is the media type reported from outside the document; the document's own mediaType member,
// when set, takes precedence over it.
base::Result<parsedManifest> parseManifest(std::string_view body, std::string_view given) {
  auto v = json::Parse(body);
  if (!v.ok()) return base::Errorf("the manifest is not valid JSON: %w", v.error());
  if (v->kind() != json::Kind::kObject) {
    return base::Errorf(
        "the manifest is not valid JSON: %w",
        base::Errorf("json: cannot unmarshal %s into Go value of type docker.document", json::KindName(v->kind())));
  }
  // The last usable member of each name, as json::Object reads a record,
  // walked in place; the lists are read once the document is known to be
  // one tav handles.
  document doc;
  std::optional<json::Value> config, layers, manifests;
  v->EachMember([&](std::string_view name, const json::Value& m) {
    if (m.IsNull()) return;
    if (base::EqualFold(name, "schemaVersion")) {
      if (auto n = m.Int64()) doc.SchemaVersion = *n;
    } else if (base::EqualFold(name, "mediaType")) {
      if (auto s = m.String()) doc.MediaType = std::move(*s);
    } else if (base::EqualFold(name, "config")) {
      config = m;
    } else if (base::EqualFold(name, "layers")) {
      layers = m;
    } else if (base::EqualFold(name, "manifests")) {
      manifests = m;
    }
  });
  // A config that is not an object leaves doc.Config empty, which later decides between an image
  // and a refusal.
  if (config && config->kind() == json::Kind::kObject) doc.Config = readDescriptor(*config);

  if (doc.SchemaVersion == 1) {
    return base::Errorf(
        "this is a Docker image manifest schema 1, which tav does not support; push it again with a current Docker "
        "client");
  }
  if (doc.SchemaVersion != 2) return base::Errorf("unsupported manifest schemaVersion %d", doc.SchemaVersion);
  std::string all = base::Join(manifestMediaTypes(), ", ");
  // Example: no mediaType in the document, given "application/json", manifests holding an object:
  // the type becomes the OCI index; with no such list but a config, the OCI manifest; with
  // neither, the given type is refused.
  std::string mt = !doc.MediaType.empty() ? doc.MediaType : std::string(given);
  if (!Handled(mt)) {
    // A type the document declares itself is never guessed over, even if the shape fits.
    if (!doc.MediaType.empty()) {
      return base::Errorf("unsupported manifest media type %q (tav handles %s)", base::StripControl(doc.MediaType),
                          all);
    }
    if (HoldsObject(manifests)) {
      mt = kOCIIndex;
    } else if (doc.Config) {
      mt = kOCIManifest;
    } else {
      return base::Errorf("unsupported manifest media type %q (tav handles %s)", base::StripControl(given), all);
    }
  }
  // A refusal only when both types are known and one is an index kind and the other is not: a
  // given Docker list with a declared OCI index passes, a given Docker list with a declared OCI
  // manifest does not.
  if (!doc.MediaType.empty() && Handled(given) && IsIndexType(given) != IsIndexType(doc.MediaType)) {
    return base::Errorf("the registry answered %s but the document says %s", given, doc.MediaType);
  }
  parsedManifest pm;
  pm.MediaType = mt;
  if (IsIndexType(mt)) {
    pm.Kind = manifestKind::kIndex;
    // An index needs at least one object in manifests; its config and layers are not read.
    if (!HoldsObject(manifests)) return base::Errorf("the image index lists no manifests");
    auto children = ReadList(manifests, "index entry");
    if (!children.ok()) return children.error();
    pm.Children = std::move(*children);
    return pm;
  }
  pm.Kind = manifestKind::kImage;
  if (!doc.Config) return base::Errorf("the image manifest has no config");
  // The config is checked before any layer is read, so a bad config is reported first.
  if (base::Error err = checkDescriptor(*doc.Config)) return base::Errorf("config: %w", err);
  auto read = ReadList(layers, "layer");
  if (!read.ok()) return read.error();
  pm.Config = std::move(*doc.Config);
  pm.Layers = std::move(*read);
  return pm;
}

// Example: OS "Linux", architecture "aarch64" and no variant become linux/arm64/v8; "arm" with no
// variant becomes arm/v7, and i386 and i686 become 386.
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
  // arm64/v8 prints without its variant, so "linux/arm64" and "linux/arm64/v8" print the same.
  if (!n.Variant.empty() && !(n.Arch == "arm64" && n.Variant == "v8")) s += "/" + n.Variant;
  return s;
}

bool imagePlatform::equal(const imagePlatform& other) const {
  imagePlatform a = normalized(), b = other.normalized();
  // Compared after normalizing, so x86_64 equals amd64 and arm64 with no variant equals arm64/v8.
  return a.OS == b.OS && a.Arch == b.Arch && a.Variant == b.Variant;
}

base::Result<imagePlatform> parsePlatform(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    // Splits on every slash, so "linux//amd64" gives three parts with an empty middle one and is
    // refused below; the message quotes the text untrimmed.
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
  // An entry whose OS or architecture is empty or "unknown" has no platform and is never selected.
  if (p.OS.empty() || p.Architecture.empty() || p.OS == "unknown" || p.Architecture == "unknown") return std::nullopt;
  return imagePlatform{p.OS, p.Architecture, p.Variant}.normalized();
}

std::string ListFirst(std::size_t n, std::string_view sep, const std::function<std::string(std::size_t)>& item) {
  std::string out;
  // Example with n = kListed + 2: the first kListed items joined by sep, then sep and "and 2
  // more".
  for (std::size_t i = 0; i < n && i < kListed; ++i) {
    if (i > 0) out += sep;
    out += item(i);
  }
  if (n > kListed) out += base::Sprintf("%sand %d more", sep, n - kListed);
  return out;
}

base::Result<descriptor> selectPlatform(const std::vector<descriptor>& entries, const imagePlatform& wanted) {
  std::vector<std::string> held;
  std::set<std::string> seen;
  // The first entry in order whose platform equals wanted is returned; the others' distinct
  // platforms are collected, sorted, for the refusal.
  for (const auto& e : entries) {
    auto p = platformOf(e);
    if (!p) continue;
    if (p->equal(wanted)) return e;
    if (seen.insert(p->String()).second) held.push_back(p->String());
  }
  std::sort(held.begin(), held.end());
  if (!held.empty()) {
    return errs::Usagef("the image has no manifest for %s (it holds: %s); choose one of them with --platform",
                        wanted.String(), ListFirst(held.size(), ", ", [&](std::size_t i) { return held[i]; }));
  }
  // Reached only when no entry names any usable platform.
  return errs::Usagef("the image index lists no image for any platform, so %s cannot be chosen", wanted.String());
}

std::string describePlatform(const descriptor& d) {
  if (auto p = platformOf(d)) return base::Sprintf("%s (%s)", d.Digest, p->String());
  return d.Digest.String();
}

// Chosen by the architecture this code is compiled for; any target other than aarch64 and i386
// reports linux/amd64.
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
