// tav download helm: a chart archive from a classic chart repository
// (index.yaml) or from an OCI registry, verified before it takes its name.
#include <filesystem>
#include <system_error>

#include "api/segments.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "download/checksum.h"
#include "download/fetcher.h"
#include "errs/errs.h"
#include "format/helm/helm.h"
#include "format/helm/yamlevents.h"
#include "httpx/errors.h"
#include "httpx/redact.h"
#include "json/read.h"
#include "platform/hash.h"

namespace tav::helm {

namespace {

std::string trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

base::Error notMapping(std::string_view what) { return base::Errorf("yaml: %s is not a mapping", what); }

// Reads the value that begins with ev and drops it.
base::Error skipValue(yamlEvents& events, const yamlEvent& ev) {
  if (ev.kind != yamlEvent::kMapStart && ev.kind != yamlEvent::kSeqStart) return {};
  std::size_t depth = 1;
  while (depth > 0) {
    auto next = events.Next();
    if (!next.ok()) return next.error();
    if (next->kind == yamlEvent::kEnd) return base::Error::New("yaml: unexpected end of the document");
    if (next->kind == yamlEvent::kMapStart || next->kind == yamlEvent::kSeqStart) ++depth;
    if (next->kind == yamlEvent::kMapEnd || next->kind == yamlEvent::kSeqEnd) --depth;
  }
  return {};
}

base::Result<yamlEvent> next(yamlEvents& events) {
  auto ev = events.Next();
  if (!ev.ok()) return ev.error();
  if (ev->kind == yamlEvent::kEnd || ev->kind == yamlEvent::kDocEnd || ev->kind == yamlEvent::kDocStart) {
    return base::Error::New("yaml: unexpected end of the document");
  }
  return ev;
}

// A scalar as text; null gives "".
base::Result<std::string> scalarText(const yamlEvent& ev, std::string_view what) {
  if (ev.kind != yamlEvent::kScalar) return base::Errorf("yaml: %s is not a text", what);
  if (ev.type == yamlType::kNull) return std::string();
  return ev.value;
}

base::Result<indexEntry> readEntry(yamlEvents& events, const yamlEvent& first) {
  indexEntry entry;
  if (first.kind == yamlEvent::kScalar && first.type == yamlType::kNull) return entry;
  if (first.kind != yamlEvent::kMapStart) return notMapping("an entry of the chart");
  for (;;) {
    auto key = next(events);
    if (!key.ok()) return key.error();
    if (key->kind == yamlEvent::kMapEnd) return entry;
    auto value = next(events);
    if (!value.ok()) return value.error();
    if (key->kind == yamlEvent::kScalar && (key->value == "version" || key->value == "digest")) {
      auto text = scalarText(*value, key->value);
      if (!text.ok()) return text.error();
      (key->value == "version" ? entry.Version : entry.Digest) = std::move(*text);
    } else if (key->kind == yamlEvent::kScalar && key->value == "urls") {
      entry.URLs.clear();
      if (value->kind == yamlEvent::kScalar && value->type == yamlType::kNull) continue;
      if (value->kind != yamlEvent::kSeqStart) return base::Error::New("yaml: urls is not a list");
      for (;;) {
        auto item = next(events);
        if (!item.ok()) return item.error();
        if (item->kind == yamlEvent::kSeqEnd) break;
        auto text = scalarText(*item, "an item of urls");
        if (!text.ok()) return text.error();
        entry.URLs.push_back(std::move(*text));
      }
    } else {
      if (base::Error err = skipValue(events, *key)) return err;
      if (base::Error err = skipValue(events, *value)) return err;
    }
  }
}

bool dotSegment(std::string_view path) {
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "." || seg == "..") return true;
    i = j + 1;
  }
  return false;
}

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
  if (ociutil::StatusOf(err) == 401 && f.Credentials.IsZero() && !f.NoCredentialHint.empty()) {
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

base::Result<std::vector<indexEntry>> readIndex(std::string_view text, const std::string& chart) {
  yamlEvents events(text);
  std::vector<indexEntry> found;
  // The first document only.
  auto ev = events.Next();
  if (!ev.ok()) return ev.error();
  if (ev->kind == yamlEvent::kEnd) return found;
  auto top = next(events);
  if (!top.ok()) return top.error();
  if (top->kind == yamlEvent::kScalar && top->type == yamlType::kNull) return found;
  if (top->kind != yamlEvent::kMapStart) return notMapping("the document");
  for (;;) {
    auto key = next(events);
    if (!key.ok()) return key.error();
    if (key->kind == yamlEvent::kMapEnd) break;
    auto value = next(events);
    if (!value.ok()) return value.error();
    if (key->kind != yamlEvent::kScalar || key->value != "entries") {
      if (base::Error err = skipValue(events, *key)) return err;
      if (base::Error err = skipValue(events, *value)) return err;
      continue;
    }
    if (value->kind == yamlEvent::kScalar && value->type == yamlType::kNull) continue;
    if (value->kind != yamlEvent::kMapStart) return notMapping("entries");
    for (;;) {
      auto name = next(events);
      if (!name.ok()) return name.error();
      if (name->kind == yamlEvent::kMapEnd) break;
      auto list = next(events);
      if (!list.ok()) return list.error();
      if (name->kind != yamlEvent::kScalar || name->value != chart) {
        if (base::Error err = skipValue(events, *name)) return err;
        if (base::Error err = skipValue(events, *list)) return err;
        continue;
      }
      found.clear();
      if (list->kind == yamlEvent::kScalar && list->type == yamlType::kNull) continue;
      if (list->kind != yamlEvent::kSeqStart) return base::Errorf("yaml: the entries of %q are not a list", chart);
      for (;;) {
        auto item = next(events);
        if (!item.ok()) return item.error();
        if (item->kind == yamlEvent::kSeqEnd) break;
        auto entry = readEntry(events, *item);
        if (!entry.ok()) return entry.error();
        found.push_back(std::move(*entry));
      }
    }
  }
  return found;
}

semver parseSemver(std::string_view text) {
  semver v;
  if (text.starts_with("v")) text.remove_prefix(1);
  if (std::size_t plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  std::string_view core = text, pre;
  if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    pre = text.substr(dash + 1);
  }
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= core.size()) {
    std::size_t j = core.find('.', i);
    if (j == std::string_view::npos) j = core.size();
    parts.push_back(core.substr(i, j - i));
    i = j + 1;
  }
  if (parts.size() > 3) return v;
  int64_t* nums[] = {&v.Major, &v.Minor, &v.Patch};
  for (std::size_t k = 0; k < parts.size(); ++k) {
    std::string_view p = parts[k];
    if (p.empty()) return v;
    int64_t n = 0;
    for (char c : p) {
      if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) {
        return v;
      }
      n = n * 10 + (c - '0');
    }
    *nums[k] = n;
  }
  v.Prerelease = std::string(pre);
  v.Parsed = true;
  return v;
}

