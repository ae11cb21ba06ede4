#include <gtest/gtest.h>

#include "mcpserver/internal.h"

namespace tav::mcpserver {
namespace {

api::AccessTokenCreated answer(std::string token) {
  api::AccessTokenCreated c;
  c.ID = "id-1";
  c.Name = "ci";
  c.Scopes = {"repo:read"};
  c.ExpirationDate = base::Time::Date(2027, 1, 2, 3, 4, 5);
  c.CreatedAt = base::Time::Date(2026, 1, 2);
  c.Token = secret::String(std::move(token));
  return c;
}

// The secret is handed out whole and from then on blanked out of what the
// server filters, even when it is shorter than the process redactor's
// minimum; an answer without one adds nothing and names the token.
TEST(AccessSecret, HandsOutTheSecretOnceAndRemembersIt) {
  Deps deps;
  deps.created = std::make_shared<secretSet>();

  auto empty = accessSecret(deps, answer(""));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(),
            "the token \"ci\" was saved, but the server's answer held no secret; revoke it in the Tavrin settings");
  EXPECT_EQ(deps.redact("ci abc"), "ci abc");

  auto got = accessSecret(deps, answer("abc"));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->dump(),
            R"({"id":"id-1","name":"ci","scopes":["repo:read"],"expiresAt":"2027-01-02T03:04:05Z","token":"abc"})");
  EXPECT_EQ(deps.redact("token abc seen"), "token [REDACTED] seen");
}

}  // namespace
}  // namespace tav::mcpserver
