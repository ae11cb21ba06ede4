#include "cmdutil/factory.h"

#include <gtest/gtest.h>

#include "auth/guard.h"
#include "httpx/client.h"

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

}  // namespace
}  // namespace tav::cmdutil