bool newer(std::string_view a, std::string_view b) {
  semver x = parseSemver(a), y = parseSemver(b);
  if (x.Parsed != y.Parsed) return x.Parsed;
  if (x.Major != y.Major) return x.Major > y.Major;
  if (x.Minor != y.Minor) return x.Minor > y.Minor;
  if (x.Patch != y.Patch) return x.Patch > y.Patch;
  if (x.Prerelease.empty() != y.Prerelease.empty()) return x.Prerelease.empty();
  return x.Prerelease > y.Prerelease;
}

std::size_t newestOf(const std::vector<std::string>& versions) {
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < versions.size(); ++i) {
    semver v = parseSemver(versions[i]);
    if (v.Parsed && v.Prerelease.empty()) candidates.push_back(i);
  }
  if (candidates.empty()) {
    for (std::size_t i = 0; i < versions.size(); ++i) candidates.push_back(i);
  }
  std::size_t best = candidates.front();
  for (std::size_t i : candidates) {
    if (newer(versions[i], versions[best])) best = i;
  }
  return best;
}

std::string versionList(const std::vector<indexEntry>& entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i == 10) {
      out += ", ...";
      break;
    }
    out += (i ? ", " : "") + errs::StripControl(entries[i].Version);
  }
  if (entries.size() == 10) out += ", ...";
  return out;
}

