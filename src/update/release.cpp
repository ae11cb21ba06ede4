/*
 * Locates and checks release files on an update channel. CheckBaseURL accepts an https base, or
 * http only on a loopback host, and NewSource pairs the checked base with an HTTP Doer.
 * FetchLatest reads latest.json through Get, a capped read, and Open, which maps the HTTP status.
 * It decodes the text with the FromJSON readers and requires schemaVersion 1 and a valid release
 * version. ReleaseFor then picks the platform entry and resolves each URL with Resolve, which
 * refuses any URL that leaves the channel's scheme and host. ReleaseOf builds a Release from fixed
 * paths under releases and the version, without reading latest.json.
 */
#include "update/release.h"

#include <arpa/inet.h>

#include "base/format.h"
#include "base/io.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/url.h"
#include "json/read.h"
#include "version/semver.h"

namespace tav::update {

// Open's 404 error wraps this sentinel with %w, so callers can tell a missing file from other
// download failures.
const base::Error& ErrNotFound = base::Sentinel("not found");

namespace {

constexpr std::string_view kBaseVar = "TAVRIN_UPDATE_URL";

// Accepts "localhost", any IPv4 address whose first byte is 127, and the IPv6 address with fifteen
// zero bytes followed by 1. Other names and IPv4-mapped IPv6 forms are not loopback here.
bool Loopback(const std::string& host) {
  if (host == "localhost") return true;
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    for (int i = 0; i < 15; ++i) {
      if (buf[i] != 0) return false;
    }
    return buf[15] == 1;
  }
  return false;
}

// The base URL with the segments appended as they are, after one "/" at the
// end of its path is trimmed.
std::string WithSegments(const base::url::URL& base, const std::vector<std::string>& segments) {
  base::url::URL u = base;
  std::string path(base::TrimSuffix(u.path, "/"));
  for (const auto& s : segments) path += "/" + s;
  u.path = path;
  u.raw_path.clear();
  return u.String();
}

// A parse failure gives an empty URL instead of an error. Its callers here pass the channel's
// checked base or URLs built from it.
base::url::URL MustParse(const std::string& text) {
  auto u = base::url::Parse(text);
  return u.ok() ? *u : base::url::URL{};
}

}  // namespace

// The readers of latest.json, found by the JSON decoder through argument-
// dependent lookup.
base::Error FromJSON(const json::Value& v, Platform& p) {
  return json::ReadObject(v, "update.Platform", [&](const json::Object& o) {
    o.Get("url", p.URL);
    o.Get("format", p.Format);
    o.Get("sha256", p.SHA256);
    o.Get("size", p.Size);
  });
}

base::Error FromJSON(const json::Value& v, Latest& l) {
  // The callback cannot return an error, so inner carries problems found inside it. ReadObject's
  // own error takes precedence. A checksums value that is not an object is recorded but reading
  // goes on, while the first bad platform stops the loop.
  base::Error inner;
  base::Error err = json::ReadObject(v, "update.Latest", [&](const json::Object& o) {
    o.Get("schemaVersion", l.SchemaVersion);
    o.Get("version", l.Version);
    o.Get("publishedAt", l.PublishedAt);
    o.Get("releaseNotesUrl", l.ReleaseNotesURL);
    if (auto c = o.Find("checksums")) {
      if (c->kind() == json::Kind::kObject) {
        json::Object co(*c);
        co.Get("url", l.Checksums.URL);
        co.Get("signature", l.Checksums.Signature);
      } else {
        inner = base::Errorf("json: cannot unmarshal %s into update.LatestChecksums", json::KindName(c->kind()));
      }
    }
    if (auto p = o.Find("platforms")) {
      if (p->kind() != json::Kind::kObject) {
        inner = base::Errorf("json: cannot unmarshal %s into a map", json::KindName(p->kind()));
        return;
      }
      for (const auto& m : p->Members()) {
        Platform platform;
        if (base::Error e = FromJSON(m.Value, platform)) {
          inner = e;
          return;
        }
        // Platforms are keyed by their JSON member name, which ReleaseFor looks up as os_arch. A
        // repeated name keeps the later entry.
        l.Platforms[m.Name] = std::move(platform);
      }
    }
  });
  return err ? err : inner;
}

// For example, version 1.0.0 on linux/amd64 gives tavrin-cli_1.0.0_linux_amd64.tar.gz. Only
// windows gets .zip.
std::string ArchiveName(std::string_view version, std::string_view os, std::string_view arch) {
  std::string name = "tavrin-cli_" + std::string(version) + "_" + std::string(os) + "_" + std::string(arch);
  return name + (os == "windows" ? ".zip" : ".tar.gz");
}

std::string ChecksumsName(std::string_view version) { return "tavrin-cli_" + std::string(version) + "_checksums.txt"; }

base::Result<std::string> CheckBaseURL(std::string_view text) {
  std::string_view trimmed = base::TrimTrailingSlashes(text);
  auto u = base::url::Parse(trimmed);
  if (!u.ok() || u->host.empty() || u->user || !u->raw_query.empty() || u->force_query || !u->fragment.empty()) {
    return base::Errorf("%s must be an absolute https URL (got %q)", kBaseVar, text);
  }
  if (u->scheme == "https") return u->String();
  if (u->scheme == "http" && Loopback(u->Hostname())) return u->String();
  return base::Errorf("%s must be https, or http on the loopback (got %q)", kBaseVar, text);
}

