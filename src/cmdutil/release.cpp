// The Factory's services of the release channel and the update notice.
#include "update/release.h"
#include "base/format.h"
#include "base/url.h"
#include "build/build.h"
#include "cmdutil/doer.h"
#include "cmdutil/factory.h"
#include "hostinfo/doer.h"
#include "httpx/client.h"
#include "httpx/errors.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/readfile.h"
#include "update/detect.h"
#include "update/notice.h"

namespace tav::cmdutil {
namespace {

// The release channel's requests: unsigned, and an answer that a redirect
// fetched from another origin is refused.
class releaseDoer : public update::Doer {
 public:
  explicit releaseDoer(std::shared_ptr<httpx::Client> client) : client_(std::move(client)) {}

  base::Result<hostinfo::Response> Do(const base::Context& ctx, const hostinfo::Request& in) override {
    // The incoming request is rebuilt as an httpx request with an empty body.
    auto req = httpx::NewRequest(in.Method, in.URL, httpx::RequestBody());
    if (!req.ok()) return req.error();
    // Copied before the request is moved into the client, because the response's request URL can
    // differ from it after redirects.
    const base::url::URL asked = req->URL;
    auto resp = client_->Do(ctx, std::move(*req));
    if (!resp.ok()) return resp.error();
    std::string final_url = resp->Request.URL.String();
    // An answer whose final request left the origin first asked is closed and turned into an
    // error, so a redirect cannot supply release data from elsewhere.
    if (!httpx::SameOrigin(resp->Request.URL, asked)) {
      resp->Close();
      // The final URL is shown redacted when it parses, and as it stands otherwise.
      return base::Errorf("redirected to %s, which is not on the release channel's origin",
                          base::url::Parse(final_url).ok() ? base::url::Parse(final_url)->Redacted() : final_url);
    }
    return HostinfoResponse(*resp);
  }

 private:
  std::shared_ptr<httpx::Client> client_;
};

}  // namespace

base::Result<std::shared_ptr<hostinfo::Doer>> Factory::ReleaseClient(bool debug) {
  // The guard is off for the release channel, and the debug dump is dropped unless debug asks for
  // it.
  httpx::ClientOptions o = clientOptions(false);
  if (!debug) o.Debug = nullptr;
  auto client = httpx::NewClient(o);
  if (!client.ok()) return client.error();
  return std::shared_ptr<hostinfo::Doer>(std::make_shared<releaseDoer>(std::move(*client)));
}

base::Result<update::Source> Factory::ReleaseSource(bool debug,
                                                    const std::function<std::string(const std::string&)>& getenv) {
  auto client = ReleaseClient(debug);
  if (!client.ok()) return client.error();
  return update::NewSource(getenv("TAVRIN_UPDATE_URL"), *client);
}

std::shared_ptr<update::Notice> Factory::UpdateNotice() {
  auto store = Store();
  // Without a configuration directory there is no Dir to give the notice, so no notice is
  // returned.
  if (!store.ok()) return nullptr;
  auto notice = std::make_shared<update::Notice>();
  notice->Current = build::Current().Version;
  notice->Dir = store->Dir;
  auto getenv = [](const std::string& k) { return platform::Getenv(k); };
  // Held weakly because the notice can outlive the Factory; its Source then fails with its own
  // error instead of reaching a destroyed Factory.
  std::weak_ptr<Factory> self = weak_from_this();
  notice->Source = [self, getenv]() -> base::Result<update::Source> {
    auto f = self.lock();
    if (!f) return base::Error::New("the program is ending");
    // debug is false, so the background check never writes the --debug dump.
    return f->ReleaseSource(false, getenv);
  };
  notice->Method = [getenv] { return update::Detect(InstallHost(getenv)); };
  notice->Getenv = getenv;
  notice->Now = [] { return base::Time::Now(); };
  return notice;
}

update::Host InstallHost(const std::function<std::string(const std::string&)>& getenv) {
  update::Host h;
  h.Executable = platform::Executable();
  h.Version = build::Current().Version;
  h.ModuleVersion = "";
  h.Getenv = getenv;
  h.Exists = [](const std::string& p) { return platform::Exists(p); };
  h.ReadFile = [](const std::string& p) -> std::optional<std::string> {
    // Reads are capped at 16 MiB (16 << 20 bytes); a failed read and an empty result both become
    // nullopt.
    auto text = platform::ReadWholeFile(p, 16 << 20);
    if (!text.ok() || !text->has_value()) return std::nullopt;
    return **text;
  };
  return h;
}

}  // namespace tav::cmdutil
