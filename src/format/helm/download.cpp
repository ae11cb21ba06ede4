// tav download helm: a chart archive from a classic chart repository
// (index.yaml) or from an OCI registry, verified before it takes its name.
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "base/strings.h"
#include "download/checksum.h"
#include "download/fetcher.h"
#include "errs/errs.h"
#include "format/helm/helm.h"
#include "format/transfer.h"
#include "json/read.h"
#include "version/helm.h"

namespace tav::helm {

namespace {

// The chart blob's body, refused once it runs past the manifest's size.
class cappedBody : public httpx::ResponseBody {
 public:
  cappedBody(std::unique_ptr<httpx::ResponseBody> body, int64_t size) : body_(std::move(body)), size_(size) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    auto got = body_->Read(buf, n);
    if (!got.ok()) return got;
    read_ += static_cast<int64_t>(*got);
    if (read_ > size_) {
      return base::Errorf("the registry sends more than the %d bytes the manifest gives the chart blob", size_);
    }
    return got;
  }
  void Close() override { body_->Close(); }

 private:
  std::unique_ptr<httpx::ResponseBody> body_;
  int64_t size_;
  int64_t read_ = 0;
};

base::Error ociHint(const base::Error& err, const download::Fetcher& f) {
  if (ociutil::StatusOf(err) == 401 && f.Credential.IsZero() && !f.NoCredentialHint.empty()) {
    return base::Errorf("%w. %s", err, f.NoCredentialHint);
  }
  return err;
}

base::Error checkChartName(const std::string& name, std::string_view where) {
  if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos) {
    return errs::Usagef("%q is not a chart name; give the chart name as it is in %s", name, where);
  }
  return {};
}

}  // namespace

format::DownloadSpec Format::DownloadSpec() const {
  return {"<chart>",
          "Download a chart archive. --mode classic (the default) reads index.yaml of a\n"
          "CLASSIC chart repository, picks the version (--version, default the highest\n"
          "release that the index lists), downloads the URL the index gives for it\n"
          "(charts/<chart>-<version>.tgz) and verifies the archive against the digest of\n"
          "the index entry (SHA-256).\n"
          "--mode oci pulls the chart from the OCI registry like 'helm pull': the manifest\n"
          "of the tag (--version, default the highest release tag), the chart config and\n"
          "the chart layer, each verified against the digest the manifest names. The\n"
          "credential is the one 'tav helm setup --mode oci' makes Helm use (TAVRIN_TOKEN or\n"
          "a stored personal access token). The archive is stored as <chart>-<version>.tgz."};
}

std::vector<format::DownloadOption> Format::DownloadOptions() const {
  return {{.Name = "mode",
           .Usage = "Repository kind: classic (HTTP chart repository with index.yaml) or oci (OCI registry, like helm "
                    "pull oci://)",
           .Default = "classic",
           .Secret = false}};
}

base::Result<format::DownloadResult> Format::Download(const base::Context& ctx,
                                                      const format::DownloadRequest& req) const {
  auto mode = pickMode(req.Options);
  if (!mode.ok()) return mode.error();
  if (*mode == Mode::kOCI) return downloadOCI(ctx, req);
  if (base::Error err = checkChartName(req.Name, "index.yaml")) return err;
  auto fetcher = req.Target.Fetcher;
  if (!fetcher) return base::Error::New("download has no fetcher (internal error)");
  std::string repo = req.Target.RepoURL;
  while (!repo.empty() && repo.back() == '/') repo.pop_back();
  auto text = fetcher->Bytes(ctx, repo + "/index.yaml", kMaxIndexBytes, false);
  if (!text.ok()) return base::Errorf("reading index.yaml: %w", text.error());
  auto entries = readIndex(*text, req.Name);
  text = std::string();  // the index is not needed any more
  if (!entries.ok()) return base::Errorf("index.yaml is not valid YAML: %w", entries.error());
  auto entry = pickEntry(*entries, req.Name, req.Version);
  if (!entry.ok()) return entry.error();
  std::string file = req.Name + "-" + entry->Version + ".tgz";
  auto dest = download::FileName(req.Dir, file);
  if (!dest.ok()) return errs::Usagef("%s", dest.error().Message());
  auto address = chartURL(repo, req.Name, entry->Version, entry->URLs);
  if (!address.ok()) return address.error();
  std::vector<download::Checksum> sums;
  std::string digest(base::TrimSpace(entry->Digest));
  if (digest.starts_with("sha256:")) digest.erase(0, 7);
  if (!digest.empty()) {
    auto sum = download::ParseHex("sha256", digest);
    if (!sum.ok()) {
      return base::Errorf("index.yaml has an unusable digest for %s %s: %w", req.Name,
                          errs::StripControl(entry->Version), sum.error());
    }
    sums.push_back(*sum);
  }
  download::FetchRequest fr{.URL = address->URL, .Dest = *dest, .Checksums = sums, .Overwrite = req.Overwrite};
  base::Result<download::Result> got = base::Error::New("not fetched");
  if (address->Inside) {
    got = fetcher->Fetch(ctx, fr);
  } else {
    // On the repository's host but outside its path: no credential goes there.
    download::Fetcher anonymous;
    anonymous.HTTP = fetcher->HTTP;
    anonymous.RepoURL = fetcher->RepoURL;
    anonymous.Attempts = fetcher->Attempts;
    anonymous.Sleep = fetcher->Sleep;
    anonymous.NoCredentialHint =
        "index.yaml names an address outside the repository's path, and tav sends the credential only to addresses "
        "inside the repository";
    got = anonymous.Fetch(ctx, fr);
  }
  if (!got.ok()) return base::Errorf("downloading %s: %w", file, got.error());
  format::DownloadResult result;
  result.Files.push_back({req.Name, entry->Version, *got});
  return result;
}

