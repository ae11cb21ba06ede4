// tav download helm: a chart archive from a classic chart repository
// (index.yaml) or from an OCI registry, verified before it takes its name.
#include <optional>

#include "base/format.h"
#include "base/io.h"
#include "base/strings.h"
#include "download/checksum.h"
#include "download/fetcher.h"
#include "errs/errs.h"
#include "format/helm/helm.h"
#include "format/transfer.h"
#include "json/read.h"
#include "version/choice.h"
#include "version/helm.h"

namespace tav::helm {

namespace {

// Downloads one Helm chart archive and stores it as <chart>-<version>.tgz in the request's
// directory, either from a classic repository's index.yaml or from an OCI registry, as the mode
// option chooses. The classic path reads the index and picks an entry. It then resolves the
// entry's archive address against the repository and hands the fetcher the entry's SHA-256 digest,
// switching to a fetcher without credential when the address leaves the repository's path. The OCI
// path opens the registry repository and takes the given tag or the newest release tag. It checks
// the manifest and the config blob, then streams the chart layer through the fetcher with the
// layer digest as its checksum. Errors from registry calls pass through ociHint, which appends the
// fetcher's no-credential hint to a 401 answer only when no credential is set and a hint exists.
base::Error ociHint(const base::Error& err, const download::Fetcher& f) {
  if (ociutil::StatusOf(err) == 401 && f.Credential.IsZero() && !f.NoCredentialHint.empty()) {
    return base::Errorf("%w. %s", err, f.NoCredentialHint);
  }
  return err;
}

// The name is joined into the archive file name and into repository addresses, so an empty name or
// one with either kind of slash is refused as a usage error; where only names the place the user
// should look in the message.
base::Error checkChartName(const std::string& name, std::string_view where) {
  if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos) {
    return errs::Usagef("%q is not a chart name; give the chart name as it is in %s", name, where);
  }
  return {};
}

}  // namespace

// The help text describes both modes step by step; when Download or downloadOCI changes what it
// picks or verifies, this text has to follow.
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

// The only option is mode, with classic as its shown default; Secret is false because its value is
// a repository kind, not a credential.
std::vector<format::DownloadOption> Format::DownloadOptions() const {
  return {{.Name = "mode",
           .Usage = "Repository kind: classic (HTTP chart repository with index.yaml) or oci (OCI registry, like helm "
                    "pull oci://)",
           .Default = "classic",
           .Secret = false}};
}

