// The image model of the Docker format: manifests and indexes of both the
// Docker and the OCI families read by one parser, the descriptor checks,
// and platforms ("os/arch[/variant]")
// compared after normalisation and chosen from an index by tav itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "format/ociutil/ociutil.h"
#include "json/read.h"
#include "json/write.h"
#include "platform/hash.h"

namespace tav::docker {

inline constexpr std::string_view kOCIIndex = "application/vnd.oci.image.index.v1+json";
inline constexpr std::string_view kDockerList = "application/vnd.docker.distribution.manifest.list.v2+json";
inline constexpr std::string_view kOCIManifest = "application/vnd.oci.image.manifest.v1+json";
inline constexpr std::string_view kDockerManifest = "application/vnd.docker.distribution.manifest.v2+json";

// The four handled media types: the two index types, then the two image types.
const std::vector<std::string>& manifestMediaTypes();

struct platformInfo {
  std::string Architecture;
  std::string OS;
  std::string Variant;
};

// The annotations that give an image its name in a layout's index.json,
// the only ones tav reads.
inline constexpr std::string_view kImageNameAnnotation = "io.containerd.image.name";
inline constexpr std::string_view kRefNameAnnotation = "org.opencontainers.image.ref.name";

struct descriptor {
  std::string MediaType;
  platform::Digest Digest;
  int64_t Size = 0;
  std::optional<platformInfo> Platform;
  // Read from JSON, only the two name annotations above are kept: a
  // descriptor of a million annotations costs no more than one of none.
  std::map<std::string, std::string> Annotations;
};

// The members of a manifest or index that decide what it is; its lists of
// layers or manifests are read after that, one descriptor at a time.
struct document {
  int64_t SchemaVersion = 0;
  std::string MediaType;
  std::optional<descriptor> Config;
};

enum class manifestKind { kImage = 0, kIndex = 1 };

struct parsedManifest {
  manifestKind Kind = manifestKind::kImage;
  std::string MediaType;
  descriptor Config;                 // images only
  std::vector<descriptor> Layers;    // images only
  std::vector<descriptor> Children;  // indexes only, never empty
};

// Reads a descriptor leniently from a JSON value (of its annotations, the
// names only).
descriptor readDescriptor(const json::Value& v);
// Writes one as JSON, members in their fixed order.
std::string writeDescriptor(const descriptor& d, bool indent = false, int level = 0);
void writeDescriptor(json::Writer& w, const descriptor& d);

base::Result<parsedManifest> parseManifest(std::string_view body, std::string_view given_media_type);
base::Error checkDescriptor(const descriptor& d);

// The operating system, architecture and variant an image is built for.
struct imagePlatform {
  std::string OS, Arch, Variant;

  imagePlatform normalized() const;
  // "os/arch[/variant]" of the normalised form; arm64 with v8 leaves out its variant.
  std::string String() const;
  bool equal(const imagePlatform& other) const;
};

// A usage error unless text is os/arch[/variant].
base::Result<imagePlatform> parsePlatform(std::string_view text);
// The descriptor's platform, normalised, when it has a known one.
std::optional<imagePlatform> platformOf(const descriptor& d);
base::Result<descriptor> selectPlatform(const std::vector<descriptor>& entries, const imagePlatform& wanted);

// A message names at most this many of a long list (the images of an
// archive, the names of one image, the platforms of an index) and counts
// the rest.
inline constexpr std::size_t kListed = 10;

// The first kListed of n items, item(i) each, joined by sep, then sep and
// "and N more" when there are more: "a; b; ...; and 12 more".
std::string ListFirst(std::size_t n, std::string_view sep, const std::function<std::string(std::size_t)>& item);
std::string describePlatform(const descriptor& d);
// linux and the architecture tav was built for.
imagePlatform hostPlatform();

}  // namespace tav::docker