base::Result<std::string> newestTag(const base::Context& ctx, ociutil::Client& client, const std::string& repo,
                                    const std::string& chart) {
  auto tags = client.ListTags(ctx, repo);
  if (!tags.ok()) return base::Errorf("listing the versions of %s: %w", chart, tags.error());
  if (tags->empty()) {
    return base::Errorf(
        "the repository holds no version of chart %q; check the name (tav package list shows what it holds)", chart);
  }
  std::vector<std::string> candidates;
  for (const std::string& t : *tags) {
    std::string v = versionOf(t);
    if (version::ParseHelmVersion(v).Parsed) candidates.push_back(v);
  }
  if (candidates.empty()) {
    std::string all;
    for (std::size_t i = 0; i < tags->size(); ++i) all += (i ? ", " : "") + errs::StripControl((*tags)[i]);
    return base::Errorf("the repository holds no version of chart %q that is a semantic version (tags: %s)", chart,
                        all);
  }
  return tagOf(candidates[newestOf(candidates)]);
}

base::Result<chartLayer> chartLayers(std::string_view media_type, std::string_view body) {
  if (media_type == kIndexType) return base::Error::New("this is an image index, not a Helm chart");
  auto doc = json::Parse(body);
  if (!doc.ok()) return base::Errorf("the manifest is not valid JSON: %w", doc.error());
  if (doc->kind() != json::Kind::kObject) {
    return base::Errorf("the manifest is not valid JSON: %w", base::Error::New("the manifest is not an object"));
  }
  json::Object m(*doc);
  chartLayer out;
  if (auto config = m.Find("config"); config && config->kind() == json::Kind::kObject) {
    json::Object c(*config);
    std::string digest;
    c.Get("mediaType", out.ConfigMediaType);
    c.Get("digest", digest);
    c.Get("size", out.ConfigSize);
    out.ConfigDigest = ociutil::Digest(digest);
  }
  if (out.ConfigMediaType != kConfigType) {
    return base::Errorf("this is not a Helm chart (config type %q, expected %q)",
                        errs::StripControl(out.ConfigMediaType), kConfigType);
  }
  int count = 0;
  if (auto layers = m.Find("layers"); layers && layers->kind() == json::Kind::kArray) {
    for (const json::Value& l : layers->Elements()) {
      if (l.kind() != json::Kind::kObject) continue;
      json::Object lo(l);
      std::string type, digest;
      int64_t size = 0;
      lo.Get("mediaType", type);
      if (type != kChartType) continue;
      lo.Get("digest", digest);
      lo.Get("size", size);
      ++count;
      out.MediaType = type;
      out.Digest = ociutil::Digest(digest);
      out.Size = size;
    }
  }
  if (count != 1) return base::Errorf("the manifest has %d chart layers, expected exactly one", count);
  if (out.Size <= 0) return base::Error::New("the manifest gives the chart layer no size");
  return out;
}

bool digestMatches(const ociutil::Digest& digest, std::string_view bytes) {
  std::string alg = digest.Algorithm();
  if (alg != "sha256" && alg != "sha512") return false;
  return ociutil::DigestAs(digest, bytes) == digest;
}

