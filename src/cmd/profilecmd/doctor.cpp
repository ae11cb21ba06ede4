/*
 * Diagnoses how the current profile reaches its hosts. A DoctorRun holds the HTTP client, the
 * redactor, the environment lookup, the profile and --repo. Its four checks (api, registry, web,
 * owner) send plain GETs through get, which caps every request at 10 seconds. The curl getter
 * gathers body, content type and location through callbacks into a received record, and turns
 * transport failures into a transportError carrying a TransportKind. Describe turns that kind into
 * advice along with the proxy that ProxyFor picked. NewDoctor prints the four checks, stores their
 * outcome in the hosts file and fails when any check failed.
 */
#include "cmd/profilecmd/doctor.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>

#include "api/segments.h"
#include "auth/callback.h"
#include "auth/source.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/url.h"
#include "cmdutil/args.h"
#include "errs/errs.h"
#include "hostinfo/hostinfo.h"
#include "httpx/errors.h"
#include "json/read.h"
#include "platform/env.h"
#include "platform/lazylib.h"
#include "render/render.h"

namespace tav::profilecmd {

using command::Command;

template <class V, class R>
requires json::RecordOf<R, Check>
void Fields(V& v, R& c) {
  v("name", c.Name);
  v("target", c.Target);
  v("status", c.Status);
  v("detail", c.Detail);
}

namespace {

// Bytes past this cap are dropped, so a larger body is seen truncated, and a truncated JSON body
// will not parse.
constexpr std::size_t kMaxBody = 65536;

// Carries the classified kind next to the message, so Describe can recover it through base::As
// after the value has travelled as a plain base::Error.
class transportError : public base::ErrorNode {
 public:
  transportError(TransportKind kind, std::string cause) : kind_(kind), cause_(std::move(cause)) {}
  std::string Message() const override { return cause_; }
  std::string_view TypeName() const override { return "*profilecmd.transportError"; }
  TransportKind kind() const { return kind_; }