base::Result<Source> NewSource(const std::string& base, std::shared_ptr<Doer> client) {
  // An empty base falls back to the build's default channel.
  auto checked = CheckBaseURL(base.empty() ? BuildSettings().DefaultBaseURL : base);
  if (!checked.ok()) return checked.error();
  Source s;
  s.base_ = *checked;
  s.client_ = std::move(client);
  return s;
}

std::string Source::LatestURL() const { return WithSegments(MustParse(base_), {"latest.json"}); }

base::Result<hostinfo::Response> Source::Open(const base::Context& ctx, const std::string& url) const {
  if (!client_) return base::Errorf("building the request for %s: %w", url, base::Error::New("no HTTP client"));
  auto resp = client_->Do(ctx, hostinfo::Request{.Method = "GET", .URL = url});
  if (!resp.ok()) return base::Errorf("downloading %s: %w", url, resp.error());
  if (resp->Status == 200) return std::move(*resp);
  int status = resp->Status;
  // The body is released before the error is returned, so a failed status holds no connection
  // open.
  resp->Body.reset();
  if (status == 404) return base::Errorf("downloading %s: %w (HTTP 404)", url, ErrNotFound);
  return base::Errorf("downloading %s: HTTP %d", url, status);
}

base::Result<std::string> Source::Get(const base::Context& ctx, const std::string& url, int64_t limit) const {
  auto resp = Open(ctx, url);
  if (!resp.ok()) return resp.error();
  auto body = base::ReadAll(*resp->Body, static_cast<std::size_t>(limit));
  if (!body.ok()) {
    // A body over the limit is reported as "<url> is larger than <limit> bytes". Any other read
    // failure keeps its cause.
    if (base::IsKind<base::TooLargeError>(body.error())) return base::Errorf("%s is larger than %d bytes", url, limit);
    return base::Errorf("reading %s: %w", url, body.error());
  }
  return body;
}

base::Result<std::string> Source::Resolve(std::string_view ref) const {
  auto latest = MustParse(LatestURL());
  // A relative reference is resolved against latest.json's own URL, so "a.tar.gz" becomes its
  // sibling. An empty reference is refused as unreadable.
  auto parsed = ref.empty() ? base::Result<base::url::URL>(base::Error::New("empty")) : latest.Parse(ref);
  if (!parsed.ok()) return base::Errorf("latest.json has an unreadable URL %q", ref);
  auto base = MustParse(base_);
  // A URL with another scheme or host, or with user info, is refused. Redacted keeps any
  // credentials out of the message.
  if (parsed->scheme != base.scheme || parsed->host != base.host || parsed->user) {
    return base::Errorf("latest.json points to %s, which is not on %s; refusing it", parsed->Redacted(), base.host);
  }
  return parsed->String();
}

base::Result<Latest> Source::FetchLatest(const base::Context& ctx) const {
  auto text = Get(ctx, LatestURL(), kDocumentCap);
  if (!text.ok()) return text.error();
  Latest latest;
  if (base::Error err = json::Unmarshal(*text, latest)) {
    return base::Errorf("latest.json is not valid JSON: %w", err);
  }
  // The schema is checked before the version, so a newer document format is reported as such even
  // if its version is unreadable.
  if (latest.SchemaVersion != 1) {
    return base::Errorf("latest.json has schemaVersion %d, this tav reads %d; install a newer tav from %s",
                        latest.SchemaVersion, 1, base_);
  }
  if (!version::ValidRelease(latest.Version))
    return base::Errorf("latest.json has an invalid version %q", latest.Version);
  return latest;
}

base::Result<Release> ReleaseFor(const Source& source, const Latest& latest, const std::string& os,
                                 const std::string& arch) {
  auto it = latest.Platforms.find(os + "_" + arch);
  if (it == latest.Platforms.end()) return base::Errorf("tav %s has no build for %s/%s", latest.Version, os, arch);
  std::string expected = ArchiveName(latest.Version, os, arch);
  // The archive URL must stay on the channel, and its last path segment must equal the expected
  // archive name exactly. The returned Release carries the expected name, not the one the channel
  // gave.
  auto archive = source.Resolve(it->second.URL);
  if (!archive.ok()) return archive.error();
  // Trailing slashes are trimmed before taking the base name, so ".../x.tar.gz/" compares as
  // x.tar.gz.
  std::string last = base::BaseName(base::TrimTrailingSlashes(it->second.URL));
  if (last != expected) {
    return base::Errorf("latest.json names the archive %q for %s/%s, expected %q", last, os, arch, expected);
  }
  auto checksums = source.Resolve(latest.Checksums.URL);
  if (!checksums.ok()) return checksums.error();
  auto signature = source.Resolve(latest.Checksums.Signature);
  if (!signature.ok()) return signature.error();
  return Release{latest.Version, expected, *archive, *checksums, *signature};
}

// Nothing is read or checked here. The bundle URL is the checksums file's URL with
// ".sigstore.json" added.
Release ReleaseOf(const Source& source, const std::string& version, const std::string& os, const std::string& arch) {
  auto base = MustParse(source.BaseURL());
  std::string archive = ArchiveName(version, os, arch);
  std::string checksums = ChecksumsName(version);
  return Release{version, archive, WithSegments(base, {"releases", version, archive}),
                 WithSegments(base, {"releases", version, checksums}),
                 WithSegments(base, {"releases", version, checksums + ".sigstore.json"})};
}

std::string_view BuildOS() { return "linux"; }

// Chosen at compile time. An architecture other than these two is reported as "unknown".
std::string_view BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

}  // namespace tav::update