// OCI mode branches off before any classic check, and downloadOCI repeats the name and fetcher
// checks with its own wording.
base::Result<format::DownloadResult> Format::Download(const base::Context& ctx,
                                                      const format::DownloadRequest& req) const {
  auto mode = pickMode(req.Options);
  if (!mode.ok()) return mode.error();
  if (*mode == Mode::kOCI) return downloadOCI(ctx, req);
  if (base::Error err = checkChartName(req.Name, "index.yaml")) return err;
  auto fetcher = req.Target.Fetcher;
  if (!fetcher) return base::Error::New("download has no fetcher (internal error)");
  const std::string& repo = fetcher->RepoURL;
  // The index is read whole into memory, bounded by kMaxIndexBytes.
  auto text = fetcher->Bytes(ctx, repo + "/index.yaml", kMaxIndexBytes, false);
  if (!text.ok()) return base::Errorf("reading index.yaml: %w", text.error());
  auto entries = readIndex(*text, req.Name);
  // readIndex has already copied out the chart's own entries, so replacing the text frees the
  // whole index before the archive download starts.
  text = std::string();  // the index is not needed any more
  if (!entries.ok()) return base::Errorf("index.yaml is not valid YAML: %w", entries.error());
  // With an empty version pickEntry takes the highest release; with one, it finds the listed
  // entry, ignoring a leading v on either side, as the tests show.
  auto entry = pickEntry(*entries, req.Name, req.Version);
  if (!entry.ok()) return entry.error();
  std::string file = req.Name + "-" + entry->Version + ".tgz";
  // A file name that download::FileName refuses is reported as a usage error carrying its message.
  auto dest = download::FileName(req.Dir, file);
  if (!dest.ok()) return errs::Usagef("%s", dest.error().Message());
  // chartURL falls back to charts/<chart>-<version>.tgz when the entry gives no URL, refuses
  // another host, scheme or port, and sets Inside only when the address stays under the
  // repository's path.
  auto address = chartURL(repo, req.Name, entry->Version, entry->URLs);
  if (!address.ok()) return address.error();
  std::vector<platform::Digest> sums;
  // The digest may come with or without the sha256: prefix; "sha256:ab12" and "ab12" give the same
  // checksum.
  std::string digest(base::TrimSpace(entry->Digest));
  if (digest.starts_with("sha256:")) digest.erase(0, 7);
  if (!digest.empty()) {
    auto sum = download::ParseHex("sha256", digest);
    // A digest that is present but is not usable SHA-256 hex ends the download instead of being
    // dropped.
    if (!sum.ok()) {
      return base::Errorf("index.yaml has an unusable digest for %s %s: %w", req.Name,
                          base::StripControl(entry->Version), sum.error());
    }
    sums.push_back(*sum);
  }
  download::FetchRequest fr{.URL = address->URL, .Dest = *dest, .Checksums = sums, .Overwrite = req.Overwrite};
  // got starts as an error so it always holds a value; each branch below replaces it.
  base::Result<download::Result> got = base::Error::New("not fetched");
  if (address->Inside) {
    got = fetcher->Fetch(ctx, fr);
  } else {
    // On the repository's host but outside its path: no credential goes there.
    download::Fetcher anonymous;
    // Only the transport, repository URL, attempt count and sleep are copied, so the anonymous
    // fetcher's Credential stays at its default.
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
  // The version recorded is the index entry's own spelling, the same one used in the file name.
  result.Files.push_back({req.Name, entry->Version, *got});
  return result;
}

// An empty Path means the URL names a registry with no repository under it, which leaves no place
// to put the chart name.
base::Result<ociutil::Repository> openChartRepository(const std::string& repo_url,
                                                      std::shared_ptr<httpx::Transport> http, ociutil::Options o) {
  auto oci = ociutil::OpenRepository(repo_url, std::move(http), std::move(o));
  if (!oci.ok()) return oci.error();
  if (oci->Path.empty()) return base::Error::New("the repository URL has no repository name (internal error)");
  return oci;
}

// Streams the tags, turns each into a version with versionOf and offers only those that parse as
// Helm versions, ranking releases above prereleases; the winner goes back to tag form through
// tagOf.
base::Result<std::string> newestTag(const base::Context& ctx, ociutil::Client& client, const std::string& repo,
                                    const std::string& chart) {
  version::Newest<std::string> newest(
      [](const std::string& a, const std::string& b) { return version::HelmNewer(a, b); });
  version::MessageList listed(version::Keep::kFirst);
  bool any = false;
  base::Error failure;
  // Returning false from the callback stops the listing at the first error, which is kept in
  // failure and reported after the loop.
  client.ListTags(ctx, repo)([&](std::string&& tag, const base::Error& err) {
    if (err) {
      failure = err;
      return false;
    }
    any = true;
    std::string v = versionOf(tag);
    version::HelmVersion parsed = version::ParseHelmVersion(v);
    if (parsed.Parsed) {
      newest.Offer(std::move(v), parsed.Prerelease.empty() ? version::Tier::kRelease : version::Tier::kPrerelease);
    }
    // Tags are recorded only while no version has parsed; the list is used only in the error
    // below, when none ever parsed.
    if (!newest.Best()) listed.Add(base::StripControl(tag));
    return true;
  });
  if (failure) return base::Errorf("listing the versions of %s: %w", chart, failure);
  // No tags at all gets its own message, since that usually means a wrong chart name.
  if (!any) {
    return base::Errorf(
        "the repository holds no version of chart %q; check the name (tav package list shows what it holds)", chart);
  }
  if (!newest.Best()) {
    return base::Errorf("the repository holds no version of chart %q that is a semantic version (tags: %s)", chart,
                        listed.String());
  }
  return tagOf(*newest.Best());
}

// Only a manifest whose config has the Helm config type is taken; among its layers only those of
// kChartType count, so provenance or other layers are skipped.
base::Result<chartLayer> chartLayers(std::string_view media_type, std::string_view body) {
  if (media_type == kIndexType) return base::Error::New("this is an image index, not a Helm chart");
  auto doc = json::Parse(body);
  if (!doc.ok()) return base::Errorf("the manifest is not valid JSON: %w", doc.error());
  if (doc->kind() != json::Kind::kObject) {
    return base::Errorf("the manifest is not valid JSON: %w", base::Error::New("the manifest is not an object"));
  }
  json::Object m(*doc);
  chartLayer out;
  // A missing or non-object config leaves ConfigMediaType empty, which fails the type check below.
  if (auto config = m.Find("config"); config && config->kind() == json::Kind::kObject) {
    json::Object c(*config);
    std::string digest;
    c.Get("mediaType", out.ConfigMediaType);
    c.Get("digest", digest);
    c.Get("size", out.ConfigSize);
    out.ConfigDigest = platform::Digest(digest);
  }
  if (out.ConfigMediaType != kConfigType) {
    return base::Errorf("this is not a Helm chart (config type %q, expected %q)",
                        base::StripControl(out.ConfigMediaType), kConfigType);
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
      out.Digest = platform::Digest(digest);
      out.Size = size;
    }
  }
  // Zero chart layers leave nothing to download, and two would leave the choice open, so exactly
  // one is required.
  if (count != 1) return base::Errorf("the manifest has %d chart layers, expected exactly one", count);
  // The size must be positive because downloadOCI checks the length the registry announces for the
  // chart blob against it.
  if (out.Size <= 0) return base::Error::New("the manifest gives the chart layer no size");
  return out;
}