 private:
  TransportKind kind_;
  std::string cause_;
};

// Built once on first use in Get and never destroyed, so curl_global_init runs a single time.
struct curlGlobal {
  curlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// What the callbacks gather. Nothing may unwind through libcurl: what a
// callback throws (an allocation, the start of the signal watcher) is kept
// in failure and ends the transfer.
struct received {
  const base::Context* ctx = nullptr;
  std::string body;
  std::string content_type, location;
  base::Error failure;
};

// Keeps at most kMaxBody bytes in total. Example: with 65000 held and 2000 arriving, 536 are kept
// and 2000 are reported. Reporting fewer bytes than were delivered would make libcurl fail the
// transfer.
size_t onBody(char* data, size_t size, size_t n, void* user) noexcept {
  auto* r = static_cast<received*>(user);
  size_t len = size * n;
  try {
    if (r->body.size() < kMaxBody) r->body.append(data, std::min(len, kMaxBody - r->body.size()));
  } catch (...) {
    r->failure = base::CaughtError();
    return CURL_WRITEFUNC_ERROR;
  }
  return len;  // the rest is ignored, not an error
}

// libcurl delivers one header line per call, status lines included. Header names are compared in
// lower case.
size_t onHeader(char* data, size_t size, size_t n, void* user) noexcept {
  auto* r = static_cast<received*>(user);
  try {
    std::string line(data, size * n);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = base::ToLower(base::TrimSpace(line.substr(0, colon)));
      std::string value(base::TrimSpace(line.substr(colon + 1)));
      if (name == "content-type") r->content_type = value;
      if (name == "location") r->location = value;
    } else if (base::HasPrefix(line, "HTTP/")) {
      // A new status line starts a new response, such as the real answer after a proxy CONNECT
      // reply. Earlier headers are dropped, so only the final response's headers remain.
      r->content_type.clear();
      r->location.clear();
    }
  } catch (...) {
    r->failure = base::CaughtError();
    return 0;
  }
  return size * n;
}

// Returning non-zero aborts the transfer with CURLE_ABORTED_BY_CALLBACK. classify reports that as
// a timeout when the context is done.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* r = static_cast<received*>(user);
  try {
    return r->ctx->Done() ? 1 : 0;
  } catch (...) {
    r->failure = base::CaughtError();
    return 1;
  }
}

class curlGetter : public DoctorGetter {
 public:
  // Any HTTP status counts as success here, and callers judge it. Only transport failures and
  // callback failures become errors.
  base::Result<DoctorResponse> Get(const base::Context& ctx, const std::string& url) override {
    // libcurl is loaded on demand. A load failure is reported as a transport failure of kind
    // kOther.
    if (base::Error err = platform::LoadCurl()) return TransportError(TransportKind::kOther, err.Message());
    // A function-local static, so initialisation happens once and is thread-safe. The heap object
    // is never freed, so nothing is torn down at exit.
    static curlGlobal& init = *new curlGlobal();
    (void)init;
    CURL* h = curl_easy_init();
    if (!h) return TransportError(TransportKind::kOther, "could not start a transfer");
    received r;
    r.ctx = &ctx;
    char errbuf[CURL_ERROR_SIZE] = {};
    // The proxy is chosen by ProxyFor, not by libcurl's own environment handling. An empty result
    // sets an empty proxy string, which turns libcurl's proxy use off.
    std::string proxy = ProxyFor(url, [](const std::string& n) { return platform::Getenv(n); });
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    // Redirects are reported, not followed. The checks read Location themselves.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
    // Keeps libcurl from using signals for its timeouts, which matters in a multithreaded program.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_USERAGENT, "tav-doctor");
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.empty() ? "" : ("http://" + proxy).c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &r);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &r);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // Must be 0, or onProgress is never called.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &r);
    // The system's trust store, where the environment may point elsewhere
    // as OpenSSL's own tools allow.
    std::string ca_file = platform::Getenv("SSL_CERT_FILE");
    std::string ca_dir = platform::Getenv("SSL_CERT_DIR");
    if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
    if (!ca_dir.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, ca_dir.c_str());
    // A header with nothing after the colon removes libcurl's default Accept header.
    struct curl_slist* headers = curl_slist_append(nullptr, "Accept:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    CURLcode rc = curl_easy_perform(h);
    // Read before curl_easy_cleanup ends the handle. verify and os_errno feed classify.
    long status = 0, verify = 0, os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verify);
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    // A callback failure wins over rc, because the abort it caused would otherwise be classified
    // as a plain curl error.
    if (r.failure) return TransportError(TransportKind::kOther, r.failure.Message());
    if (rc == CURLE_OK) return DoctorResponse{static_cast<int>(status), r.content_type, r.location, r.body};
    std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return TransportError(classify(rc, verify, os_errno, msg, !proxy.empty(), ctx), msg);
  }

 private:
  // Order matters: certificate causes first, then plain HTTP, timeout, proxy, DNS and refused,
  // with kOther last. Only peer-verification failures look at verify. The values listed are
  // grouped into three kinds, and any other value falls back to the message text.
  static TransportKind classify(CURLcode rc, long verify, long os_errno, const std::string& msg, bool proxied,
                                const base::Context& ctx) {
    std::string lower = base::ToLower(msg);
    if (rc == CURLE_PEER_FAILED_VERIFICATION) {
      switch (verify) {
        case 2:
        case 18:
        case 19:
        case 20:
        case 21:
        case 27: return TransportKind::kUnknownAuthority;
        case 62: return TransportKind::kWrongName;
        case 9:
        case 10:
        case 26: return TransportKind::kCertInvalid;
        default: break;
      }
      if (lower.find("subject name") != std::string::npos || lower.find("host name") != std::string::npos) {
        return TransportKind::kWrongName;
      }
      return TransportKind::kCertOther;
    }
    if (rc == CURLE_SSL_CONNECT_ERROR && httpx::MetPlainHTTP(msg)) return TransportKind::kPlainHTTP;
    // An abort by onProgress counts as a timeout only when the context is done, whatever ended it.
    if (rc == CURLE_OPERATION_TIMEDOUT || (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done())) {
      return TransportKind::kTimeout;
    }
    // Proxy kinds are reported only when a proxy was chosen, so a failed direct connection is
    // never blamed on a proxy.
    if (proxied && (rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_COULDNT_CONNECT || rc == CURLE_PROXY ||
                    lower.find("proxy") != std::string::npos)) {
      return TransportKind::kProxy;
    }
    if (rc == CURLE_COULDNT_RESOLVE_HOST) return TransportKind::kDNS;
    // Refused needs both the connect failure and the system error ECONNREFUSED. Other connect
    // failures stay kOther.
    if (rc == CURLE_COULDNT_CONNECT && os_errno == ECONNREFUSED) return TransportKind::kRefused;
    return TransportKind::kOther;
  }
};