base::Result<picked> pickEntry(const std::vector<indexEntry>& entries, const std::string& chart,
                               const std::string& version) {
  if (entries.empty()) {
    return base::Errorf(
        "index.yaml lists no chart %q; check the name and the repository (tav package list shows what it holds)",
        chart);
  }
  const indexEntry* chosen = nullptr;
  if (!version.empty()) {
    auto strip = [](std::string_view v) { return v.starts_with("v") ? v.substr(1) : v; };
    for (const indexEntry& e : entries) {
      if (e.Version == version || strip(e.Version) == strip(version)) {
        chosen = &e;
        break;
      }
    }
    if (!chosen) {
      return base::Errorf("index.yaml lists no version %q of chart %q (it lists %s)", version, chart,
                          versionList(entries));
    }
  } else {
    std::vector<std::string> versions;
    for (const indexEntry& e : entries) versions.push_back(e.Version);
    chosen = &entries[newestOf(versions)];
  }
  return picked{chosen->Version, chosen->URLs, chosen->Digest};
}

base::Result<chartAddress> chartURL(const std::string& repo_url, const std::string& chart, const std::string& version,
                                    const std::vector<std::string>& urls) {
  std::string addr = urls.empty() ? "" : trim(urls.front());
  if (addr.empty()) {
    std::string file = chart + "-" + version + ".tgz";
    if (base::Error err = api::CheckSegment(file)) return err;
    addr = "charts/" + base::url::PathEscape(file);
  }
  auto base_url = base::url::Parse(repo_url + "/");
  if (!base_url.ok()) return base::Errorf("the repository URL is not valid: %w", base_url.error());
  auto ref = base::url::Parse(addr);
  if (!ref.ok()) {
    return base::Errorf("index.yaml gives an unusable URL for %s %s: %s", errs::StripControl(chart),
                        errs::StripControl(version), errs::StripControl(httpx::RedactText(addr)));
  }
  base::url::URL resolved = base_url->ResolveReference(*ref);
  if (!httpx::SameOrigin(resolved, *base_url)) {
    return base::Errorf(
        "index.yaml points %s %s to %s, another host than the repository; tav downloads only from the repository "
        "host",
        errs::StripControl(chart), errs::StripControl(version), errs::StripControl(resolved.host));
  }
  resolved.fragment.clear();
  resolved.raw_fragment.clear();
  chartAddress out;
  out.URL = resolved.String();
  const std::string& base_path = base_url->path;
  std::string escaped = resolved.EscapedPath(), base_escaped = base_url->EscapedPath();
  out.Inside = resolved.path.starts_with(base_path) && escaped.starts_with(base_escaped) &&
               !dotSegment(resolved.path.substr(base_path.size()));
  return out;
}

format::DownloadSpec Helm::DownloadSpec() const {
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

std::vector<format::DownloadOption> Helm::DownloadOptions() const {
  return {{.Name = "mode",
           .Usage = "Repository kind: classic (HTTP chart repository with index.yaml) or oci (OCI registry, like helm "
                    "pull oci://)",
           .Default = "classic",
           .Secret = false}};
}

base::Result<format::DownloadResult> Helm::Download(const base::Context& ctx,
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
  std::string digest = trim(entry->Digest);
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
    if (parseSemver(v).Parsed) candidates.push_back(v);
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

base::Result<format::DownloadResult> Helm::downloadOCI(const base::Context& ctx,
                                                       const format::DownloadRequest& req) const {
  if (base::Error err = checkChartName(req.Name, "the repository")) return err;
  auto fetcher = req.Target.Fetcher;
  if (!fetcher) return base::Error::New("download has no fetcher (internal error)");
  auto oci = ociClient(req.Target.RepoURL, fetcher->HTTP, fetcher->Credentials.Username, fetcher->Credentials.Password,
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
