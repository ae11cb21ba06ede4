// tav push docker: one image of an archive or layout into the repository's
// registry, with no Docker daemon. Everything that can be checked locally
// (the archive, the image and tag, the platform, every manifest and blob of
// the plan) is checked before the first request; then every blob goes up
// once (not at all when the registry has it), then the manifests, and an
// index last, by tag.
#include <set>

#include "base/format.h"
#include "errs/errs.h"
#include "format/docker/docker.h"
#include "format/docker/imagearchive.h"
#include "format/docker/manifest.h"
#include "format/docker/push.h"
#include "format/ociutil/upload.h"
#include "format/pushkit/options.h"
#include "format/transfer.h"
#include "platform/hash.h"

namespace tav::docker {
namespace {

// The chosen image's blob digests, checked against the archive.
base::Result<pushImage> imageOf(imageArchive& a, const descriptor& desc, const parsedManifest& m, std::string body) {
  // The config comes first in blobs, then the layers in manifest order; sendPlan uploads them in
  // this order before the manifest.
  pushImage img{desc, std::move(body), m.MediaType, {}};
  img.blobs.push_back(m.Config);
  img.blobs.insert(img.blobs.end(), m.Layers.begin(), m.Layers.end());
  for (const auto& b : img.blobs) {
    // lookup gives an error, an empty optional when the digest is absent, or the stored blob with
    // its size.
    auto found = a.lookup(b.Digest);
    if (!found.ok()) return found.error();
    if (!found->has_value()) {
      return base::Errorf("the manifest %s references %s, which is not in the archive", desc.Digest, b.Digest);
    }
    // A size that differs from the manifest's descriptor is treated as a corrupt archive before
    // any upload.
    if ((*found)->size != b.Size) {
      return base::Errorf("the archive is corrupt: %s is %d bytes but %s says %d", b.Digest, (*found)->size,
                          desc.Digest, b.Size);
    }
  }
  return img;
}

// Reads a child manifest of an index from the archive and checks its blobs; a child that is itself
// an index is refused.
base::Result<pushImage> loadChild(imageArchive& a, const descriptor& d) {
  auto body = a.document(d);
  if (!body.ok()) return body.error();
  if (!body->has_value()) return base::Errorf("the manifest %s is not in the archive", d.Digest);
  auto parsed = parseManifest(**body, d.MediaType);
  if (!parsed.ok()) return base::Errorf("manifest %s: %w", d.Digest, parsed.error());
  if (parsed->Kind == manifestKind::kIndex) {
    return base::Errorf("manifest %s is an index inside an index, which tav does not push", d.Digest);
  }
  return imageOf(a, d, *parsed, std::move(**body));
}

// done is shared across the whole plan, so a blob used by several images is checked and uploaded
// once. Blobs the registry already has are only marked done. Others are hashed with the algorithm
// their digest names before upload, so a mismatch stops without sending any bytes.
base::Error pushBlob(const base::Context& ctx, ociutil::Client& client, const std::string& repo, imageArchive& a,
                     const platform::Digest& digest, std::set<platform::Digest>& done) {
  if (done.count(digest) != 0) return {};
  auto found = a.lookup(digest);
  if (!found.ok()) return found.error();
  if (!found->has_value()) return base::Errorf("the blob %s is not in the archive", digest);
  const blobRef blob = **found;
  auto exists = client.BlobExists(ctx, repo, digest);
  if (!exists.ok()) return base::Errorf("checking the blob %s: %w", digest, exists.error());
  if (exists->Exists) {
    done.insert(digest);
    return {};
  }
  auto sum = platform::HashAt(ctx, *blob.ra, blob.size, ociutil::HashAlgorithmOf(digest));
  if (!sum.ok()) return base::Errorf("reading the blob %s: %w", digest, sum.error());
  if (*sum != digest) {
    return base::Errorf("the archive is corrupt: the blob stored as %s has the digest %s; nothing of it was uploaded",
                        digest, *sum);
  }
  auto pushed = client.PushBlob(ctx, repo, *blob.ra, blob.size, digest, ociutil::PushOptions{});
  if (pushed.Err) {
    if (base::Is(pushed.Err, ociutil::ErrEmptyBlob)) {
      return base::Errorf("the blob %s is empty, and this registry cannot store an empty blob", digest);
    }
    return base::Errorf("uploading the blob %s: %w", digest, pushed.Err);
  }
  done.insert(digest);
  return {};
}

}  // namespace

// The three push options and their help texts: image, tag and platform.
std::vector<format::PushOption> Format::PushOptions() const {
  return {
      {.Name = "image",
       .Usage = "Image name inside the repository, several segments allowed (team/app); default: the name the archive "
                "carries"},
      {.Name = "tag",
       .Usage = "Tag to push; default: the tag the archive carries. With an archive of several images it picks one of "
                "them"},
      {.Name = "platform",
       .Usage = "Push only this platform (os/arch[/variant]) of a multi-platform archive, as a single-platform image"},
  };
}

// Fills in what the options leave empty from the chosen entry's names. The first name with an
// image sets the image. A tag is taken only from a name with no image or with the chosen image.
// For example, with --image other/x and names "team/app:1.0" and "other/x:2.0", the tag becomes
// "2.0".
base::Result<std::pair<std::string, std::string>> imageAndTag(const std::string& image_opt, const std::string& tag_opt,
                                                              const archiveRef& chosen) {
  std::string image = image_opt, tag = tag_opt;
  for (const auto& n : chosen.names) {
    auto [img, t] = splitName(n);
    if (image.empty() && !img.empty()) image = img;
    if (tag.empty() && !t.empty() && (img.empty() || img == image)) tag = t;
  }
  if (image.empty())
    return errs::Usagef("the archive does not name the image: pass --image <name> (for example --image team/app)");
  if (tag.empty()) return errs::Usagef("the archive does not carry a tag: pass --tag <tag>");
  if (base::Error err = checkImage(image)) return err;
  // A tag containing ':' is refused even when CheckReference accepts it.
  if (ociutil::CheckReference(tag) || tag.find(':') != std::string::npos) {
    return errs::Usagef("invalid tag %q: a tag is letters, digits, '_', '.' and '-' (at most 128 characters)", tag);
  }
  return std::make_pair(image, tag);
}

// Three shapes are handled. A single image becomes one image with no index. An index with
// --platform becomes the selected child alone, and the index is dropped. An index without
// --platform needs every child in the archive and pushes the index as well.
base::Result<pushPlan> planPush(imageArchive& a, const parsedManifest& m, const std::string& body,
                                const std::optional<imagePlatform>& wanted) {
  descriptor top;
  top.MediaType = m.MediaType;
  // The top descriptor's digest and size come from the manifest bytes themselves.
  top.Digest = ociutil::DigestOfBytes(body);
  top.Size = static_cast<int64_t>(body.size());
  pushPlan plan;
  if (m.Kind == manifestKind::kImage) {
    auto img = imageOf(a, top, m, body);
    if (!img.ok()) return img.error();
    plan.images.push_back(std::move(*img));
    return plan;
  }
  if (wanted) {
    auto entry = selectPlatform(m.Children, *wanted);
    if (!entry.ok()) return entry.error();
    auto img = loadChild(a, *entry);
    if (!img.ok()) return img.error();
    plan.images.push_back(std::move(*img));
    return plan;
  }
  // All absent children are gathered first, so one error names every missing platform before any
  // child is loaded.
  std::vector<std::string> missing;
  for (const auto& child : m.Children) {
    auto found = a.lookup(child.Digest);
    if (!found.ok()) return found.error();
    if (!found->has_value()) missing.push_back(describePlatform(child));
  }
  if (!missing.empty()) {
    return base::Errorf(
        "the image index lists manifests that the archive does not hold (%s). The registry accepts an index only "
        "when every manifest in it is stored; push a single platform with --platform, or export an archive that "
        "holds all of them",
        ListFirst(missing.size(), ", ", [&](std::size_t i) { return missing[i]; }));
  }
  for (const auto& child : m.Children) {
    auto img = loadChild(a, child);
    if (!img.ok()) return img.error();
    plan.images.push_back(std::move(*img));
  }
  // The index is stored with no blobs of its own; sendPlan pushes it last.
  plan.index = pushImage{top, body, m.MediaType, {}};
  return plan;
}

// For each image, its blobs go before its manifest. Under an index, the child manifests are put by
// their digest and only the index receives the tag; otherwise the single manifest is put under the
// tag.
base::Error sendPlan(const base::Context& ctx, const pushPlan& plan, ociutil::Client& client, const std::string& repo,
                     const std::string& tag, imageArchive& a) {
  std::set<platform::Digest> done;
  for (const auto& img : plan.images) {
    for (const auto& b : img.blobs) {
      if (base::Error err = pushBlob(ctx, client, repo, a, b.Digest, done)) return err;
    }
    const std::string& ref = plan.index ? img.desc.Digest.String() : tag;
    auto put = client.PutManifest(ctx, repo, ref, img.mt, img.body);
    if (!put.ok()) return base::Errorf("pushing the manifest %s: %w", img.desc.Digest, put.error());
  }
  if (plan.index) {
    auto put = client.PutManifest(ctx, repo, tag, plan.index->mt, plan.index->body);
    if (!put.ok()) return base::Errorf("pushing the image index: %w", put.error());
  }
  return {};
}

// Every local step (opening the archive, choosing the entry, naming the image and tag, parsing the
// platform, reading the manifest and planning) runs before OpenRepository, so a local error sends
// no request.
base::Result<format::PushResult> Format::Push(const base::Context& ctx, const format::PushRequest& req) const {
  auto opened = openArchive(ctx, req.Path);
  if (!opened.ok()) return opened.error();
  imageArchive& a = **opened;
  const std::string tag_given = pushkit::StringOption(req.Options, "tag");
  // The tag option also chooses among several images in the archive, and the same value is then
  // passed to imageAndTag.
  auto chosen = a.choose(tag_given);
  if (!chosen.ok()) return chosen.error();
  const archiveRef& ref = **chosen;
  auto names = imageAndTag(pushkit::StringOption(req.Options, "image"), tag_given, ref);
  if (!names.ok()) return names.error();
  const auto& [image, tag] = *names;
  std::optional<imagePlatform> wanted;
  if (std::string text = pushkit::StringOption(req.Options, "platform"); !text.empty()) {
    auto p = parsePlatform(text);
    if (!p.ok()) return p.error();
    wanted = *p;
  }
  auto body = a.document(*ref.desc);
  if (!body.ok()) return body.error();
  if (!body->has_value()) {
    return base::Errorf("%s names the manifest %s, which is not in it", req.Path, ref.desc->Digest);
  }
  auto parsed = parseManifest(**body, ref.desc->MediaType);
  if (!parsed.ok()) return base::Errorf("%s: %w", req.Path, parsed.error());
  auto plan = planPush(a, *parsed, **body, wanted);
  if (!plan.ok()) return base::Errorf("%s: %w", req.Path, plan.error());
  auto registry = ociutil::OpenRepository(
      req.Target.RepoURL, req.Target.HTTP,
      {.Credential = req.Target.Credential, .Register = req.Target.Register, .ChunkSize = ChunkSize});
  if (!registry.ok()) return registry.error();
  if (base::Error err = sendPlan(ctx, *plan, *registry->Client, registry->Name(image), tag, a)) return err;
  if (base::Error err = a.Close()) return err;
  format::PushResult out;
  out.Artifacts.push_back({.Name = image, .Version = tag, .Path = req.Path});
  return out;
}

}  // namespace tav::docker