// Reads comma-separated, case-insensitive entries, where "*" matches everything. An entry is split
// into host and port only when it has exactly one colon and no "]", so IPv6 literals stay whole. A
// leading "." or "*." is removed, and a host matches the entry itself or any subdomain. Example:
// ".acme.test:8443" matches "api.acme.test" and "acme.test" on port 8443, but neither on 443.
bool noProxyMatches(const std::string& host, const std::string& port, const std::string& no_proxy) {
  for (auto entry : base::Split(no_proxy, ",")) {
    std::string e = base::ToLower(base::TrimSpace(entry));
    if (e.empty()) continue;
    if (e == "*") return true;
    std::string eport;
    std::string ehost = e;
    auto colon = e.rfind(':');
    if (colon != std::string::npos && e.find(']') == std::string::npos && e.find(':') == colon) {
      ehost = e.substr(0, colon);
      eport = e.substr(colon + 1);
    }
    if (!eport.empty() && eport != port) continue;
    if (!ehost.empty() && ehost[0] == '.') ehost = ehost.substr(1);
    if (base::HasPrefix(ehost, "*.")) ehost = ehost.substr(2);
    if (host == ehost || base::HasSuffix(host, "." + ehost)) return true;
  }
  return false;
}

std::string unclearNote(const std::vector<std::string>& unexpected) {
  if (unexpected.empty()) return {};
  return " (unexpected answers: " + base::Join(unexpected, ", ") + ")";
}

// found and format name the first format that answered. err is set when a request failed at the
// transport level, which ends the probe.
struct probeResult {
  bool found = false;
  std::string format;
  std::vector<std::string> unexpected;
  base::Error err;
};

}  // namespace

base::Error TransportError(TransportKind kind, const std::string& cause) {
  return base::Error(std::make_shared<transportError>(kind, cause));
}

DoctorClientFactory DoctorClient() {
  return [] { return std::shared_ptr<DoctorGetter>(std::make_shared<curlGetter>()); };
}

// Returns the host part of the proxy to use for url, or empty for none. Loopback hosts and
// NO_PROXY matches are never proxied. Each upper-case variable is read before its lower-case form,
// and HTTPS_PROXY serves only https URLs.
std::string ProxyFor(const std::string& url, const std::function<std::string(const std::string&)>& env) {
  auto u = base::url::Parse(url);
  if (!u.ok()) return {};
  std::string host = base::ToLower(u->Hostname());
  if (host.empty() || hostinfo::IsLoopback(host)) return {};
  std::string port = httpx::EffectivePort(*u);
  std::string no_proxy = env("NO_PROXY");
  if (no_proxy.empty()) no_proxy = env("no_proxy");
  if (noProxyMatches(host, port, no_proxy)) return {};
  std::string proxy;
  if (u->scheme == "https") {
    proxy = env("HTTPS_PROXY");
    if (proxy.empty()) proxy = env("https_proxy");
  } else {
    proxy = env("HTTP_PROXY");
    if (proxy.empty()) proxy = env("http_proxy");
  }
  if (proxy.empty()) return {};
  auto p = base::url::Parse(proxy);
  if (!p.ok() || p->host.empty() || p->scheme.empty()) p = base::url::Parse("http://" + proxy);
  if (!p.ok() || p->host.empty()) return {};
  return p->host;
}

