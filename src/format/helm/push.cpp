// tav push helm: a multipart POST to /api/charts of a classic chart
// repository, or the chart as an OCI artifact with Helm's media types.
#include "api/segments.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "errs/errs.h"
#include "format/helm/helm.h"
#include "format/ociutil/upload.h"
#include "format/pushkit/options.h"
#include "format/pushkit/pushkit.h"
#include "format/transfer.h"
#include "platform/readat.h"

namespace tav::helm {

namespace {

// The test ignores case, so "chart.PROV" counts as a provenance file too.
bool isProv(const std::string& path) { return base::ToLower(path).ends_with(".prov"); }

// The existence check comes first, so a blob that is already stored, such as an unchanged config
// or the same archive pushed again, is not uploaded a second time. Any other outcome is the
// upload's own error.
base::Error pushBlob(const base::Context& ctx, ociutil::Client& client, const std::string& repo,
                     const platform::ReaderAt& data, int64_t size, const platform::Digest& digest) {
  auto exists = client.BlobExists(ctx, repo, digest);
  if (!exists.ok()) return exists.error();
  if (exists->Exists) return {};
  return client.PushBlob(ctx, repo, data, size, digest, {}).Err;
}

}  // namespace

base::Result<Mode> pickMode(const std::map<std::string, std::string>& options) {
  std::string mode = pushkit::StringOption(options, "mode");
  // An absent or empty mode option means classic.
  if (mode.empty() || mode == "classic") return Mode::kClassic;
  if (mode == "oci") return Mode::kOCI;
  return errs::Usagef("unknown --mode %q; use classic or oci", mode);
}

std::vector<format::PushOption> Format::PushOptions() const {
  return {{.Name = "mode",
           .Usage = "Repository kind: classic (HTTP chart repository, POST /api/charts) or oci (OCI registry, like "
                    "helm push oci://)",
           .Bool = false,
           .Default = "classic"}};
}

// The classic path streams the file between the multipart prefix and suffix in a single POST to
// api/charts. The OCI path is handled by pushOCI.
base::Result<format::PushResult> Format::Push(const base::Context& ctx, const format::PushRequest& req) const {
  auto mode = pickMode(req.Options);
  if (!mode.ok()) return mode.error();
  if (*mode == Mode::kOCI) return pushOCI(ctx, req);
  if (isProv(req.Path)) {
    return errs::Usagef("%q is a provenance file: the classic chart repository takes the chart archive only (a .tgz)",
                        req.Path);
  }
  // The form field is "chart", with the file's base name, so the repository sees a plain upload of
  // that archive.
  auto fr = pushkit::NewFormFrame(
      {}, {.Field = "chart", .FileName = base::BaseName(req.Path), .ContentType = "application/gzip"});
  if (!fr.ok()) return fr.error();
  auto route = api::JoinPath({"api", "charts"});
  if (!route.ok()) return route.error();
  auto sent = pushkit::Send(ctx, {.Target = req.Target,
                                  .Method = "POST",
                                  .Path = *route,
                                  .File = req.Path,
                                  .Headers = {{"Content-Type", fr->ContentType}},
                                  .Prefix = fr->Prefix,
                                  .Suffix = fr->Suffix});
  if (!sent.ok()) return sent.error();
  // The chart is identified only after the upload succeeds. This step has no error result, so the
  // push is reported even if the name or version cannot be read.
  chartID id = chartIdentity(ctx, req.Path);
  format::PushResult result;
  result.Artifacts.push_back({id.Name, id.Version, req.Path});
  return result;
}

// Chart.yaml is read and checked before the registry is contacted. Both blobs, the config and the
// archive, are uploaded before the manifest because the manifest refers to them by digest. The
// manifest is then stored under the tag made from the version.
base::Result<format::PushResult> Format::pushOCI(const base::Context& ctx, const format::PushRequest& req) const {
  if (isProv(req.Path)) {
    return errs::Usagef(
        "%q is a provenance file: push the chart archive (a .tgz); tav does not push provenance to an OCI registry",
        req.Path);
  }
  auto meta = readChartMeta(ctx, req.Path);
  if (!meta.ok()) return meta.error();
  auto oci = openChartRepository(
      req.Target.RepoURL, req.Target.HTTP,
      {.Credential = req.Target.Credential, .Register = req.Target.Register, .ChunkSize = ChunkSize});
  if (!oci.ok()) return oci.error();
  std::string repo = oci->Name(meta->Name);
  // The repository name is made from the chart name in Chart.yaml, not from the file name, and it
  // must pass the OCI name check.
  if (base::Error err = ociutil::CheckName(repo)) return err;
  auto file = platform::OpenRegularAt(req.Path);
  if (!file.ok()) return file.error();
  // The same size is used to hash the archive, to upload it and to describe it in the manifest.
  int64_t size = (*file)->Size();
  auto chart_digest = ociutil::DigestOfReaderAt(ctx, **file, size);
  if (!chart_digest.ok()) return base::Errorf("hashing %s: %w", req.Path, chart_digest.error());
  platform::Digest config_digest = ociutil::DigestOfBytes(meta->Config);
  platform::BytesAt config(meta->Config);
  if (base::Error err = pushBlob(ctx, *oci->Client, repo, config, config.Size(), config_digest)) {
    return base::Errorf("uploading the chart config: %w", err);
  }
  if (base::Error err = pushBlob(ctx, *oci->Client, repo, **file, size, *chart_digest)) {
    return base::Errorf("uploading the chart archive: %w", err);
  }
  std::string manifest = manifestJSON(config_digest, config.Size(), *chart_digest, size, meta->annotations());
  // A version such as "1.2.3+meta" is stored under the tag "1.2.3_meta". The pushed artifact is
  // still reported with the version from Chart.yaml.
  std::string tag = tagOf(meta->Version);
  auto put = oci->Client->PutManifest(ctx, repo, tag, std::string(kManifestType), manifest);
  if (!put.ok()) return base::Errorf("storing the chart manifest %s:%s: %w", repo, tag, put.error());
  format::PushResult result;
  result.Artifacts.push_back({meta->Name, meta->Version, req.Path});
  return result;
}

}  // namespace tav::helm
