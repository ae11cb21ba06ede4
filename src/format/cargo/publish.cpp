// tav push cargo: the manifest and readme read from the packaged crate,
// config.json's "api", and one framed PUT of metadata and crate.
#include <algorithm>

#include "base/format.h"
#include "base/path.h"
#include "base/url.h"
#include "download/get.h"
#include "errs/errs.h"
#include "format/cargo/cargo.h"
#include "format/cargo/internal.h"
#include "format/pushkit/options.h"
#include "format/pushkit/pushkit.h"
#include "format/transfer.h"
#include "httpx/errors.h"
#include "httpx/redact.h"

namespace tav::cargo {
namespace {

class ExactReader : public base::Reader {
 public:
  ExactReader(std::unique_ptr<base::Reader> src, int64_t size, std::string name)
      : src_(std::move(src)), left_(size), name_(std::move(name)) {}

  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (n == 0) return std::size_t{0};
    if (left_ == 0) {
      char extra;
      auto got = src_->Read(&extra, 1);
      if (got.ok() && *got > 0) return base::Errorf("%s grew while it was sent", name_);
      return base::ErrEOF;
    }
    auto got = src_->Read(buf, static_cast<std::size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n))));
    if (!got.ok()) {
      if (base::Is(got.error(), base::ErrEOF)) return base::Errorf("%s shrank while it was sent", name_);
      return got.error();
    }
    left_ -= static_cast<int64_t>(*got);
    return got;
  }

 private:
  std::unique_ptr<base::Reader> src_;
  int64_t left_;
  std::string name_;
};

constexpr int64_t kConfigCap = 65536;
constexpr int64_t kMaxCrate = 4294967295;

// The same GET as the download's, with the credential from the first
// request in the push's scheme.
base::Result<config> fetchConfig(const base::Context& ctx, const std::shared_ptr<httpx::Transport>& http,
                                 const std::string& base, const std::string& authorization) {
  if (!http) return base::Errorf("push has no HTTP client (internal error)");
  auto u = base::url::Parse(base + "/config.json");
  if (!u.ok()) return u.error();
  auto resp = download::SendGet(ctx, *http, {.URL = *u, .RepoURL = base, .Authorization = authorization});
  if (!resp.ok()) return base::Errorf("reading config.json of the registry: %w", resp.error());
  if (resp->StatusCode >= 400) {
    return base::Errorf("reading config.json of the registry (is %s a Cargo repository?): %w", base,
                        http->Error(*resp));
  }
  auto body = resp->ReadAll(kConfigCap);
  if (!body.ok()) return base::Errorf("config.json of %s is unreadable or larger than %d bytes", base, kConfigCap);
  auto c = parseConfig(*body);
  if (!c.ok()) return base::Errorf("config.json of %s %w", base, c.error());
  return c;
}

}  // namespace

std::unique_ptr<base::Reader> exactReader(std::unique_ptr<base::Reader> src, int64_t size, std::string name) {
  return std::make_unique<ExactReader>(std::move(src), size, std::move(name));
}

base::Result<std::string> readConfigAPI(const base::Context& ctx, const std::string& base,
                                        const std::string& authorization, const format::PushTarget& target) {
  auto c = fetchConfig(ctx, target.HTTP, base, authorization);
  if (!c.ok()) return c.error();
  if (c->API.empty()) return base;
  auto b = base::url::Parse(base);
  if (!b.ok()) return b.error();
  if (auto a = base::url::Parse(c->API); a.ok() && httpx::SameOrigin(*a, *b)) {
    return std::string(base::TrimTrailingSlashes(c->API));
  }
  return base::Errorf(
      "config.json of %s names the API %q, which is not on the host of the repository; tav does not send the token "
      "there",
      base, clip(httpx::RedactText(c->API)));
}

std::vector<format::PushOption> Format::PushOptions() const {
  return {{.Name = "auth-scheme",
           .Usage = "How the token is sent: basic (the token as the password), bearer, or raw (the token without a "
                    "scheme, as cargo sends it)",
           .Bool = false,
           .Default = "basic"}};
}

base::Result<format::PushResult> Format::Push(const base::Context& ctx, const format::PushRequest& req) const {
  std::string scheme = pushkit::StringOption(req.Options, "auth-scheme");
  auto authorization = req.Target.Credential.Header(scheme.empty() ? "basic" : scheme);
  if (!authorization.ok()) return authorization.error();
  auto opened = pushkit::OpenRegular(req.Path);
  if (!opened.ok()) return opened.error();
  if (opened->Size > kMaxCrate) {
    return errs::Usagef(
        "%q is %d bytes; the cargo publish framing holds the length of the crate in 4 bytes (at most %d)", req.Path,
        opened->Size, kMaxCrate);
  }
  const std::string& base = req.Target.RepoURL;
  auto meta = ReadMetadata(ctx, req.Path, "sparse+" + base + "/");
  if (!meta.ok()) return meta.error();
  auto api = readConfigAPI(ctx, base, *authorization, req.Target);
  if (!api.ok()) return api.error();
  std::string json = meta->Encode();
  if (json.size() > kMaxCrate) return errs::Usagef("the publish metadata of %q is larger than 4 GiB", req.Path);
  std::string prefix = le32(static_cast<uint32_t>(json.size())) + json + le32(static_cast<uint32_t>(opened->Size));

  pushkit::BodyUpload up;
  up.Target = req.Target;
  up.Target.RepoURL = *api;
  up.Method = "PUT";
  up.Path = "/api/v1/crates/new";
  up.Name = req.Path;
  up.Length = static_cast<int64_t>(prefix.size()) + opened->Size;
  up.Body = pushkit::Framed(std::move(prefix), exactReader(std::move(opened->File), opened->Size, req.Path), "");
  if (scheme == "bearer" || scheme == "raw") up.Authorization = *authorization;
  auto sent = pushkit::SendBody(ctx, std::move(up));
  if (!sent.ok()) return sent.error();
  format::PushResult result;
  result.Artifacts.push_back({.Name = meta->Name, .Version = meta->Vers, .Path = req.Path});
  return result;
}

}  // namespace tav::cargo
