// tav mcp as an agent's client meets it: the built tav on pipes, against the
// test panel, and the MCP SDK client driving it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/mcp_fixture.h"

namespace tav::e2e {
namespace {

// Reuses HomeTest unchanged so that the tests which start tav mcp without a panel share its setup
// under their own suite name.
class McpHome : public HomeTest {};

TEST_F(McpHome, ToolsListsTheCatalogueWithoutAProfile) {
  auto r = Tav({"mcp", "tools"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines;
  // Splits stdout at each newline, with s as the start of the current row and nl as its newline;
  // text after the last newline is not kept as a row.
  for (std::size_t s = 0, nl; (nl = r.out.find('\n', s)) != std::string::npos; s = nl + 1) {
    lines.push_back(r.out.substr(s, nl - s));
  }
  // At least two rows are needed so that the Contains check and lines.back() look at real
  // catalogue rows.
  ASSERT_GE(lines.size(), 2u);
  // Not on a terminal: tab-separated rows without the header.
  EXPECT_THAT(lines, ::testing::Contains("get_package\tread\tGet a package"));
  EXPECT_EQ(lines.back(), "whoami\tread\tWho am I");

  auto j = Tav({"mcp", "tools", "--output", "json"});
  ASSERT_EQ(j.exit_code, 0) << j.err;
  json tools = json::parse(j.out);
  // The JSON listing and the text listing describe the same catalogue, so each text row matches
  // one JSON entry.
  ASSERT_EQ(tools.size(), lines.size());
  std::vector<std::string> names;
  for (const json& t : tools) {
    names.push_back(t["name"]);
    // A read tool has tier R and no scope; a write tool names the scope the
    // write gate asks for.
    bool write = t["write"];
    EXPECT_EQ(t["tier"] == "R", !write) << t["name"];
    EXPECT_EQ(t.contains("scope"), write) << t["name"];
    // A destructive tool may not sit in tier W, so it has to be listed under some other tier.
    if (t["destructive"] == true) {
      EXPECT_NE(t["tier"], "W") << t["name"];
    }
    // Once an optional argument has been seen, any later required one fails the check; for
    // example, [required, optional, required] fails on the third argument.
    bool optional_seen = false;
    for (const json& a : t["arguments"]) {
      if (!a["required"].get<bool>()) optional_seen = true;
      EXPECT_FALSE(a["required"].get<bool>() && optional_seen) << "required arguments first in " << t["name"];
      EXPECT_FALSE(a["description"].get<std::string>().empty());
    }
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // names was filled in the same order as tools, so the position of get_repo in names is also its
  // index in tools.
  const json& getRepo = tools[std::find(names.begin(), names.end(), "get_repo") - names.begin()];
  EXPECT_EQ(getRepo["arguments"][0], json({{"name", "repo"},
                                           {"type", "string"},
                                           {"required", true},
                                           {"description", "the repository name, as list_repos returns it"}}));
}

TEST_F(McpHome, FlagsAndTheEndOfInput) {
  // The two flags conflict, and tav refuses before anything reaches stdout.
  auto both = Tav({"mcp", "--read-only", "--allow-writes"});
  EXPECT_NE(both.exit_code, 0) << both.err;
  EXPECT_THAT(both.err, ::testing::HasSubstr("read-only"));
  EXPECT_EQ(both.out, "");

  // Sends only the initialize request and then end of input, so the server answers once and exits
  // 0; the deprecated flag adds a warning and nothing else.
  auto warned = Tav({"mcp", "--allow-writes"}, std::string(kInit) + "\n");
  EXPECT_EQ(warned.exit_code, 0) << warned.err;
  EXPECT_THAT(warned.err, ::testing::HasSubstr("warning: --allow-writes is deprecated and changes nothing"));
  auto got = byId(warned.out);
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(got["init"]["result"]["serverInfo"]["name"], "tavrin");

  // Without a profile the server still serves; the tools say why they fail.
  auto bare = Tav({"mcp"}, std::string(kInit) + "\n" + call("w", "whoami") + "\n");
  EXPECT_EQ(bare.exit_code, 0) << bare.err;
  EXPECT_THAT(errorBody(byId(bare.out)["w"])["detail"].get<std::string>(),
              ::testing::HasSubstr("no host is selected; start tav mcp with --hostname or TAVRIN_HOST"));
}

TEST_F(McpHome, AnInterruptEndsTheServerWithSuccess) {
  McpProcess c({testutil::TavPath(), "mcp"}, Env());
  c.Send(kInit);
  EXPECT_NE(c.ReadLine().find("\"serverInfo\""), std::string::npos);
  // The signal arrives after the initialize response has been read, so the server is idle in its
  // read loop and must still exit with status 0.
  c.Signal(SIGINT);
  EXPECT_EQ(c.Wait(), 0);
}

TEST_F(McpHome, TheEndOfInputEndsTheServerWithSuccess) {
  McpProcess c({testutil::TavPath(), "mcp"}, Env());
  c.Send(kInit);
  EXPECT_NE(c.ReadLine().find("\"serverInfo\""), std::string::npos);
  c.Send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(c.ReadLine(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  c.CloseInput();
  // An empty line means stdout reached end of file once input was closed, which shows the server
  // stopped on its own.
  EXPECT_EQ(c.ReadLine(), "");
  EXPECT_EQ(c.Wait(), 0);
}

TEST_F(McpHome, AClosedOutputEndsTheServerWithAnError) {
  // With stdout closed, writing the initialize response fails; the first line read then carries
  // the server's error message and the exit status is 1.
  McpProcess c({testutil::TavPath(), "mcp"}, Env(), /*close_stdout=*/true);
  c.Send(kInit);
  EXPECT_THAT(c.ReadLine(), ::testing::StartsWith("Error: mcp server: "));
  EXPECT_EQ(c.Wait(), 1);
}

class Mcp : public McpPanelTest {
 protected:
  // Start has to run before the panel is filled, and every test that calls Seed gets the same
  // data: account alice, a repo:read token, five repositories and the npm package routes.
  void Seed() {
    Start();
    p_.AddAccount({.Username = "alice"});
    token_ = p_.IssueToken("alice", {"repo:read"}, "agent");
    panel::Repo libs{.Owner = "alice", .Name = "libs", .Description = "token " + token_, .Type = "MAVEN"};
    // Two directory entries, com at the root and acme under com, so listing the root of libs
    // returns one item.
    libs.Contents = {{"", "com", true, 0, {}}, {"com", "acme", true, 0, {}}};
    p_.AddRepo(libs);
    p_.AddRepo({.Owner = "alice", .Name = "web", .Type = "NPM"});
    // Adds three PyPI repositories named with the py prefix, for five repositories in all;
    // list_repos with limit 2 therefore comes back truncated.
    p_.AddRepos(3, "alice", "PYPI", "py");
    // If a contents request for web ever reached the panel it would get a 404; the npmtree call is
    // expected to be refused for its NPM type instead, with its own detail text.
    p_.Inject(panel::Fault::Status(404, "notFound")
                  .On("GET", Cloud() ? "/api/repos/{owner}/web/contents" : "/api/repos/web/contents"));
    std::string base = Cloud() ? "/api/npm/packages/{owner}/{repo}" : "/api/npm/packages/{repo}";
    p_.AddRoute({panel::Editions::kBoth, "GET", base, panel::Access::kSigned, "", [](panel::Exchange& x) {
                   x.Page(3, [](std::size_t i) {
                     return json{{"name", "pkg" + std::to_string(i)}, {"downloads", 10 * i}, {"meta", nullptr}};
                   });
                 }});
    p_.AddRoute(
        {panel::Editions::kBoth, "GET", base + "/{name}/tags", panel::Access::kSigned, "", [](panel::Exchange& x) {
           x.JSON(200, json::array({"latest", "next", "beta"}));
         }});
    p_.AddRoute({panel::Editions::kBoth, "GET", base + "/{name}/versions/{version}", panel::Access::kSigned, "",
                 [](panel::Exchange& x) {
                   x.JSON(200, {{"name", x.Param("name")}, {"version", x.Param("version")}, {"size", 1.5}});
                 }});
  }
};

TEST_P(Mcp, ReadToolsAgainstThePanel) {
  Seed();
  auto r = Serve({
      call("who", "whoami"),
      call("repos2", "list_repos", {{"limit", 2}}),
      call("maven", "list_repos", {{"format", " Maven "}}),
      call("cobol", "list_repos", {{"format", "cobol"}}),
      call("big", "list_repos", {{"limit", 201}}),
      call("libs", "get_repo", {{"repo", "libs"}}),
      call("tree", "list_repo_contents", {{"repo", "libs"}}),
      call("npmtree", "list_repo_contents", {{"repo", "web"}}),
      call("missing", "list_repo_contents", {{"repo", "nope"}}),
      call("pkgs", "list_packages", {{"repo", "web"}, {"format", "npm"}, {"limit", 3}}),
      call("pkgs2", "list_packages", {{"repo", "web"}, {"format", "npm"}, {"limit", 2}}),
      call("tags", "list_package_tags",
           {{"repo", "web"}, {"format", "npm"}, {"coordinates", "left-pad"}, {"limit", 2}}),
      call("show", "get_package", {{"repo", "web"}, {"coordinates", "left-pad@1.0.0"}}),
      call("ruby", "get_package", {{"repo", "web"}, {"format", "npm"}, {"coordinates", "x@1"}, {"platform", "java"}}),
      call("escape", "get_repo", {{"repo", "a%2Fb"}}),
  });
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The libs description holds the raw token, so any copy of it in the output means redaction
  // failed.
  EXPECT_EQ(r.out.find(token_), std::string::npos) << "the token leaves only as [REDACTED]";
  auto got = byId(r.out);

  json who = structured(got["who"]);
  EXPECT_EQ(who["username"], "alice");
  EXPECT_EQ(who["product"], Cloud() ? "cloud" : "os");
  EXPECT_EQ(who["scopes"], json({"repo:read"}));
  EXPECT_EQ(who["writesEnabled"], false);

  json two = structured(got["repos2"]);
  // With limit 2 against five repositories, two rows come back and truncated is true.
  EXPECT_EQ(two["count"], 2);
  EXPECT_EQ(two["truncated"], true);
  json maven = structured(got["maven"]);
  // The format value " Maven " is matched after trimming and without regard to case, and only libs
  // is a Maven repository.
  ASSERT_EQ(maven["count"], 1);
  EXPECT_EQ(maven["items"][0]["name"], "libs");
  EXPECT_EQ(maven["items"][0]["description"], "token [REDACTED]");
  EXPECT_EQ(maven["truncated"], false);
  EXPECT_EQ(errorBody(got["cobol"])["code"], "usageError");
  EXPECT_THAT(errorBody(got["cobol"])["detail"].get<std::string>(), ::testing::HasSubstr("unknown repository format"));
  EXPECT_EQ(errorBody(got["big"])["detail"], "limit must be between 1 and 200, got 201");

  EXPECT_EQ(structured(got["libs"])["type"], "MAVEN");
  json tree = structured(got["tree"]);
  EXPECT_EQ(tree["count"], 1);
  EXPECT_EQ(tree["items"][0]["name"], "com");
  EXPECT_EQ(errorBody(got["npmtree"])["detail"],
            "repository web is a NPM repository: only Maven repositories have a file tree to list; use list_packages");
  EXPECT_EQ(errorBody(got["missing"])["status"], 404);

  json pkgs = structured(got["pkgs"]);
  EXPECT_EQ(pkgs["count"], 3);
  EXPECT_EQ(pkgs["truncated"], false);
  EXPECT_EQ(pkgs["items"][2], json({{"name", "pkg2"}, {"downloads", 20}, {"meta", nullptr}}));
  EXPECT_EQ(structured(got["pkgs2"])["truncated"], true);
  json tags = structured(got["tags"]);
  // Two of the three tags are returned, each wrapped in an object under the key tag.
  EXPECT_EQ(tags["count"], 2);
  EXPECT_EQ(tags["truncated"], true);
  EXPECT_EQ(tags["items"][0], json({{"tag", "latest"}}));
  EXPECT_EQ(structured(got["show"]), json({{"name", "left-pad"}, {"version", "1.0.0"}, {"size", 1.5}}));
  EXPECT_EQ(errorBody(got["ruby"])["code"], "usageError");
  EXPECT_EQ(errorBody(got["escape"])["detail"],
            "invalid argument repo: it holds a percent escape such as %2e; give the plain text, tav escapes it");

  // What went out: pages of limit+1 rows; one format read for get_package;
  // nothing for the refused arguments.
  std::vector<std::string> sent = Lines(Sent());
  // has counts the sent lines that start with the prefix (rfind at position 0), and exactly counts
  // the lines equal to the whole string.
  auto has = [&](const std::string& prefix) {
    return std::count_if(sent.begin(), sent.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
  };
  auto exactly = [&](const std::string& line) { return std::count(sent.begin(), sent.end(), line); };
  // A limit of 2 becomes a request with size=3: the extra row only tells whether there are more.
  EXPECT_EQ(has("GET /api/repos?page=0&size=3"), 1) << ::testing::PrintToString(sent);
  EXPECT_EQ(exactly("GET " + Own("web")), 2) << "the contents check and get_package's format read";
  // The a%2Fb argument is refused before any request is built, so no request for it reaches the
  // panel.
  EXPECT_EQ(has("GET " + Own("a")), 0);
  for (const auto& s : sent) EXPECT_EQ(s.find("cobol"), std::string::npos) << s;
}

TEST_P(Mcp, DefaultLimitAsksPagesOf51) {
  Start();
  p_.AddAccount({.Username = "alice"});
  token_ = p_.IssueToken("alice");
  // Sixty repositories are more than the default limit of 50, so the result should be cut off.
  p_.AddRepos(60, "alice");
  auto r = Serve({call("all", "list_repos")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json list = structured(byId(r.out)["all"]);
  EXPECT_EQ(list["count"], 50);
  EXPECT_EQ(list["truncated"], true);
  // The 51st row of the first page says there are more: no second page.
  EXPECT_THAT(Lines(Sent()), ::testing::ElementsAre("GET /api/repos?page=0&size=51"));
}

TEST_P(Mcp, NotLoggedInIsAToolErrorAndTheServerGoesOn) {
  Start();
  // No account or token is set up, so the tool calls fail, but the ping after them must still be
  // answered.
  auto r = Serve({call("w", "whoami"), call("l", "list_repos"), R"({"jsonrpc":"2.0","id":"p","method":"ping"})"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto got = byId(r.out);
  EXPECT_THAT(errorBody(got["w"])["detail"].get<std::string>(),
              ::testing::HasSubstr("not logged in to " + p_.HostPort() + "; run `tav auth login` or set TAVRIN_TOKEN"));
  EXPECT_TRUE(got["p"].contains("result"));
}

// The MCP SDK client: version negotiation, the tool list, every read tool
// validated against its output schema.
TEST_P(Mcp, TheSDKClientUsesEveryReadTool) {
  // Skips the test when the SDK client is not available, passing on the reason SdkMissing gives.
  if (std::string why = SdkMissing(); !why.empty()) TAV_PEER_MISSING() << why;
  Seed();
  json calls = {{{"name", "whoami"}, {"arguments", json::object()}},
                {{"name", "list_repos"}, {"arguments", {{"limit", 2}}}},
                {{"name", "get_repo"}, {"arguments", {{"repo", "libs"}}}},
                {{"name", "list_repo_contents"}, {"arguments", {{"repo", "libs"}, {"path", "com"}}}},
                {{"name", "list_packages"}, {"arguments", {{"repo", "web"}, {"format", "npm"}}}},
                {{"name", "get_package"}, {"arguments", {{"repo", "web"}, {"coordinates", "left-pad@1.0.0"}}}},
                {{"name", "list_package_tags"}, {"arguments", {{"repo", "web"}, {"coordinates", "left-pad"}}}}};
  auto listing = Tav({"mcp", "tools", "--output", "json"});
  ASSERT_EQ(listing.exit_code, 0) << listing.err;
  std::size_t readTools = 0;
  // Counts the read tools of this build, with each entry whose write is false adding 1.
  for (const json& t : json::parse(listing.out)) readTools += t["write"] == false;
  // Runs the same calls under both protocol versions so that version negotiation is checked for
  // each.
  for (const std::string version : {"2025-11-25", "2025-06-18"}) {
    json report = RunSdk(calls, {}, version);
    EXPECT_EQ(report["protocolVersion"], version);
    EXPECT_EQ(report["server"]["name"], "tavrin");
    // A repo:read token: the read tools of this build, those called among them.
    EXPECT_EQ(report["tools"].size(), readTools);
    for (const json& c : calls) EXPECT_THAT(report["tools"], ::testing::Contains(c["name"]));
    for (const json& c : report["calls"]) {
      EXPECT_EQ(c["isError"], false) << c.dump();
      EXPECT_EQ(c["validated"], true) << c.dump();
    }
    // The tool list must not change during the session, so no list-changed notification is
    // expected.
    EXPECT_EQ(report["listChanged"], 0);
  }
}

// Runs every Mcp test once per panel edition, and Cloud() decides the owner-qualified paths used
// above.
INSTANTIATE_TEST_SUITE_P(Editions, Mcp, kEditions, EditionName);

}  // namespace
}  // namespace tav::e2e
