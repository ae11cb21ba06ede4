#include "cmdutil/factory.h"

#include <gtest/gtest.h>

#include "auth/guard.h"
#include "hostinfo/doer.h"
#include "httpx/client.h"
#include "iostreams/iostreams.h"

namespace tav::cmdutil {
namespace {

// Services, the request signer and the clients built from a Factory may be
// held by background work (the session refresh thread, a client kept by a
// task) after the Factory is gone; they report that instead of using it.
TEST(Factory, ServicesKeptPastTheFactoryReportItGone) {
  auto f = NewFactory();
  f->Options.Hostname = "127.0.0.1:1";
  f->Options.Type = "os";
  auto resolved = f->Resolved;
  auto backend = f->Backend;
  auto secrets = f->Secrets;
  auto token_source = f->TokenSource;
  auto signer = f->Authorizer();
  auto client = f->HTTPClient();
  ASSERT_TRUE(client.ok()) << client.error().Message();
  f.reset();

  EXPECT_TRUE(base::Is(resolved().error(), ErrFactoryGone));
  EXPECT_TRUE(base::Is(backend().error(), ErrFactoryGone));
  EXPECT_TRUE(base::Is(secrets().error(), ErrFactoryGone));
  EXPECT_TRUE(base::Is(token_source(base::Context()).error(), ErrFactoryGone));

  auto req = httpx::NewRequest("GET", "http://127.0.0.1:1/api/repos");
  ASSERT_TRUE(req.ok());
  httpx::Request signed_req = *req;
  EXPECT_TRUE(base::Is(signer->Authorize(base::Context(), signed_req), ErrFactoryGone));
  EXPECT_TRUE(base::Is(signer->Source(base::Context(), auth::Profile{"127.0.0.1:1", "http://127.0.0.1:1"}).error(),
                       ErrFactoryGone));
  // The client's probe guard asks the Factory for the profile first.
  auto resp = (*client)->Do(base::Context(), std::move(*req));
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(base::Is(resp.error(), ErrFactoryGone)) << resp.error().Message();
}

// The guard resolves the profile before every request, so a command that
// changes the profile on its way (a login, a new profile) is guarded by the
// API URL it now has, and a resolution that fails refuses the request.
TEST(Factory, GuardResolvesTheProfileBeforeEveryRequest) {
  // An injection-like search: refused on the API origin only.
  const std::string probe = "http://127.0.0.1:1/api/repos?q=union+select";
  for (bool long_lived : {false, true}) {
    auto f = NewFactory();
    f->LongLived = long_lived;
    std::string api_url = "http://127.0.0.1:1";
    bool broken = false;
    int resolutions = 0;
    f->Resolved = [&]() -> base::Result<config::Resolved> {
      ++resolutions;
      if (broken) return base::Error::New("config.yml: cannot be read");
      config::Resolved r;
      r.Hostname = "127.0.0.1:1";
      r.Product = "os";
      r.APIURL = api_url;
      return r;
    };
    auto client = f->UnsignedHTTPClient();
    ASSERT_TRUE(client.ok()) << client.error().Message();
    auto send = [&] {
      auto req = httpx::NewRequest("GET", probe);
      EXPECT_TRUE(req.ok());
      auto resp = (*client)->Do(base::Context(), std::move(*req));
      EXPECT_FALSE(resp.ok());  // refused, or nothing listens
      return resp.ok() ? std::string() : resp.error().Message();
    };
    const std::string refused = "tav did not send this request";
    EXPECT_NE(send().find(refused), std::string::npos) << long_lived;
    api_url = "http://127.0.0.2:1";
    EXPECT_EQ(send().find(refused), std::string::npos) << long_lived;
    broken = true;
    EXPECT_EQ(send(), "config.yml: cannot be read") << long_lived;
    EXPECT_EQ(resolutions, 3) << long_lived;
  }
}

// A transport that fails with a text of the server's or the network's.
class failingDoer : public hostinfo::Doer {
 public:
  explicit failingDoer(std::string reason) : reason_(std::move(reason)) {}
  base::Result<hostinfo::Response> Do(const base::Context&, const hostinfo::Request&) override {
    return base::Error::New(reason_);
  }

 private:
  std::string reason_;
};

// Why the edition could not be told is shown without the controls a
// terminal would act on, and without a registered secret.
TEST(Factory, ProbeFailureReasonIsFilteredAndRedacted) {
  const std::string evil =
      "bad\x1b]0;owned\x07 s3cr3t-value \xc2\x9b"
      "2J";
  struct Case {
    std::string name;
    std::function<base::Result<std::shared_ptr<hostinfo::Doer>>()> client;
  };
  const std::vector<Case> cases = {
      {"no client", [&]() -> base::Result<std::shared_ptr<hostinfo::Doer>> { return base::Error::New(evil); }},
      {"failed request",
       [&]() -> base::Result<std::shared_ptr<hostinfo::Doer>> {
         return std::shared_ptr<hostinfo::Doer>(std::make_shared<failingDoer>(evil));
       }},
  };
  for (const auto& c : cases) {
    auto f = NewFactory();
    auto set = iostreams::IOStreams::Test();
    set.ios->Redactor->Register("s3cr3t-value");
    f->IOStreams = [ios = set.ios]() { return ios; };
    f->ProbeClient = c.client;
    EXPECT_EQ(f->DetectProduct(base::Context(), "h.example", "http://127.0.0.1:1", "pass --type"), "") << c.name;
    std::string err = set.err->str();
    EXPECT_NE(err.find("warning: could not tell whether h.example is Tavrin OS or Tavrin Cloud ("), std::string::npos)
        << c.name << ": " << err;
    EXPECT_NE(err.find("bad ]0;owned "), std::string::npos) << c.name << ": " << err;
    EXPECT_EQ(err.find("s3cr3t-value"), std::string::npos) << c.name << ": " << err;
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << c.name;
    EXPECT_EQ(err.find("\xc2\x9b"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace tav::cmdutil