// An error that is not a transportError is described as kOther, using its own message with control
// characters stripped. The proxy note is appended for every kind.
std::string Describe(const base::Error& err, const std::string& proxy) {
  std::string text;
  auto t = base::As<transportError>(err);
  TransportKind kind = t ? t->kind() : TransportKind::kOther;
  switch (kind) {
    case TransportKind::kUnknownAuthority:
      text =
          "TLS: the certificate is signed by an unknown authority. A private or self-signed CA must be added to "
          "the system trust store; tav has no option to skip verification";
      break;
    case TransportKind::kWrongName:
      text = "TLS: the certificate is not valid for this host name; check the host in the URL";
      break;
    case TransportKind::kCertInvalid:
      text = "TLS: the certificate is not valid (expired, not yet valid or not allowed for this use)";
      break;
    case TransportKind::kCertOther:
      text = "TLS: the certificate could not be verified; check the certificate chain and the system clock";
      break;
    case TransportKind::kPlainHTTP: text = httpx::kPlainHTTPAdvice; break;
    case TransportKind::kDNS:
      text = "DNS: the host name cannot be resolved; check the spelling and your network";
      break;
    case TransportKind::kRefused: text = "connection refused: nothing listens on that address and port"; break;
    case TransportKind::kTimeout: text = "timed out: the host did not answer within 10s"; break;
    case TransportKind::kProxy: text = "proxy: the connection through the configured proxy failed"; break;
    case TransportKind::kOther: text = "request failed: " + base::StripControl(err.Message()); break;
  }
  if (!proxy.empty()) text += "; requests go through the proxy " + proxy;
  return text;
}

// Shapes are tried in order: msgId first, then code or status. CheckAPI compares its result
// against the exact "body is not JSON" text.
std::string BodyShape(const std::string& body) {
  auto v = json::Parse(body);
  if (!v.ok() || v->kind() != json::Kind::kObject) return "body is not JSON";
  json::Object o(*v);
  if (o.HasExact("msgId")) return "response envelope (Tavrin OS shape)";
  if (o.HasExact("code") || o.HasExact("status")) return "ProblemDetail body";
  return "JSON body of an unknown shape";
}

