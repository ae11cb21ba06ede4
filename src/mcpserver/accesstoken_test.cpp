#include <algorithm>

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

// What a client sees of create_access_token: the scopes are a list of
// texts, and everything but the expiry is required.
TEST(AccessTokenTools, CreateTakesAListOfScopeTexts) {
  Deps deps;
  std::vector<Tool> tools = accessTokenTools(deps);
  auto create = std::find_if(tools.begin(), tools.end(), [](const Tool& t) { return t.name == "create_access_token"; });
  ASSERT_NE(create, tools.end());
  Tool t = addTool(*create, deps);
  EXPECT_EQ(t.inputSchema["properties"]["scopes"]["type"], "array");
  EXPECT_EQ(t.inputSchema["properties"]["scopes"]["items"], json({{"type", "string"}}));
  EXPECT_EQ(t.inputSchema["required"], json({"name", "scopes", "confirm"}));
}

}  // namespace
}  // namespace tav::mcpserver