// DigestAs hashes the bytes with the digest's own algorithm before comparing; the tests show a
// digest with an md5 prefix never matches.
bool digestMatches(const platform::Digest& digest, std::string_view bytes) {
  return ociutil::DigestAs(digest, bytes) == digest;
}

// The config blob is bounded by kMaxConfigBytes, read in full, and must match the manifest's size
// and digest and parse as JSON; nothing of it is kept.
base::Error readConfig(const base::Context& ctx, ociutil::Client& client, const std::string& repo,
                       const chartLayer& layer) {
  auto digest = ociutil::ParseDigest(layer.ConfigDigest.String());
  if (!digest.ok()) return digest.error();
  if (layer.ConfigSize < 0 || layer.ConfigSize > kMaxConfigBytes) {
    return base::Errorf("the config blob is %d bytes; tav reads at most %d", layer.ConfigSize, kMaxConfigBytes);
  }
  auto blob = client.GetBlob(ctx, repo, *digest);
  if (!blob.ok()) return blob.error();
  auto bytes = base::ReadAll(*blob->Body, static_cast<std::size_t>(kMaxConfigBytes));
  // The body is closed before the read result is examined, so it is closed on every path.
  blob->Body->Close();
  // A blob past the cap is longer than the manifest says, as a short one is.
  const bool too_large = !bytes.ok() && base::IsKind<base::TooLargeError>(bytes.error());
  if (!bytes.ok() && !too_large) return bytes.error();
  // A blob of 12 bytes where the manifest says 10, one cut off by the cap, or one with the wrong
  // hash all give the same digest error.
  if (too_large || static_cast<int64_t>(bytes->size()) != layer.ConfigSize || !digestMatches(*digest, *bytes)) {
    return base::Errorf("the config blob does not match its digest %s", digest->String());
  }
  if (json::Check(*bytes)) return base::Error::New("the config blob is not JSON");
  return {};
}