namespace {

std::string joinURL(const std::string& base, const std::string& path) {
  return std::string(base::TrimTrailingSlashes(base)) + path;
}

// Only the host of Location is shown. When Location does not parse or has no host, "another
// location" is used instead.
std::string redirectDetail(const DoctorRun& d, const DoctorResponse& r) {
  std::string host = "another location";
  auto u = base::url::Parse(r.Location);
  if (u.ok() && !u->host.empty()) host = u->host;
  return d.Redact(base::StripControl(base::Sprintf(
      "answered %d and redirects to %s (not followed); point the URL at the final host", r.Status, host)));
}

// The proxy note is worked out for the profile URL, which shares its host with the path actually
// requested.
Check failedTransport(const DoctorRun& d, const std::string& name, const std::string& target, const base::Error& err) {
  return {name, d.Redact(target), "failed", d.Redact(Describe(err, ProxyFor(target, d.Env)))};
}

// Two limits apply: this 10 second context and libcurl's own 10 second timeout. The context is
// cancelled as soon as the request returns.
base::Result<DoctorResponse> get(const DoctorRun& d, const base::Context& ctx, const std::string& url) {
  auto [limited, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
  auto r = d.Client->Get(limited, url);
  cancel();
  return r;
}

// Tries the index path of each format in turn under /<owner>/<repo> or /<repo>. The first 2xx, 401
// or 403 wins, since a protected repository still exists. A 404 is a silent miss, any other status
// is noted as "<format> <status>", and a transport failure stops the probe.
probeResult probeVariant(const DoctorRun& d, const base::Context& ctx, const std::string& owner) {
  probeResult out;
  std::vector<std::string> segments;
  if (!owner.empty()) segments.push_back(owner);
  segments.push_back(d.Repo);
  auto path = api::JoinPath(segments);
  if (!path.ok()) {
    out.err = path.error();
    return out;
  }
  const std::string& base = *path;
  // Docker's probe puts /v2 before the repository and asks for the tags of a fixed image name.
  // Every other path hangs below the repository.
  const std::pair<const char*, std::string> paths[] = {
      {"Maven", base + "/"},
      {"npm", base + "/-/ping"},
      {"PyPI", base + "/simple/"},
      {"Cargo", base + "/config.json"},
      {"Helm", base + "/index.yaml"},
      {"NuGet", base + "/v3/index.json"},
      {"Ruby", base + "/specs.4.8.gz"},
      {"Docker", "/v2" + base + "/doctor-probe/tags/list"},
  };
  for (const auto& [format, path] : paths) {
    auto r = get(d, ctx, joinURL(d.Profile.RegistryURL, path));
    if (!r.ok()) {
      out.err = r.error();
      return out;
    }
    if ((r->Status >= 200 && r->Status <= 299) || r->Status == 401 || r->Status == 403) {
      out.found = true;
      out.format = format;
      return out;
    }
    if (r->Status != 404) out.unexpected.push_back(base::Sprintf("%s %d", format, r->Status));
  }
  return out;
}

}  // namespace

// No credentials are sent, so 401 and 403 count as reached alongside 200. The body shape then
// separates an API answer from a page that is in the way.
Check DoctorRun::CheckAPI(const base::Context& ctx) const {
  const std::string& target = Profile.APIURL;
  auto r = get(*this, ctx, joinURL(target, "/api/profile"));
  if (!r.ok()) return failedTransport(*this, "api", target, r.error());
  Check c{"api", Redact(target), "", ""};
  if (r->Status == 200 || r->Status == 401 || r->Status == 403) {
    std::string shape = BodyShape(r->Body);
    if (shape == "body is not JSON") {
      c.Status = "warning";
      c.Detail = base::Sprintf(
          "answered %d but the body is not JSON; a proxy or login page may be in the way, this may not be a Tavrin API",
          r->Status);
    } else {
      c.Status = "ok";
      c.Detail = base::Sprintf("answered %d without credentials (expected); %s", r->Status, shape);
    }
  } else if (r->Status == 404) {
    c.Status = "failed";
    c.Detail = "404 on /api/profile: this does not look like a Tavrin panel API; check api_url";
  } else if (r->Status >= 300 && r->Status <= 399) {
    c.Status = "failed";
    c.Detail = redirectDetail(*this, *r);
  } else {
    c.Status = "failed";
    c.Detail = base::Sprintf("answered %d on /api/profile", r->Status);
  }
  return c;
}

Check DoctorRun::CheckRegistry(const base::Context& ctx) const {
  const std::string& target = Profile.RegistryURL;
  auto r = get(*this, ctx, joinURL(target, "/"));
  if (!r.ok()) return failedTransport(*this, "registry", target, r.error());
  // Anything below 500, including 404 and 401, means the registry host answered.
  if (r->Status < 500) {
    return {"registry", Redact(target), "ok",
            base::Sprintf("the host answered %d (a 404 or 401 at the root is normal)", r->Status)};
  }
  return {"registry", Redact(target), "failed", base::Sprintf("answered %d", r->Status)};
}

Check DoctorRun::CheckWeb(const base::Context& ctx) const {
  const std::string& target = Profile.WebURL;
  if (target.empty()) {
    return {"web", "", "skipped", "no web_url is set; set it with 'tav config set web_url <url>'"};
  }
  auto page = auth::SignInPageURL(target);
  if (!page.ok()) return {"web", Redact(target), "failed", Redact(base::StripControl(page.error().Message()))};
  auto r = get(*this, ctx, *page);
  if (!r.ok()) return failedTransport(*this, "web", target, r.error());
  // Passes only with 200 and an HTML content type. Any other 200 falls through to the failure
  // below.
  if (r->Status == 200 && base::ToLower(r->ContentType).find("text/html") != std::string::npos) {
    return {"web", Redact(target), "ok", "/cli/auth answered 200 with a page"};
  }
  if (r->Status >= 300 && r->Status <= 399) return {"web", Redact(target), "failed", redirectDetail(*this, *r)};
  return {"web", Redact(target), "failed",
          Redact(base::StripControl(base::Sprintf("/cli/auth answered %d (%s); check web_url", r->Status,
                                                  r->ContentType.empty() ? "no content type" : r->ContentType)))};
}

// The OwnerFinding says what to store. {true, ""} stores no owner, {true, owner} stores that
// owner, and an empty finding leaves the setting alone.
std::pair<Check, OwnerFinding> DoctorRun::CheckOwner(const base::Context& ctx) const {
  const std::string& target = Profile.RegistryURL;
  Check c{"owner", Redact(target), "skipped", ""};
  if (!Profile.IsCloud()) {
    c.Detail = "Tavrin OS has no owner segment";
    return {c, {true, ""}};
  }
  if (Repo.empty()) {
    c.Detail = "pass --repo <name> (a repository on this host) to detect whether registry URLs carry the owner segment";
    return {c, {}};
  }
  // The bare variant is always tried. The owner variant is tried only when an owner is set, so
  // otherwise with stays not found.
  probeResult bare = probeVariant(*this, ctx, "");
  if (bare.err) return {failedTransport(*this, "owner", target, bare.err), {}};
  std::string owner = Profile.Owner.value_or("");
  probeResult with;
  if (!owner.empty()) {
    with = probeVariant(*this, ctx, owner);
    if (with.err) return {failedTransport(*this, "owner", target, with.err), {}};
  }
  std::vector<std::string> unexpected = bare.unexpected;
  unexpected.insert(unexpected.end(), with.unexpected.begin(), with.unexpected.end());
  std::string note = unclearNote(unexpected);
  // Only the owner variant answered means the URLs carry the owner segment. Both answering is an
  // undecided warning. Only bare answering means no segment. Neither answering gives a warning
  // that includes the unexpected answers.
  if (!bare.found && with.found) {
    c.Status = "ok";
    c.Detail = "registry URLs carry the owner segment: /<owner>/<repo>/ (answered on the " + with.format + " path)";
    return {c, {true, owner}};
  }
  if (bare.found && with.found) {
    c.Status = "warning";
    c.Detail = "both variants answered; the owner setting was left as it is";
    return {c, {}};
  }
  if (bare.found) {
    c.Status = "ok";
    c.Detail =
        "registry URLs have no owner segment: /<repo>/ (answered on the " + bare.format + " path; a custom domain)";
    return {c, {true, ""}};
  }
  c.Status = "warning";
  if (!owner.empty()) {
    c.Detail =
        "could not determine the owner segment: no index path of any format answered for /<owner>/<repo>/ or "
        "/<repo>/" +
        note +
        "; the repository may be empty (a Go or Docker repository has no index path to ask for), --repo or "
        "--owner may be wrong, or the repository may not exist";
  } else {
    c.Detail =
        "could not determine the owner segment: no owner is set, so only /<repo>/ was tried and no index path "
        "answered" +
        note + "; pass --owner <name>";
  }
  return {c, {}};
}

std::unique_ptr<Command> NewDoctor(const std::shared_ptr<cmdutil::Factory>& f, DoctorClientFactory client) {
  // Held in a shared_ptr because the flag is bound to it, and Run, which outlives NewDoctor, reads
  // it.
  auto repo = std::make_shared<std::string>();
  auto cmd = std::make_unique<Command>();
  cmd->Use = "doctor";
  cmd->Short = "Check the connection of the current profile and store what was found";
  cmd->Long =
      "Connect to the API host, the registry host and the web (panel) URL of the current\n"
      "profile and report TLS, proxy and DNS problems. On Cloud with --repo, find out\n"
      "whether registry URLs carry the owner segment (/<owner>/<repo>/... or /<repo>/...)\n"
      "by asking for the repository on the index path of every format.\n"
      "\n"
      "The result is stored in hosts.yml (the owner variant when found, and the outcome\n"
      "of each check); a profile not stored yet is created with just its edition and this\n"
      "result. Doctor sends no credentials and prints none.\n"
      "\n"
      "Exit code 1 when any check has the status \"failed\" (a host that cannot be reached,\n"
      "a TLS error, a 404 where a Tavrin answer is expected, or a 5xx), otherwise 0; a\n"
      "\"warning\" or \"skipped\" check does not fail the run. An owner check that cannot\n"
      "decide (an empty Go repository, a repository that does not exist) is a warning.\n"
      "The report is the only output, also with --output json, and no error is printed\n"
      "after it.";
  cmd->Args = cmdutil::NoArgs();
  cmd->Flags().StringVar(repo.get(), "repo", "", "A repository to probe when detecting the owner segment (Cloud)");
  cmd->Run = [f, client, repo](Command& c, const std::vector<std::string>&) -> base::Error {
    auto r = f->Renderer();
    if (!r.ok()) return r.error();
    auto profile = f->Resolved();
    if (!profile.ok()) return profile.error();
    auto ios = f->IOStreams();
    // The token from the environment is registered both as given and trimmed, so either form is
    // redacted from the report.
    if (auto token = platform::LookupEnv(auth::kTokenEnv); token && !token->empty()) {
      ios->Redactor->Register(*token);
      ios->Redactor->Register(std::string(base::TrimSpace(*token)));
    }
    DoctorRun d;
    d.Client = client();
    auto redactor = ios->Redactor;
    d.Redact = [redactor](const std::string& text) { return redactor->Redact(text); };
    d.Env = [](const std::string& n) { return platform::Getenv(n); };
    d.Profile = *profile;
    d.Repo = *repo;
    base::Time now = f->Now ? f->Now() : base::Time::Now();
    std::vector<Check> checks;
    checks.push_back(d.CheckAPI(c.Context()));
    checks.push_back(d.CheckRegistry(c.Context()));
    checks.push_back(d.CheckWeb(c.Context()));
    auto [owner_check, finding] = d.CheckOwner(c.Context());
    checks.push_back(owner_check);
    std::vector<render::Column<Check>> cols = {{"CHECK", [](const Check& x) { return x.Name; }},
                                               {"STATUS", [](const Check& x) { return x.Status; }},
                                               {"TARGET", [](const Check& x) { return x.Target; }},
                                               {"DETAIL", [](const Check& x) { return x.Detail; }}};
    // The report is printed before storing, so a print error returns before the hosts file is
    // touched.
    if (base::Error err = render::Print(c.Context(), *r, checks, cols)) return err;

    auto store = f->Store();
    if (!store.ok()) return store.error();
    const config::Resolved& p = *profile;
    base::Error err = store->UpdateHosts([&](config::Hosts& hosts) -> base::Result<bool> {
      auto it = hosts.find(p.Hostname);
      // A host not stored yet gets a profile with just its host and product.
      if (it == hosts.end()) {
        config::Profile np;
        np.Host = p.Hostname;
        np.Product = p.Product;
        it = hosts.emplace(p.Hostname, std::move(np)).first;
      }
      // checks[0] to checks[2] are api, registry and web, in the order they were pushed. The owner
      // check's status is not stored.
      it->second.Doctor = config::DoctorResult{now, checks[0].Status, checks[1].Status, checks[2].Status};
      // Written only for Cloud. An owner that came from login is left untouched when the finding
      // agrees with it.
      if (finding.Write && p.IsCloud() && !(p.OwnerFromLogin && p.Owner.value_or("") == finding.Owner)) {
        it->second.Owner = finding.Owner;
      }
      return true;
    });
    if (err) return base::Errorf("storing the doctor result: %w", err);
    int failed = 0;
    for (const auto& ch : checks) failed += ch.Status == "failed";
    // 4 is the number of checks pushed above.
    if (failed > 0) return errs::Reported(base::Errorf("%d of %d checks failed", failed, 4));
    return {};
  };
  return cmd;
}

}  // namespace tav::profilecmd
