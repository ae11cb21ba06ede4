// `tav config` against real files in a throwaway configuration directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "e2e/fixture.h"

namespace tav {
namespace {

// Adds nothing to e2e::HomeTest: the Tav, TavWith, Write and File helpers and home_ used below all
// come from that base.
class ConfigCmd : public e2e::HomeTest {};

TEST_F(ConfigCmd, ListWithoutAHostShowsTheTwoGlobalSettings) {
  // No file has been written yet, so both values are the built-in defaults: current_host empty and
  // update_notice true.
  auto r = Tav({"config", "list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "current_host\t\nupdate_notice\ttrue\n");
  // The same two rows in the same order, as a JSON array of key/value objects followed by one
  // newline.
  auto json = Tav({"config", "list", "--output", "json"});
  EXPECT_EQ(json.out, R"([{"key":"current_host","value":""},{"key":"update_notice","value":"true"}])"
                      "\n");
}

TEST_F(ConfigCmd, GetRefusals) {
  auto unknown = Tav({"config", "get", "nope"});
  EXPECT_EQ(unknown.exit_code, 2);
  // An unknown key is a usage error (exit 2), and its message lists all seven keys in the order
  // that list prints them.
  EXPECT_EQ(unknown.err,
            "Error: unknown config key \"nope\"; valid keys are: current_host, update_notice, product, api_url, "
            "registry_url, web_url, owner\n");
  auto no_host = Tav({"config", "get", "api_url"});
  // api_url is a profile key, and with no --hostname and no current_host there is no profile to
  // read it from, so this is a usage error too.
  EXPECT_EQ(no_host.exit_code, 2);
  EXPECT_EQ(no_host.err,
            "Error: api_url belongs to a profile, but no host is selected; pass --hostname, run 'tav profile use "
            "<host>' or 'tav profile add <host>'\n");
}

TEST_F(ConfigCmd, UpdateNoticeFollowsTheEnvironment) {
  Write("config.yml", "update_notice: true\n");
  // Each case runs tav with TAVRIN_NO_UPDATE_NOTICE set to env while config.yml holds true; only
  // "1" turns the notice off, and "0", "false" and the empty string all leave the stored true.
  struct Case {
    std::string env;
    std::string want;
  } cases[] = {{"1", "false\n"}, {"0", "true\n"}, {"false", "true\n"}, {"", "true\n"}};
  for (const auto& c : cases) {
    auto r = TavWith({"config", "get", "update_notice"}, {{"TAVRIN_NO_UPDATE_NOTICE", c.env}});
    EXPECT_EQ(r.out, c.want) << c.env;
  }
  // set accepts only values it can read as a boolean: "maybe" is refused, "0" is stored as false,
  // and a blank " " removes the key from config.yml.
  EXPECT_EQ(Tav({"config", "set", "update_notice", "maybe"}).exit_code, 2);
  ASSERT_EQ(Tav({"config", "set", "update_notice", "0"}).exit_code, 0);
  EXPECT_EQ(File("config.yml"), "update_notice: false\n");
  ASSERT_EQ(Tav({"config", "set", "update_notice", " "}).exit_code, 0);
  EXPECT_EQ(File("config.yml").find("update_notice"), std::string::npos);
}

TEST_F(ConfigCmd, CurrentHostIsStoredAsTheProfileKey) {
  auto r = Tav({"config", "set", "current_host", "https://Reg.Example.COM:8443"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(File("config.yml"), "current_host: reg.example.com:8443\n");
  EXPECT_EQ(Tav({"config", "get", "current_host"}).out, "reg.example.com:8443\n");
  // A URL with a path cannot be read as a host key, so it is refused with exit 2.
  EXPECT_EQ(Tav({"config", "set", "current_host", "https://reg.example.com/path"}).exit_code, 2);
  ASSERT_EQ(Tav({"config", "set", "current_host", ""}).exit_code, 0);
  EXPECT_EQ(File("config.yml").find("current_host"), std::string::npos);
}

TEST_F(ConfigCmd, ProfileSettingsOfTheSelectedHost) {
  // A host that has no profile yet: set creates it with only that field.
  auto set = Tav({"config", "set", "api_url", "https://panel.example.org", "--hostname", "reg.example.org"});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(File("hosts.yml"), "reg.example.org:\n  api_url: https://panel.example.org\n");

  // The product is trimmed and lowercased, so " CLOUD " is stored as cloud; an empty owner is kept
  // as the quoted "" and not removed.
  ASSERT_EQ(Tav({"config", "set", "product", " CLOUD ", "--hostname", "reg.example.org"}).exit_code, 0);
  ASSERT_EQ(Tav({"config", "set", "owner", "", "--hostname", "reg.example.org"}).exit_code, 0);
  // The fields are written in a fixed order (product, api_url, owner) and not in the order they
  // were set: product was set after api_url but comes first.
  EXPECT_EQ(File("hosts.yml"),
            "reg.example.org:\n  product: cloud\n  api_url: https://panel.example.org\n  owner: \"\"\n");

  for (const char* bad : {"a/b", "..", "x y"}) {
    auto r = Tav({"config", "set", "owner", bad, "--hostname", "reg.example.org"});
    EXPECT_EQ(r.exit_code, 2) << bad;
    // rfind with position 0 tests only for a prefix, so each refusal may give its own reason after
    // "owner must ".
    EXPECT_EQ(r.err.rfind("Error: owner must ", 0), 0u) << r.err;
  }
  auto url = Tav({"config", "set", "registry_url", "https://u:p@reg.example.org", "--hostname", "reg.example.org"});
  EXPECT_EQ(url.exit_code, 2);
  EXPECT_EQ(url.err, "Error: registry_url must not contain credentials\n");
  // Unlike owner, an empty product removes the field from the profile.
  ASSERT_EQ(Tav({"config", "set", "product", "", "--hostname", "reg.example.org"}).exit_code, 0);
  EXPECT_EQ(File("hosts.yml"), "reg.example.org:\n  api_url: https://panel.example.org\n  owner: \"\"\n");
}

TEST_F(ConfigCmd, EffectiveValuesResolveFlagsEnvironmentAndProfile) {
  Write("hosts.yml", "reg.example.org:\n  product: os\n  api_url: https://panel.example.org\n");
  Write("config.yml", "current_host: reg.example.org\n");
  auto list = Tav({"config", "list", "--output", "json"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  auto j = nlohmann::json::parse(list.out);
  // The indices follow the list order: 0 current_host, 1 update_notice, 2 product, 3 api_url, 4
  // registry_url, 5 web_url, 6 owner; owner is unset here and reads as empty.
  ASSERT_EQ(j.size(), 7u);
  EXPECT_EQ(j[2]["value"], "os");
  EXPECT_EQ(j[3]["value"], "https://panel.example.org");
  EXPECT_EQ(j[6]["value"], "");
  // the environment beats the profile, the flag beats the environment
  auto env = TavWith({"config", "get", "api_url"}, {{"TAVRIN_API_URL", "https://env.example.org"}});
  EXPECT_EQ(env.out, "https://env.example.org\n");
  auto flag = TavWith({"config", "get", "api_url", "--api-url", "https://flag.example.org"},
                      {{"TAVRIN_API_URL", "https://env.example.org"}});
  EXPECT_EQ(flag.out, "https://flag.example.org\n");
}

// A stored URL that the profile check refuses stops every command that
// resolves the profile, list and get included: a usage error that names the
// key in hosts.yml, whatever the fault. set refuses such a value before it
// writes (a query or a fragment only in a URL that routes are appended to).
TEST_F(ConfigCmd, AStoredURLTheCheckRefusesIsAUsageErrorNamingIt) {
  Write("config.yml", "current_host: reg.example.org\n");
  // Each pair holds a stored api_url and the reason the check gives for refusing it.
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://panel.example.org", "must be an absolute http or https URL"},
      {"https://u:p@panel.example.org", "must not contain credentials"},
      {"https://panel.example.org/api?x=1", "must not contain a query or a fragment"},
      {"https://panel.example.org/#top", "must not contain a query or a fragment"},
  };
  for (const auto& [url, refusal] : cases) {
    SCOPED_TRACE(url);
    const std::string hosts = "reg.example.org:\n  product: os\n  api_url: \"" + url + "\"\n";
    Write("hosts.yml", hosts);
    // get registry_url fails on the bad api_url as well, so the whole selected profile is checked
    // and not just the key that was asked for.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"config", "list"}, std::vector<std::string>{"config", "get", "registry_url"}}) {
      auto r = Tav(args);
      EXPECT_EQ(r.exit_code, 2) << args.back();
      EXPECT_EQ(r.err, "Error: api_url in hosts.yml: " + refusal + "\n");
      EXPECT_EQ(r.out, "");
    }
    const std::string key = url.find_first_of("?#") == std::string::npos ? "web_url" : "registry_url";
    auto set = Tav({"config", "set", key, url});
    EXPECT_EQ(set.exit_code, 2);
    EXPECT_EQ(set.err, "Error: " + key + " " + refusal + "\n");
    // The refused set left hosts.yml byte for byte as it was written above.
    EXPECT_EQ(File("hosts.yml"), hosts);
  }
}

// The web URL as a browser's address bar shows a single-page panel ("/#/")
// or with a query is taken from every source and stored as it is.
TEST_F(ConfigCmd, AWebURLWithAQueryOrAFragmentIsTakenFromEverySource) {
  Write("config.yml", "current_host: reg.example.org\n");
  for (const std::string url : {"https://panel.example.org/#/", "https://panel.example.org/?lang=en"}) {
    SCOPED_TRACE(url);
    Write("hosts.yml", "reg.example.org:\n  product: os\n");
    auto set = Tav({"config", "set", "web_url", url});
    ASSERT_EQ(set.exit_code, 0) << set.err;
    EXPECT_EQ(File("hosts.yml"), "reg.example.org:\n  product: os\n  web_url: " + url + "\n");
    EXPECT_EQ(Tav({"config", "get", "web_url"}).out, url + "\n");
    auto list = Tav({"config", "list"});
    EXPECT_EQ(list.exit_code, 0) << list.err;
    EXPECT_NE(list.out.find("web_url\t" + url + "\n"), std::string::npos) << list.out;

    // The stored web_url is dropped so that the environment and the flag are each the only source
    // of the value.
    Write("hosts.yml", "reg.example.org:\n  product: os\n");
    EXPECT_EQ(TavWith({"config", "get", "web_url"}, {{"TAVRIN_WEB_URL", url}}).out, url + "\n");
    EXPECT_EQ(Tav({"config", "get", "web_url", "--web-url", url}).out, url + "\n");
    // profile add takes the same URL from its flag and stores it in a new profile, which get then
    // reads back through --hostname.
    auto add = Tav({"profile", "add", "other.example.org", "--type", "os", "--web-url", url});
    ASSERT_EQ(add.exit_code, 0) << add.err;
    EXPECT_NE(File("hosts.yml").find("other.example.org:\n  product: os\n"), std::string::npos);
    EXPECT_EQ(Tav({"config", "get", "web_url", "--hostname", "other.example.org"}).out, url + "\n");
    ASSERT_EQ(Tav({"profile", "remove", "other.example.org"}).exit_code, 0);
  }
}

TEST_F(ConfigCmd, NothingIsWrittenWhenACheckFails) {
  Write("hosts.yml", "reg.example.org:\n  product: os\n");
  EXPECT_EQ(Tav({"config", "set", "api_url", "ftp://x", "--hostname", "reg.example.org"}).exit_code, 2);
  EXPECT_EQ(Tav({"config", "set", "nope", "x"}).exit_code, 2);
  EXPECT_EQ(File("hosts.yml"), "reg.example.org:\n  product: os\n");
  EXPECT_EQ(File("config.yml"), "");
}

// A tav killed between creating its temporary file and renaming it leaves
// the file beside config.yml, hosts.yml or credentials.json; the next tav
// that writes the same file removes it, and nothing else.
TEST_F(ConfigCmd, TheNextWriteRemovesTemporaryFilesOfKilledRuns) {
  // Numeric suffixes look like the temporary files of killed runs; "tmp-notes" has no numeric
  // suffix and must survive every write.
  Write("config.yml.tmp-123456789", "current_host: half\n");
  Write("hosts.yml.tmp-8", "");
  Write("credentials.json.tmp-31337", "{\"h.example\":\"tok\"");
  Write("config.yml.tmp-notes", "mine\n");
  Write("credentials.json", "{\"h.example\":\"tok-abcdefgh\"}");
  ASSERT_EQ(::chmod(home_.Join("cfg/credentials.json").c_str(), 0600), 0);
  auto left = [&] { return testutil::Entries(home_.Join("cfg")); };

  // Writing config.yml clears only config.yml's leftovers and adds its lock file; the temporary
  // files beside hosts.yml and credentials.json stay until those files are written.
  ASSERT_EQ(Tav({"config", "set", "update_notice", "0"}).exit_code, 0);
  EXPECT_EQ(left(), (std::set<std::string>{"config.yml", "config.yml.lock", "config.yml.tmp-notes", "hosts.yml.tmp-8",
                                           "credentials.json", "credentials.json.tmp-31337"}));

  ASSERT_EQ(Tav({"config", "set", "api_url", "https://panel.example.org", "--hostname", "reg.example.org"}).exit_code,
            0);
  // Logging out writes credentials.json, which removes its temporary file and leaves
  // credentials.json.lock; the set before it did the same for hosts.yml.
  auto logout = Tav({"--hostname", "h.example", "--type", "os", "--insecure-storage", "auth", "logout"});
  EXPECT_EQ(logout.exit_code, 0) << logout.err;
  EXPECT_EQ(left(), (std::set<std::string>{"config.yml", "config.yml.lock", "config.yml.tmp-notes", "hosts.yml",
                                           "hosts.yml.lock", "credentials.json", "credentials.json.lock"}));
}

// The program's own files are read only when they are regular files: a
// FIFO would make the reader wait for a writer forever. A directory fails
// as reading it does.
TEST_F(ConfigCmd, OwnFilesThatAreNotRegularFilesAreReadErrors) {
  // Writing any file first makes sure the cfg directory exists for mkfifo and create_directory.
  Write("placeholder", "");
  for (const char* name : {"hosts.yml", "config.yml"}) {
    std::string path = home_.Join(std::string("cfg/") + name);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto r = Tav({"config", "list", "--hostname", "reg.example.org"});
    // A file that cannot be read exits 1, not 2: it is a read error and not a usage error.
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_THAT(r.err, ::testing::HasSubstr("reading " + path + ": open " + path + ": not a regular file")) << r.err;
    // The FIFO is removed so that the same path can be tried again as a directory.
    ASSERT_EQ(::unlink(path.c_str()), 0);

    ASSERT_TRUE(std::filesystem::create_directory(path));
    r = Tav({"config", "list", "--hostname", "reg.example.org"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // For a directory the open gets through and the read fails, so the message says "read" and not
    // "open".
    EXPECT_THAT(r.err, ::testing::HasSubstr("reading " + path + ": read " + path + ": Is a directory\n")) << r.err;
    ASSERT_TRUE(std::filesystem::remove(path));
  }
}

// An alias bomb of a few hundred bytes is refused before it is expanded.
TEST_F(ConfigCmd, AnchorsAndAliasesInOwnFilesAreRefused) {
  // Level a holds 9 scalars and each later letter lists 9 aliases of the one before it, so z
  // expands to 9^26 scalars from a text of a few hundred bytes.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'z'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + std::string(1, c) + " [";
    for (int i = 0; i < 9; ++i) bomb += (i ? ", *" : "*") + prev;
    bomb += "]\n";
  }
  Write("hosts.yml", bomb);
  auto r = Tav({"config", "list", "--hostname", "reg.example.org"});
  // Refusing the anchors is a read error (exit 1), reported before any expansion could take the
  // process's memory.
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_THAT(r.err, ::testing::HasSubstr("anchors and aliases are not allowed"));
}

}  // namespace
}  // namespace tav
