// The steps of the Docker push that the tests look at one by one.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "format/docker/imagearchive.h"
#include "format/docker/manifest.h"
#include "format/ociutil/ociutil.h"

namespace tav::docker {

// One manifest to send, with the blobs it needs (config first, then the
// layers in order).
struct pushImage {
  descriptor desc;
  std::string body;  // as the archive holds it
  std::string mt;    // the media type it is sent with
  std::vector<descriptor> blobs;
};

// What one push sends: the images in order, then the index, if any, by tag.
struct pushPlan {
  std::vector<pushImage> images;
  std::optional<pushImage> index;
};

// The image name and tag from --image, --tag and the chosen image's names.
// Usage errors.
base::Result<std::pair<std::string, std::string>> imageAndTag(const std::string& image_opt, const std::string& tag_opt,
                                                              const archiveRef& chosen);
// Every manifest and blob to send, each checked against the archive.
base::Result<pushPlan> planPush(imageArchive& a, const parsedManifest& m, const std::string& body,
                                const std::optional<imagePlatform>& wanted);
// Sends the plan: blobs once each (skipped when the registry has them),
// manifests, the index last.
base::Error sendPlan(const base::Context& ctx, const pushPlan& plan, ociutil::Client& client, const std::string& repo,
                     const std::string& tag, imageArchive& a);

}  // namespace tav::docker