base::Error readConfig(const base::Context& ctx, ociutil::Client& client, const std::string& repo,
                       const chartLayer& layer) {
  auto digest = ociutil::ParseDigest(layer.ConfigDigest.String());
  if (!digest.ok()) return digest.error();
  if (layer.ConfigSize < 0 || layer.ConfigSize > kMaxConfigBytes) {
    return base::Errorf("the config blob is %d bytes; tav reads at most %d", layer.ConfigSize, kMaxConfigBytes);
  }
  auto blob = client.GetBlob(ctx, repo, *digest);
  if (!blob.ok()) return blob.error();
  auto close = [&] { blob->Body->Close(); };
  auto bytes = httpx::ReadUpTo(*blob->Body, static_cast<std::size_t>(kMaxConfigBytes + 1));
  close();
  if (!bytes.ok()) return bytes.error();
  if (static_cast<int64_t>(bytes->size()) != layer.ConfigSize || !digestMatches(*digest, *bytes)) {
    return base::Errorf("the config blob does not match its digest %s", digest->String());
  }
  if (json::Check(*bytes)) return base::Error::New("the config blob is not JSON");
  return {};
}

base::Result<format::DownloadResult> Format::downloadOCI(const base::Context& ctx,
                                                         const format::DownloadRequest& req) const {
  if (base::Error err = checkChartName(req.Name, "the repository")) return err;
  auto fetcher = req.Target.Fetcher;
  if (!fetcher) return base::Error::New("download has no fetcher (internal error)");
  auto oci = ociClient(req.Target.RepoURL, fetcher->HTTP, fetcher->Credential.User, fetcher->Credential.Secret,
                       req.Target.Register, ChunkSize);
  if (!oci.ok()) return oci.error();
  std::string repo = oci->Path + "/" + req.Name;
  std::string tag;
  if (!req.Version.empty()) {
    tag = tagOf(req.Version);
  } else {
    auto newest = newestTag(ctx, *oci->Client, repo, req.Name);
    if (!newest.ok()) return ociHint(newest.error(), *fetcher);
    tag = *newest;
  }
  std::string version = versionOf(tag);
  std::string file = req.Name + "-" + version + ".tgz";
  auto dest = download::FileName(req.Dir, file);
  if (!dest.ok()) return errs::Usagef("%s", dest.error().Message());
  std::error_code ec;
  if (!req.Overwrite && std::filesystem::exists(std::filesystem::symlink_status(*dest, ec))) {
    return errs::Usagef("%s already exists; pass --force to replace it", *dest);
  }
  auto manifest = oci->Client->GetManifest(ctx, repo, tag, {std::string(kManifestType)});
  if (!manifest.ok()) return ociHint(base::Errorf("reading %s:%s: %w", repo, tag, manifest.error()), *fetcher);
  auto layer = chartLayers(manifest->MediaType, manifest->Body);
  if (!layer.ok()) return base::Errorf("%s:%s: %w", repo, tag, layer.error());
  if (base::Error err = readConfig(ctx, *oci->Client, repo, *layer)) {
    return ociHint(base::Errorf("reading the chart config of %s:%s: %w", repo, tag, err), *fetcher);
  }
  auto digest = ociutil::ParseDigest(layer->Digest.String());
  if (!digest.ok())
    return base::Errorf("%s:%s: the manifest has an unusable chart digest: %w", repo, tag, digest.error());
  auto sum = download::ParseHex(digest->Algorithm(), digest->Hex());
  if (!sum.ok()) return base::Errorf("%s:%s: %w", repo, tag, sum.error());
  std::string repo_url = req.Target.RepoURL;
  while (!repo_url.empty() && repo_url.back() == '/') repo_url.pop_back();
  std::shared_ptr<ociutil::Client> client = oci->Client;
  const int64_t size = layer->Size;
  ociutil::Digest blob_digest = *digest;
  download::FetchRequest fr{.URL = repo_url + "/" + req.Name + "/blobs/" + digest->String(),
                            .Dest = *dest,
                            .Checksums = {*sum},
                            .Overwrite = req.Overwrite};
  fr.Open = [client, repo, blob_digest, size](const base::Context& c) -> base::Result<httpx::Response> {
    auto blob = client->GetBlob(c, repo, blob_digest);
    if (!blob.ok()) return blob.error();
    if (blob->Size >= 0 && blob->Size != size) {
      blob->Body->Close();
      return base::Errorf("the registry sends %d bytes for the chart blob, the manifest says %d", blob->Size, size);
    }
    httpx::Response resp;
    resp.StatusCode = 200;
    resp.Status = "200 OK";
    resp.ContentLength = blob->Size;
    resp.Body = std::make_unique<cappedBody>(std::move(blob->Body), size);
    return resp;
  };
  auto got = fetcher->Fetch(ctx, fr);
  if (!got.ok()) return ociHint(base::Errorf("downloading %s: %w", file, got.error()), *fetcher);
  format::DownloadResult result;
  result.Files.push_back({req.Name, version, *got});
  return result;
}

}  // namespace tav::helm
