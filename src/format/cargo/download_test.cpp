/*
 * Tests the download side of the Cargo format. Pure helper tests cover the sparse index path and
 * prefix, version picking and listing, index line parsing, and download URL templates with their
 * origin fallback. Full Download runs against a local HTTP server cover the canonical-name lookup,
 * an auth challenge, unverified and pinned yanked downloads, and a table of failures. Each failure
 * is checked for its message, its exit code (2 for usage, 1 otherwise) and an output directory
 * left absent or empty.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/encoding.h"
#include "download/fetcher.h"
#include "download/testing.h"
#include "errs/errs.h"
#include "format/cargo/cargo.h"
#include "format/cargo/internal.h"
#include "format/transfer.h"
#include "httptest/server.h"
#include "httpx/client.h"
#include "platform/hash.h"
#include "testutil/tempdir.h"

namespace tav::cargo {
namespace {

using httptest::Reply;

// Builds an index entry for "demo" with no checksum, so pickEntry and listVersions see only names,
// versions and yanked flags.
indexEntry E(std::string vers, bool yanked = false, std::string name = "demo") {
  return {.Name = std::move(name), .Vers = std::move(vers), .Cksum = "", .Yanked = yanked};
}

// Hex SHA-256 of data, in the form the index's cksum field carries.
std::string Sha256Hex(const std::string& data) {
  platform::Hash h("sha256");
  h.Write(data);
  return base::Hex(h.Sum());
}

TEST(CargoIndexPath, ByLength) {
  // One- and two-character names go under "1/" and "2/", three under "3/<first char>/", and longer
  // ones under their first two and next two characters. The path is lower-cased ("Serde" gives
  // se/rd/serde) and '-' is kept.
  const std::pair<std::string, std::string> cases[] = {{"a", "1/a"},
                                                       {"ab", "2/ab"},
                                                       {"abc", "3/a/abc"},
                                                       {"Serde", "se/rd/serde"},
                                                       {"my-crate", "my/-c/my-crate"},
                                                       {"xyzw", "xy/zw/xyzw"}};
  for (const auto& [name, want] : cases) EXPECT_EQ(indexPath(name), want) << name;
  EXPECT_EQ(indexPrefix("AbC"), (std::pair<std::string, std::string>{"3/A", "3/a"}));
  // sameCrate ignores case and treats '-' and '_' alike, but a missing separator still makes a
  // different crate.
  EXPECT_TRUE(sameCrate("My-Crate", "my_crate"));
  EXPECT_FALSE(sameCrate("mycrate", "my_crate"));
}

TEST(CargoPick, LatestPinnedAndYanked) {
  struct Case {
    std::vector<indexEntry> entries;
    std::string version, want;
  } cases[] = {
      {{E("1.0.0-rc.1"), E("0.9.0"), E("0.9.0-alpha")}, "", "0.9.0"},
      {{E("1.0.0-beta.2"), E("1.0.0-beta.11"), E("1.0.0-alpha")}, "", "1.0.0-beta.11"},
      {{E("2.0.0", true), E("1.5.0"), E("bogus")}, "", "1.5.0"},
      {{E("2.0.0", true), E("1.5.0")}, "2.0.0", "2.0.0"},
      {{E("1.0.0+a"), E("1.0.0+b")}, "", "1.0.0+a"},
      {{E("1.2.3")}, "01.2.3", "demo has no version \"01.2.3\" (versions: 1.2.3)"},
      {{E("01.2.3")}, "01.2.3", "01.2.3"},
      {{E("1.0.0", true), E("2.0.0-rc.1", true)},
       "",
       "every version of demo is yanked (versions: 1.0.0 (yanked), 2.0.0-rc.1 (yanked)); name one with --version to "
       "download it anyway"},
  };
  // A release beats a higher pre-release (0.9.0 over 1.0.0-rc.1), and numeric pre-release parts
  // compare as numbers (beta.11 over beta.2). Yanked and unparsable entries are skipped unless
  // pinned, and a tie that differs only in build metadata keeps the first. A pinned version is
  // matched as text, so "01.2.3" finds only "01.2.3".
  for (const auto& c : cases) {
    auto got = pickEntry(c.entries, "demo", c.version);
    EXPECT_EQ(got.ok() ? got->Vers : got.error().Message(), c.want);
  }
  // Versions 1.0.0 to 1.0.11 with the last one yanked; listVersions shows only the last ten, from
  // 1.0.2, and then "...".
  std::vector<indexEntry> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back(E("1.0." + std::to_string(i), i == 11));
  // Texts of the index are clipped after 60 bytes, never inside a UTF-8 sequence.
  std::string long_pre = "1.0.0-" + std::string(53, 'a') + "\xc3\xa9" + "tail";
  // 59 ASCII bytes come before a two-byte sequence that would cross the 60-byte mark, so the clip
  // ends after the 53 'a's.
  EXPECT_EQ(listVersions({E(long_pre, true)}), "1.0.0-" + std::string(53, 'a') + "... (yanked)");
  EXPECT_EQ(listVersions(twelve),
            "1.0.2, 1.0.3, 1.0.4, 1.0.5, 1.0.6, 1.0.7, 1.0.8, 1.0.9, 1.0.10, 1.0.11 (yanked), ...");
}

TEST(CargoIndex, ParsesLinesAndNamesTheBrokenOne) {
  // CRLF, blank and whitespace-only lines are skipped. Unknown fields such as deps are ignored,
  // field names match in any case, and a null cksum reads as empty.
  auto ok = parseIndex(
      "{\"name\":\"demo\",\"vers\":\"1.0.0\",\"deps\":[{\"x\":1}],\"cksum\":\"ab\",\"yanked\":false}\r\n\r\n  \n"
      "{\"NAME\":\"Demo\",\"Vers\":\"1.1.0\",\"yanked\":true,\"cksum\":null}");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].Cksum, "ab");
  EXPECT_EQ((*ok)[1].Name, "Demo");
  EXPECT_TRUE((*ok)[1].Yanked);
  const std::pair<std::string, std::string> bad[] = {
      {"{\"vers\":\"1.0.0\"}\n{\"vers\":\"1.0.1\"}\n{broken\n", "line 3 is not a JSON object: "},
      {"\n\n[1]\n", "line 3 is not a JSON object: json: cannot unmarshal array into an index entry"},
      {"{\"vers\":\"1.0.0\",\"yanked\":\"no\"}", "line 1 is not a JSON object: json: cannot unmarshal string"},
      {"{\"name\":\"demo\"}", "line 1 has no version"},
  };
  for (const auto& [text, want] : bad) {
    auto got = parseIndex(text);
    ASSERT_FALSE(got.ok()) << want;
    EXPECT_EQ(got.error().Message().substr(0, want.size()), want);
  }
}

TEST(CargoCrateURL, TemplatesAndOrigins) {
  const std::string base = "http://127.0.0.1:9/r";
  indexEntry e{.Name = "My_Crate", .Vers = "1.0.0+b", .Cksum = "abc", .Yanked = false};
  // Covered in turn: an empty "dl", a template-less "dl" with trailing slashes, every marker (with
  // the name kept as written and an unknown marker copied), and three fallbacks to canonical:
  // another host, another port, and a relative path.
  const std::pair<std::string, std::string> cases[] = {
      {"", base + "/api/v1/crates/My_Crate/1.0.0+b/download"},
      {base + "/files//", base + "/files/My_Crate/1.0.0+b/download"},
      {base + "/{prefix}/{lowerprefix}/{crate}-{version}.crate?s={sha256-checksum}{other}",
       base + "/My/_C/my/_c/My_Crate-1.0.0+b.crate?s=abc{other}"},
      {"https://elsewhere.example/{crate}", base + "/api/v1/crates/My_Crate/1.0.0+b/download"},
      {"http://127.0.0.1:10/{crate}", base + "/api/v1/crates/My_Crate/1.0.0+b/download"},
      {"/relative/{crate}", base + "/api/v1/crates/My_Crate/1.0.0+b/download"},
  };
  for (const auto& [dl, want] : cases) {
    auto got = crateURL(dl, base, e);
    ASSERT_TRUE(got.ok()) << dl;
    EXPECT_EQ(*got, want) << dl;
  }
  // ".." as a crate name is refused by JoinPath, and exit code 2 marks it as a usage error.
  auto bad = crateURL("", base, {.Name = "..", .Vers = "1.0.0"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(errs::ExitCode(bad.error()), 2);
}

// Each test gets one local server and a temporary directory. Request points a test fetcher at
// <server>/r with user tavrin and a token, and writes into <dir>/out.
class CargoDownload : public ::testing::Test {
 protected:
  format::DownloadRequest Request(const std::string& name, const std::string& version = "") {
    auto f = download::TestFetcher(srv_.URL() + "/r", {"tavrin", secret::String("tok-123456")});
    format::DownloadRequest req;
    req.Name = name;
    req.Version = version;
    req.Dir = dir_.Join("out");
    req.Target.Fetcher = f;
    return req;
  }
  // One index line whose cksum is the SHA-256 of the bytes the server will serve for that version.
  std::string Line(const std::string& name, const std::string& vers, const std::string& data, bool yanked = false) {
    return "{\"name\":\"" + name + "\",\"vers\":\"" + vers + "\",\"deps\":[],\"cksum\":\"" + Sha256Hex(data) +
           "\",\"features\":{},\"yanked\":" + (yanked ? "true" : "false") + "}\n";
  }
  httptest::Server srv_;
  testutil::TempDir dir_;
};

TEST_F(CargoDownload, FindsTheCanonicalNameAndVerifies) {
  // The "dl" template is on the same origin, so the expanded /r/dl/<crate>/<version> URL is used
  // rather than the canonical one.
  srv_.On("/r/config.json", Reply::Text(R"({"dl":")" + srv_.URL() + R"(/r/dl/{crate}/{version}"})"));
  // The file holds another crate and three spellings of this one; of 1.0.0, 1.1.0 and the yanked
  // 2.0.0, latest gives 1.1.0, fetched under its index spelling My-Crate.
  srv_.On("/r/my/-c/my-crate",
          Reply::Text(Line("other", "9.0.0", "x") + Line("my_crate", "1.0.0", "one") +
                      Line("My-Crate", "1.1.0", "eleven") + Line("my_crate", "2.0.0", "two", true)));
  // The first reply is a 401 with a Bearer challenge and the second serves the crate; with
  // auth-scheme raw the retry sends the bare token.
  srv_.On("/r/dl/My-Crate/1.1.0",
          {Reply::Of(401).With("WWW-Authenticate", "Bearer realm=\"x\""), Reply::Text("eleven")});
  srv_.On("/r/dl/my_crate/2.0.0", Reply::Text("two"));
  auto req = Request("my-crate", "latest");
  req.Options["auth-scheme"] = "raw";
  auto got = Format().Download(base::Context(), req);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->Files.size(), 1u);
  EXPECT_EQ(got->Files[0].Version, "1.1.0");
  EXPECT_EQ(got->Files[0].File.Path, dir_.Join("out/my-crate-1.1.0.crate"));
  EXPECT_EQ(got->Files[0].File.Verified, std::vector<std::string>{"sha256"});
  EXPECT_EQ(dir_.Read("out/my-crate-1.1.0.crate"), "eleven");
  auto reqs = srv_.Requests();
  // Four requests: config.json, the index, the refused attempt and the retry.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[3].Header("Authorization"), "tok-123456");  // raw, after the challenge

  // An entry without a checksum is stored unverified.
  srv_.On("/r/3/a/abc", Reply::Text("{\"name\":\"abc\",\"vers\":\"0.1.0\"}\n"));
  srv_.On("/r/dl/abc/0.1.0", Reply::Text("unverified"));
  auto plain = Format().Download(base::Context(), Request("abc"));
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  EXPECT_TRUE(plain->Files[0].File.Verified.empty());
  EXPECT_EQ(dir_.Read("out/abc-0.1.0.crate"), "unverified");

  // A yanked version named with --version is downloaded.
  auto pinned = Format().Download(base::Context(), Request("my-crate", "2.0.0"));
  ASSERT_TRUE(pinned.ok()) << pinned.error().Message();
  EXPECT_EQ(dir_.Read("out/my-crate-2.0.0.crate"), "two");
}

TEST_F(CargoDownload, Failures) {
  // Each case runs against a fresh server. An empty config or index means no handler, which gives
  // a not-found reply; the crate is served at the canonical path because these configs name no
  // "dl".
  struct Case {
    std::string name, version, config, index, crate, want;
    int exit;
  } cases[] = {
      {"_a", "", "", "", "", "\"_a\" is not a crate name (letters, digits, '-' and '_', at most 64 characters)", 2},
      {std::string(65, 'a'), "", "", "", "", "is not a crate name", 2},
      {"demo", "1.0", "", "", "", "\"1.0\" is not a crate version (for example 1.2.3 or 2.0.0-rc.1)", 2},
      {"demo", "", "", "", "",
       "reading config.json of the registry (is " + srv_.URL() + "/r a Cargo repository?): ", 1},
      {"demo", "", "{\"dl\":5}", "", "",
       "config.json of " + srv_.URL() + "/r: is not valid JSON (is it a Cargo repository?): ", 1},
      {"demo", "", "{}", "", "", "the repository has no crate \"demo\": ", 1},
      {"demo", "", "{}", "{\"vers\":\"1.0.0\"}\nnope\n", "",
       "the index of demo is not valid: line 2 is not a JSON object", 1},
      {"demo", "", "{}", "{\"name\":\"other\",\"vers\":\"1.0.0\"}\n", "",
       "the index file of demo lists no version of it", 1},
      {"demo", "", "{}", "{\"name\":\"demo\",\"vers\":\"1.0.0\",\"cksum\":\"abc\"}\n", "",
       "the index of demo has an unusable checksum for 1.0.0: \"abc\" is not a sha256 digest", 1},
      {"demo", "", "{}", "{\"name\":\"demo\",\"vers\":\"1.0.0\",\"cksum\":\"" + std::string(5000, 'f') + "\"}\n", "",
       "the index of demo has an unusable checksum for 1.0.0: \"" + std::string(60, 'f') +
           "...\" is not a sha256 digest",
       1},
      {"demo", "", "{}", "{\"name\":\"demo\",\"vers\":\"1.0.0\",\"cksum\":\"" + Sha256Hex("good") + "\"}\n", "bad",
       "downloading demo-1.0.0.crate: demo-1.0.0.crate does not match its published sha256 digest", 1},
      {"demo", "", "{}", "{\"name\":\"demo\",\"vers\":\"1.0.0-a/../../x\"}\n", "",
       "\"demo-1.0.0-a/../../x.crate\" is not usable as a file name", 2},
  };
  for (const auto& c : cases) {
    httptest::Server s;
    if (!c.config.empty()) s.On("/r/config.json", Reply::Text(c.config));
    if (!c.index.empty()) s.On("/r/de/mo/demo", Reply::Text(c.index));
    s.On("/r/api/v1/crates/demo/1.0.0/download", Reply::Text(c.crate));
    auto req = Request(c.name, c.version);
    req.Target.Fetcher->RepoURL = s.URL() + "/r";
    std::string want = c.want;
    // Expected messages written with the fixture server's URL are rewritten to name this case's
    // server.
    if (auto at = want.find(srv_.URL()); at != std::string::npos) want.replace(at, srv_.URL().size(), s.URL());
    auto got = Format().Download(base::Context(), req);
    ASSERT_FALSE(got.ok()) << want;
    EXPECT_NE(got.error().Message().find(want), std::string::npos) << got.error().Message();
    EXPECT_EQ(errs::ExitCode(got.error()), c.exit) << want;
    EXPECT_TRUE(!std::filesystem::exists(dir_.Join("out")) || std::filesystem::is_empty(dir_.Join("out"))) << want;
  }
  // An unknown scheme is refused before any request, which leaves the fixture server with none.
  auto bad_scheme = Request("demo");
  bad_scheme.Options["auth-scheme"] = "digest";
  auto got = Format().Download(base::Context(), bad_scheme);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "unknown --auth-scheme \"digest\"; use basic, bearer or raw");
  EXPECT_TRUE(srv_.Requests().empty());
}

}  // namespace
}  // namespace tav::cargo