// Steps run in this order: name check, repository, tag, file name, refusal of an existing file,
// manifest, config, then chart blob; each registry error goes through ociHint.
base::Result<format::DownloadResult> Format::downloadOCI(const base::Context& ctx,
                                                         const format::DownloadRequest& req) const {
  if (base::Error err = checkChartName(req.Name, "the repository")) return err;
  auto fetcher = req.Target.Fetcher;
  if (!fetcher) return base::Error::New("download has no fetcher (internal error)");
  auto oci = openChartRepository(fetcher->RepoURL, fetcher->HTTP,
                                 {.Credential = fetcher->Credential, .Register = req.Target.Register});
  if (!oci.ok()) return oci.error();
  std::string repo = oci->Name(req.Name);
  std::string tag;
  // A given version becomes a tag through tagOf, so a version spelled either way addresses the
  // same tag.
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
  // Refusing an existing file before the manifest is read saves the registry round trips;
  // Overwrite lifts the refusal.
  if (base::Error err = download::RefuseExisting(*dest, req.Overwrite)) return err;
  auto manifest = oci->Client->GetManifest(ctx, repo, tag, {std::string(kManifestType)});
  if (!manifest.ok()) return ociHint(base::Errorf("reading %s:%s: %w", repo, tag, manifest.error()), *fetcher);
  auto layer = chartLayers(manifest->MediaType, manifest->Body);
  if (!layer.ok()) return base::Errorf("%s:%s: %w", repo, tag, layer.error());
  // Checking the config first makes an artifact that is not a Helm chart, or a damaged one, fail
  // before the chart layer is downloaded.
  if (base::Error err = readConfig(ctx, *oci->Client, repo, *layer)) {
    return ociHint(base::Errorf("reading the chart config of %s:%s: %w", repo, tag, err), *fetcher);
  }
  auto digest = ociutil::ParseDigest(layer->Digest.String());
  if (!digest.ok())
    return base::Errorf("%s:%s: the manifest has an unusable chart digest: %w", repo, tag, digest.error());
  const std::string& repo_url = fetcher->RepoURL;
  std::shared_ptr<ociutil::Client> client = oci->Client;
  const int64_t size = layer->Size;
  platform::Digest blob_digest = *digest;
  download::FetchRequest fr{.URL = repo_url + "/" + req.Name + "/blobs/" + digest->String(),
                            .Dest = *dest,
                            .Checksums = {*digest},
                            .Overwrite = req.Overwrite};
  // The lambda captures by value, and the shared_ptr keeps the client alive for every call the
  // fetcher makes; BlobAnswer compares the length the registry announces with the manifest size,
  // and a mismatch such as 7 sent for 5 stated is reported with both numbers.
  fr.Open = [client, repo, blob_digest, size](const base::Context& c) -> base::Result<httpx::Response> {
    auto blob = client->GetBlob(c, repo, blob_digest);
    if (!blob.ok()) return blob.error();
    auto answer = ociutil::BlobAnswer(std::move(*blob), size);
    if (auto wrong = answer.ok() ? nullptr : base::As<ociutil::BlobSizeError>(answer.error())) {
      return base::Errorf("the registry sends %d bytes for the chart blob, the manifest says %d", wrong->Announced,
                          wrong->Size);
    }
    return answer;
  };
  auto got = fetcher->Fetch(ctx, fr);
  if (!got.ok()) return ociHint(base::Errorf("downloading %s: %w", file, got.error()), *fetcher);
  format::DownloadResult result;
  // The version stored here comes from the tag, the same string used in the file name.
  result.Files.push_back({req.Name, version, *got});
  return result;
}

}  // namespace tav::helm
