/*
 * Tests for the configuration store: the choice of its directory, the YAML codec of config.yml and
 * hosts.yml, natural ordering, loading, saving and updating files in a temporary directory, reuse
 * of decoded files and resolved profiles, several processes writing at once, and host selection.
 * Each StoreTest gets a fresh temporary directory whose "conf" subdirectory is not created, so
 * every test starts from missing files. The decoded-file cache and the resolve memo of store.cpp
 * live for the whole process and are shared by all tests; they stay apart only because each test's
 * paths differ. The concurrency test re-runs this same binary, and WriterEnvironment turns such a
 * child into a writer before any test runs.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "config/config.h"
#include "config/natural.h"
#include "platform/files.h"
#include "testutil/tempdir.h"

// StartWriter copies this whole environment into each child and adds the writer variable to it.
extern char** environ;

namespace tav::config {
namespace {

using testutil::Entries;

// stat follows symlinks, and any failure, not only a missing file, reads as false.
bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Writes text over the start of the file at path and puts its access and
// modification times back: an edit that keeps the size, the inode and the
// modification time, so that only the change time tells.
void EditInPlace(const std::string& path, const std::string& text) {
  // Taken before the write, so that the times put back below are the old ones.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  {
    // Opened for reading and writing, so nothing is truncated: the size stays as long as text is
    // no longer than the file, and callers pass texts of the same length as the old ones.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.is_open());
    ASSERT_TRUE(f.write(text.data(), static_cast<std::streamsize>(text.size())));
  }
  // times[0] is the access time and times[1] the modification time. The change time cannot be set
  // this way and moves on, so it is the only part of FileStamp left to notice the edit.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// ---- Directory -------------------------------------------------------------

TEST(Dir, PrecedenceOfTheVariables) {
  // Dir calls this only when neither variable decides the directory.
  auto home = [] { return base::Result<std::string>(std::string("/home/alice")); };
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  // TAVRIN_CONFIG_DIR is used as is, even when relative, and an empty value counts as unset.
  // XDG_CONFIG_HOME must start with "/". Join trims trailing slashes, and "//" trims down to the
  // root, which gives "/tavrin".
  const Case cases[] = {
      {{{"TAVRIN_CONFIG_DIR", "rel/dir"}, {"XDG_CONFIG_HOME", "/xdg"}}, "rel/dir"},
      {{{"TAVRIN_CONFIG_DIR", ""}, {"XDG_CONFIG_HOME", "/xdg"}}, "/xdg/tavrin"},
      {{{"XDG_CONFIG_HOME", "/xdg/"}}, "/xdg/tavrin"},
      {{{"XDG_CONFIG_HOME", "/xdg//"}}, "/xdg/tavrin"},
      {{{"XDG_CONFIG_HOME", "//"}}, "/tavrin"},
      {{{"XDG_CONFIG_HOME", "relative/xdg"}}, "/home/alice/.config/tavrin"},
      {{{"XDG_CONFIG_HOME", ""}}, "/home/alice/.config/tavrin"},
      {{}, "/home/alice/.config/tavrin"},
  };
  for (const auto& c : cases) {
    auto dir = Dir(MapLookup(c.env), home);
    ASSERT_TRUE(dir.ok()) << dir.error().Message();
    EXPECT_EQ(*dir, c.want);
  }
  const std::string kNoHome =
      "cannot find the home directory; set TAVRIN_CONFIG_DIR to choose where tav keeps its configuration";
  // A failing home function and one that returns an empty text give the same fixed message; the
  // failure's own text is not carried into it.
  auto failed = Dir(MapLookup({}), [] { return base::Result<std::string>(base::Error::New("$HOME is not defined")); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), kNoHome);
  auto empty = Dir(MapLookup({}), [] { return base::Result<std::string>(std::string()); });
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), kNoHome);
  // Trailing slashes on the home directory are trimmed by Join in the same way.
  auto slashes = Dir(MapLookup({}), [] { return base::Result<std::string>(std::string("/home/alice//")); });
  ASSERT_TRUE(slashes.ok());
  EXPECT_EQ(*slashes, "/home/alice/.config/tavrin");
}

// The files' paths have one "/" before their names, whatever the directory
// ends in.
TEST(Dir, TheFilesPathsHaveOneSlashBeforeTheirNames) {
  // "rel/" stays relative: only trailing slashes are trimmed, and only a directory made wholly of
  // slashes becomes the root.
  EXPECT_EQ(NewStore("/c//").ConfigPath(), "/c/config.yml");
  EXPECT_EQ(NewStore("/c").HostsPath(), "/c/hosts.yml");
  EXPECT_EQ(NewStore("/").ConfigPath(), "/config.yml");
  EXPECT_EQ(NewStore("rel/").HostsPath(), "rel/hosts.yml");
}

// ---- Round trip --------------------------------------------------------------

TEST(Codec, HostsRoundTripKeepsExtrasOrderAndEmptyOwner) {
  // Keys are out of order, owner is both "" and null, the server block holds an unknown key, and
  // extras of several shapes are present.
  const std::string in = R"(host10.example:
  product: os
host2.example:
  owner: ""
  custom: [1, "2", {deep: true}]
  server:
    release: 26.11.0
    api_url: https://host2.example:8443
    checked_at: 2025-03-04T05:06:07.5Z
    unknown_inside: dropped
  api_url: https://host2.example:8443
  zeta: "true"
  alpha: 012
"[::1]:8080":
  user: alice
  owner:
h1.example: {}
)";
  auto hosts = DecodeHosts(in);
  ASSERT_TRUE(hosts.ok()) << hosts.error().Message();
  ASSERT_EQ(hosts->size(), 4u);
  const Profile& p2 = hosts->at("host2.example");
  ASSERT_TRUE(p2.Owner.has_value());
  EXPECT_EQ(*p2.Owner, "");
  EXPECT_FALSE(hosts->at("[::1]:8080").Owner.has_value());  // null is unset
  ASSERT_TRUE(p2.Server.has_value());
  // The fraction ".5" is kept as 500000000 nanoseconds.
  EXPECT_EQ(p2.Server->CheckedAt, base::Time::Date(2025, 3, 4, 5, 6, 7, 500000000));

  auto out = EncodeHosts(*hosts);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  // Profiles come out in natural order (host2 before host10). Known fields come first, then
  // unknown keys sorted by name. Unknown keys inside server are dropped, the null owner is left
  // out, the empty owner is kept quoted, and "012" is written as it came.
  EXPECT_EQ(*out, R"("[::1]:8080":
  user: alice
h1.example: {}
host2.example:
  api_url: https://host2.example:8443
  owner: ""
  server:
    release: 26.11.0
    api_url: https://host2.example:8443
    checked_at: 2025-03-04T05:06:07.5Z
  alpha: 012
  custom:
    - 1
    - "2"
    - deep: true
  zeta: "true"
host10.example:
  product: os
)");
  // What was written reads back the same.
  auto again = DecodeHosts(*out);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(*EncodeHosts(*again), *out);
  // The kept value records that it was quoted ("!"), so "true" stays a text rather than a boolean
  // on the next round.
  EXPECT_EQ(again->at("host2.example").Extra.at("zeta").Tag(), "!");
}

TEST(Codec, ConfigRoundTrip) {
  // Known keys come back first, in a fixed order, followed by the extras sorted by name; the flow
  // map is rewritten in block style.
  auto c = DecodeConfig("update_notice: false\nlater: {a: 1}\ncurrent_host: Registry.Example\nearly: x\n");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->CurrentHost, "Registry.Example");
  ASSERT_TRUE(c->UpdateNotice.has_value());
  EXPECT_FALSE(*c->UpdateNotice);
  EXPECT_EQ(*EncodeConfig(*c), "current_host: Registry.Example\nupdate_notice: false\nearly: x\nlater:\n  a: 1\n");

  Config unset;
  unset.CurrentHost = "true";  // a text that a plain scalar would turn into a boolean
  EXPECT_EQ(*EncodeConfig(unset), "current_host: \"true\"\n");
  EXPECT_EQ(DecodeConfig(*EncodeConfig(unset))->CurrentHost, "true");
  // An empty config is encoded as "{}" and not as an empty document.
  EXPECT_EQ(*EncodeConfig(Config{}), "{}\n");
}

TEST(Codec, TextsThatLookLikeOtherTypesStayTexts) {
  Hosts hosts;
  // Each text would be read as another type, or would break the syntax, if written as a plain
  // scalar. Each goes into three fields of its own profile, h0 to h17.
  const std::vector<std::string> tricky = {"",    "true", "no", "~",     "null",        "12",
                                           "1e3", "0x1F", ".5", "-.inf", "12:30",       "2024-01-02",
                                           "<<",  "a: b", "#x", " lead", "multi\nline", "127.0.0.1:8080"};
  int i = 0;
  for (const std::string& t : tricky) {
    Profile& p = hosts["h" + std::to_string(i++)];
    p.User = t;
    p.Owner = t;
    p.APIURL = t;
  }
  auto text = EncodeHosts(hosts);
  ASSERT_TRUE(text.ok());
  auto back = DecodeHosts(*text);
  ASSERT_TRUE(back.ok()) << back.error().Message() << "\n" << *text;
  i = 0;
  for (const std::string& t : tricky) {
    const Profile& p = back->at("h" + std::to_string(i++));
    EXPECT_EQ(p.User, t) << *text;
    // value_or returns a marker that differs from every expected text, so an owner of "" that came
    // back unset still fails.
    EXPECT_EQ(p.Owner.value_or("<unset>"), t) << *text;
    EXPECT_EQ(p.APIURL, t) << *text;
  }
}

// The same texts come out of --output yaml the same way (one quoting rule).
TEST(Codec, DateLikeAndSignedTextsAreQuoted) {
  // Dates with one-digit parts, a space before the time, and signed forms are quoted. "1.2.3" and
  // a date behind a letter stay plain.
  const std::pair<std::string, std::string> cases[] = {
      {"2024-1-2", "\"2024-1-2\""},
      {"2024-01-02 10:00", "\"2024-01-02 10:00\""},
      {"2024-1-2T10", "\"2024-1-2T10\""},
      {"+0o17", "\"+0o17\""},
      {"+.", "\"+.\""},
      {"1.2.3", "1.2.3"},
      {"v2024-1-2", "v2024-1-2"},
  };
  for (const auto& [text, want] : cases) {
    Config c;
    c.CurrentHost = text;
    auto out = EncodeConfig(c);
    ASSERT_TRUE(out.ok()) << text;
    EXPECT_EQ(*out, "current_host: " + want + "\n");
    EXPECT_EQ(DecodeConfig(*out)->CurrentHost, text);
  }
}

// A scalar tens of thousands of characters long (a server's release text,
// a hand-edited file) is written and read back without exhausting the stack.
TEST(Codec, HugeScalarsRoundTrip) {
  // Sixty thousand digits, and a timestamp prefix followed by sixty thousand zeros, are tried both
  // as a release and as a user name.
  for (const std::string& text : {std::string(60000, '9'), "2026-01-01T" + std::string(60000, '0')}) {
    Hosts hosts;
    hosts["h"].Server = ServerCheck{text, "https://h/api", base::Time::Date(2026, 1, 1)};
    hosts["h"].User = text;
    auto out = EncodeHosts(hosts);
    ASSERT_TRUE(out.ok());
    auto back = DecodeHosts(*out);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(back->at("h").Server->Release, text);
    EXPECT_EQ(back->at("h").User, text);
    // The same texts as checked_at are refused as timestamps, still without exhausting the stack.
    auto bad = DecodeHosts("h:\n  server:\n    checked_at: " + text + "\n");
    EXPECT_FALSE(bad.ok());
  }
}

// Nesting far deeper than any file of the program's is refused before the
// tree is walked (each walk recurses once per level).
TEST(Codec, DeepNestingIsRefused) {
  for (const std::string& text : {"h: " + std::string(100000, '[') + std::string(100000, ']') + "\n",
                                  "h: " + std::string(300, '[') + std::string(300, ']') + "\n"}) {
    auto hosts = DecodeHosts(text);
    ASSERT_FALSE(hosts.ok());
    EXPECT_EQ(hosts.error().Message(), "yaml: line 1: nested deeper than 256 levels");
  }
  // Two hundred levels under "extra", plus the enclosing mappings, stay under the limit.
  // Re-encoding writes each level in block style, and the result must still decode.
  std::string fine = "h:\n  extra: " + std::string(200, '[') + "x" + std::string(200, ']') + "\n";
  auto hosts = DecodeHosts(fine);
  ASSERT_TRUE(hosts.ok()) << hosts.error().Message();
  auto again = DecodeHosts(*EncodeHosts(*hosts));
  ASSERT_TRUE(again.ok()) << again.error().Message();
}

// Kept values of every shape are written back in block style and read back
// the same.
TEST(Codec, KeptValuesOfEveryShapeRoundTrip) {
  // Plain, single-quoted, null, core-tagged and locally tagged values, empty flow collections,
  // nested flow sequences and an escaped newline.
  const std::string in =
      "plain: a b\nquoted: 'x: y'\nnull_value:\ntagged: !!str 12\nlocal: !thing v\nempty_list: []\n"
      "empty_map: {}\nnested: [[1, 2], [], {k: [a]}]\nmulti: \"a\\nb\"\n";
  auto c = DecodeConfig(in);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto out = EncodeConfig(*c);
  ASSERT_TRUE(out.ok());
  // Keys are sorted, single quotes become double quotes, an empty value is written as "null", tags
  // are kept, and empty collections stay in flow form.
  EXPECT_EQ(*out,
            "empty_list: []\nempty_map: {}\nlocal: !thing v\nmulti: \"a\\nb\"\nnested:\n  - - 1\n    - 2\n  - []\n"
            "  - k:\n      - a\nnull_value: null\nplain: a b\nquoted: \"x: y\"\ntagged: !!str 12\n");
  auto back = DecodeConfig(*out);
  ASSERT_TRUE(back.ok()) << back.error().Message() << "\n" << *out;
  EXPECT_EQ(*EncodeConfig(*back), *out);
}

// A key that is a collection used to come back as "[]" or "{}", its items lost.
TEST(Codec, KeptCollectionKeysKeepTheirItems) {
  auto c = DecodeConfig("odd:\n  ? [a, b]\n  : c\n  ? {k: v}\n  : [d]\n");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto out = EncodeConfig(*c);
  ASSERT_TRUE(out.ok());
  // Collection keys are written with explicit "?" and ":" indicators, their items in block form.
  EXPECT_EQ(*out, "odd:\n  ? - a\n    - b\n  : c\n  ? k: v\n  :\n    - d\n");
  auto back = DecodeConfig(*out);
  ASSERT_TRUE(back.ok()) << back.error().Message() << "\n" << *out;
  EXPECT_EQ(*EncodeConfig(*back), *out);
}

TEST(Codec, TimestampsInEveryYAMLForm) {
  // Lowercase "t", one-digit parts, a space as separator, an offset turned into UTC, a bare date
  // read as midnight, and a quoted timestamp are all accepted.
  const std::pair<std::string, base::Time> cases[] = {
      {"2025-03-04T05:06:07Z", base::Time::Date(2025, 3, 4, 5, 6, 7)},
      {"2025-3-4t5:06:07.25Z", base::Time::Date(2025, 3, 4, 5, 6, 7, 250000000)},
      {"2025-03-04 05:06:07", base::Time::Date(2025, 3, 4, 5, 6, 7)},
      {"2025-03-04T07:06:07+02:00", base::Time::Date(2025, 3, 4, 5, 6, 7)},
      {"2025-03-04", base::Time::Date(2025, 3, 4)},
      {"\"2025-03-04T05:06:07Z\"", base::Time::Date(2025, 3, 4, 5, 6, 7)},
  };
  for (const auto& [text, want] : cases) {
    auto hosts = DecodeHosts("h:\n  server:\n    checked_at: " + text + "\n");
    ASSERT_TRUE(hosts.ok()) << text << ": " << hosts.error().Message();
    EXPECT_EQ(hosts->at("h").Server->CheckedAt, want) << text;
  }
  auto bad = DecodeHosts("h:\n  server:\n    checked_at: yesterday\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `yesterday` into time.Time");
}

TEST(Codec, RefusesDuplicatesAndWrongTypes) {
  // Duplicate keys are refused at every depth, even inside a flow map among the extras. Wrong
  // types name the target type, and the api_url case shows two errors reported together.
  const std::pair<std::string, std::string> cases[] = {
      {"a.example: {}\nb.example: {}\na.example: {}\n",
       "yaml: unmarshal errors:\n  line 3: mapping key \"a.example\" already defined at line 1"},
      {"h:\n  product: os\n  product: cloud\n",
       "yaml: unmarshal errors:\n  line 3: mapping key \"product\" already defined at line 2"},
      {"h:\n  extra:\n    - {k: 1, k: 2}\n",
       "yaml: unmarshal errors:\n  line 3: mapping key \"k\" already defined at line 3"},
      {"h:\n  product: [os]\n", "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into hostinfo.Product"},
      {"h:\n  api_url: {a: 1}\n  owner: [x]\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!map into string\n  line 3: cannot unmarshal !!seq "
       "into string"},
      {"h: just text\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `just text` into config.Profile"},
      {"- a\n- b\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into config.Hosts"},
      {"h:\n  server: 5\n", "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!int `5` into config.ServerCheck"},
  };
  for (const auto& [text, message] : cases) {
    auto hosts = DecodeHosts(text);
    ASSERT_FALSE(hosts.ok()) << text;
    EXPECT_EQ(hosts.error().Message(), message) << text;
  }
  // Only the prefix of a syntax error is fixed; the rest of the message is not checked.
  auto syntax = DecodeHosts("h: [unclosed\n");
  ASSERT_FALSE(syntax.ok());
  EXPECT_EQ(syntax.error().Message().rfind("yaml: line ", 0), 0u) << syntax.error().Message();

  auto wrong_bool = DecodeConfig("update_notice: maybe\n");
  ASSERT_FALSE(wrong_bool.ok());
  EXPECT_EQ(wrong_bool.error().Message(),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `maybe` into bool");
  // A quoted "false" is a text and is refused as a bool, "yes" reads as true, and an empty value
  // leaves the field unset.
  EXPECT_FALSE(DecodeConfig("update_notice: \"false\"\n").ok());
  EXPECT_TRUE(*DecodeConfig("update_notice: yes\n")->UpdateNotice);
  EXPECT_FALSE(DecodeConfig("update_notice:\n")->UpdateNotice.has_value());
}

TEST(Codec, EmptyAndNullDocumentsAreEmpty) {
  // An empty text, a null, "~", a lone comment and a bare document marker all decode to empty
  // values.
  for (const char* text : {"", "null\n", "~", "# only a comment\n", "---\n"}) {
    auto hosts = DecodeHosts(text);
    ASSERT_TRUE(hosts.ok()) << text;
    EXPECT_TRUE(hosts->empty()) << text;
    auto config = DecodeConfig(text);
    ASSERT_TRUE(config.ok()) << text;
    EXPECT_TRUE(config->CurrentHost.empty());
  }
}

TEST(NaturalLess, DigitsCompareByValue) {
  // The list is strictly increasing. The double loop checks each pair both ways, and i == j
  // expects false, so no string is less than itself. Ports compare by value: 80 before 443 before
  // 8080.
  const std::vector<std::string> sorted = {
      "a",     "a1",     "a2",           "a10",           "a10b",          "b", "h1x", "h01",
      "host2", "host10", "x.example:80", "x.example:443", "x.example:8080"};
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    for (std::size_t j = 0; j < sorted.size(); ++j) {
      EXPECT_EQ(NaturalLess(sorted[i], sorted[j]), i < j) << sorted[i] << " vs " << sorted[j];
    }
  }
  // Very long runs of digits do not overflow.
  EXPECT_TRUE(NaturalLess("n" + std::string(40, '9'), "n" + std::string(41, '9')));
}

// ---- Store -------------------------------------------------------------------

class StoreTest : public ::testing::Test {
 protected:
  // A new temporary directory for each test. "conf" under it is only named here, not created.
  testutil::TempDir tmp;
  std::string dir = tmp.Join("conf");
  Store store = NewStore(dir);
};

TEST_F(StoreTest, MissingFilesReadAsEmptyAndSavesCreateThePrivateDirectory) {
  // Loading from a directory that does not exist gives an empty map and creates nothing.
  auto hosts = store.LoadHosts();
  ASSERT_TRUE(hosts.ok());
  EXPECT_TRUE(hosts->empty());
  EXPECT_FALSE(Exists(dir));

  Hosts h;
  h["registry.example"].Product = "os";
  // base::Error is false on success, so ASSERT_FALSE means the save worked.
  ASSERT_FALSE(store.SaveHosts(h));
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // The directory is created 0700 by Prepare, and the file is expected to be 0600.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(store.HostsPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = store.LoadHosts();
  ASSERT_TRUE(loaded.ok());
  // Host is filled in from the key by DecodeHostsKeyed; the file itself does not hold it.
  EXPECT_EQ(loaded->at("registry.example").Host, "registry.example");
  // The lock file stays after the save.
  EXPECT_EQ(Entries(dir), (std::set<std::string>{"hosts.yml", "hosts.yml.lock"}));
}

TEST_F(StoreTest, InvalidFilesNameThePathAndChangeNothing) {
  tmp.Write("conf/hosts.yml", "a: {}\na: {}\n");
  auto hosts = store.LoadHosts();
  ASSERT_FALSE(hosts.ok());
  EXPECT_EQ(hosts.error().Message(),
            dir +
                "/hosts.yml is not valid YAML (fix or delete the file): yaml: unmarshal errors:\n  line 2: mapping "
                "key \"a\" already defined at line 1");

  // Each call fails. Update's first pass reads the file without the lock and returns the decode
  // error before Prepare or locking, and Resolve fails on reading hosts.yml.
  EXPECT_TRUE(store.RememberProduct("a", "cloud"));
  EXPECT_TRUE(store.RememberServerCheck("a", std::nullopt));
  EXPECT_TRUE(store.Resolve(MapLookup({{"TAVRIN_HOST", "a"}}), {}).error());
  EXPECT_EQ(tmp.Read("conf/hosts.yml"), "a: {}\na: {}\n");
  // Since locking was never reached, not even a lock file was made.
  EXPECT_EQ(Entries(dir), std::set<std::string>{"hosts.yml"});

  tmp.Write("conf/config.yml", "current_host: [x]\n");
  auto config = store.LoadConfig();
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().Message().rfind(dir + "/config.yml is not valid YAML (fix or delete the file): ", 0), 0u);
  // A change that always asks for a write still never runs, because the read fails first.
  EXPECT_TRUE(store.UpdateConfig([](Config&) -> base::Result<bool> { return true; }));
  EXPECT_EQ(tmp.Read("conf/config.yml"), "current_host: [x]\n");
}

// The program never writes anchors or aliases; a file that holds one (an
// alias bomb of a few hundred bytes would otherwise expand exponentially)
// is refused before it is walked.
TEST_F(StoreTest, AnchorsAndAliasesAreRefused) {
  // Twenty-six anchors, each naming the one before it nine times; written out in full, the tree
  // would grow ninefold per letter.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'z'; ++c) {
    bomb += base::Sprintf("%c: &%c [*%c, *%c, *%c, *%c, *%c, *%c, *%c, *%c, *%c]\n", c, c, c - 1, c - 1, c - 1, c - 1,
                          c - 1, c - 1, c - 1, c - 1, c - 1);
  }
  // Each text comes with the line of its first anchor or alias, which the message must name.
  const std::pair<std::string, int> cases[] = {
      {"h:\n  product: &p os\n", 2},
      {"h:\n  product: &p os\nk: *p\n", 2},
      {"h: &h {}\n", 1},
      {"h:\n  extra: !!seq &s []\n", 2},
      {bomb, 1},
  };
  for (const auto& [text, line] : cases) {
    ASSERT_FALSE(platform::MakeDirs(dir, 0700));
    tmp.Write("conf/hosts.yml", text);
    auto hosts = store.LoadHosts();
    ASSERT_FALSE(hosts.ok()) << text;
    EXPECT_EQ(hosts.error().Message(),
              base::Sprintf("%s is not valid YAML (fix or delete the file): yaml: line %d: anchors and aliases are "
                            "not allowed",
                            store.HostsPath(), line))
        << text;
    // config.yml refuses the same texts.
    tmp.Write("conf/config.yml", text);
    EXPECT_FALSE(store.LoadConfig().ok()) << text;
  }
  // An alias to an anchor that is not defined is refused too.
  tmp.Write("conf/hosts.yml", "h: *undefined\n");
  EXPECT_FALSE(store.LoadHosts().ok());
}

// hosts.yml as a FIFO would block the reader until someone writes to it.
TEST_F(StoreTest, AFileThatIsNotARegularFileIsAReadError) {
  ASSERT_FALSE(platform::MakeDirs(dir, 0700));
  // Stamp finds the FIFO but not a regular file, and not missing, so ReadShared goes on to the
  // read, whose error is wrapped in "reading <path>".
  ASSERT_EQ(::mkfifo(store.HostsPath().c_str(), 0600), 0);
  auto hosts = store.LoadHosts();
  ASSERT_FALSE(hosts.ok());
  EXPECT_EQ(hosts.error().Message(),
            base::Sprintf("reading %s: open %s: not a regular file", store.HostsPath(), store.HostsPath()));
}

// The decoded file is kept for the process while the file is unchanged, and
// read again as soon as anything changes it: a save, a rename over it, an
// edit in place.
TEST_F(StoreTest, LoadsReadAgainOnlyWhenTheFileChanged) {
  ASSERT_FALSE(store.SaveConfig(Config{.CurrentHost = "one.example"}));
  EXPECT_EQ(store.LoadConfig()->CurrentHost, "one.example");

  // Same size, same times, same inode: the kept value is used, the file is
  // not read again.
  std::string path = store.ConfigPath();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EditInPlace(path, "current_host: two.example\n");
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // An edit in place always moves the change time, but it may land in the same tick as the save.
  // Only then is the stamp unchanged and the kept value expected; otherwise nothing is asserted.
  if (after.st_ctim.tv_sec == st.st_ctim.tv_sec && after.st_ctim.tv_nsec == st.st_ctim.tv_nsec) {
    EXPECT_EQ(store.LoadConfig()->CurrentHost, "one.example");
  }

  // Every real change is seen at once.
  ASSERT_FALSE(store.SaveConfig(Config{.CurrentHost = "three.example"}));
  EXPECT_EQ(store.LoadConfig()->CurrentHost, "three.example");
  tmp.Write("conf/config.yml", "current_host: four.example.longer\n");
  EXPECT_EQ(store.LoadConfig()->CurrentHost, "four.example.longer");
  // A failed decode is returned as an error and is not kept in the cache.
  tmp.Write("conf/config.yml", "current_host: [broken\n");
  EXPECT_FALSE(store.LoadConfig().ok());
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // Once the file is removed Stamp reports it missing, and the shared empty Config is returned.
  EXPECT_EQ(store.LoadConfig()->CurrentHost, "");

  // The same for hosts.yml, whose profiles carry their key.
  ASSERT_FALSE(store.RememberProduct("h.example", "os"));
  EXPECT_EQ(store.LoadHosts()->at("h.example").Host, "h.example");
  ASSERT_FALSE(store.RememberProduct("h.example", "cloud"));
  EXPECT_EQ(store.LoadHosts()->at("h.example").Product, "cloud");
}

// Resolve reads both files on every call. Whatever happens to a file between
// two calls is seen by the second: a rename over it with the same size in
// the same second (a new inode), an edit in place that keeps the size and
// puts the modification time back (a new change time), a symlink put in its
// place, retargeted, left dangling or pointing at a directory, a removal.
TEST_F(StoreTest, ResolveSeesEveryChangeOfTheFilesBetweenTwoCalls) {
  // The cases run in order, each change applied to what the previous case left. Both Resolve calls
  // in a round must give the same result, the second one likely served from the cache and the
  // memo.
  const std::string hosts = store.HostsPath();
  const std::string config = store.ConfigPath();
  // Every profile text has the same length, so sizes alone never tell two versions apart.
  auto profile = [](char c) { return base::Sprintf("h.example:\n  api_url: https://%c.example\n", c); };
  // rename puts a new inode at the path, even when the size and the second stay the same.
  auto rename_over = [&](const std::string& path, const std::string& text) {
    tmp.Write("conf/next.tmp", text);
    ASSERT_EQ(::rename(tmp.Join("conf/next.tmp").c_str(), path.c_str()), 0);
  };
  auto relink = [&](const std::string& path, const std::string& target) {
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string want;  // the API URL, or the error
  };
  // Symlink targets lie outside conf, so edits to them change nothing in conf itself.
  const std::string other_a = tmp.Write("elsewhere/a.yml", profile('x'));
  const std::string other_b = tmp.Write("elsewhere/b.yml", profile('y'));
  tmp.Write("elsewhere/dir/inside", "");
  // What Resolve is expected to give for h.example when hosts.yml holds nothing for it.
  const std::string derived_h = hostinfo::Derive(*hostinfo::Parse("h.example"), hostinfo::kOS).APIURL;
  const std::string derived_i = hostinfo::Derive(*hostinfo::Parse("i.example"), hostinfo::kOS).APIURL;
  // A dangling symlink stats as ENOENT, so it reads as empty. A symlink to a directory stats fine
  // but is not regular, so the read runs and fails.
  const Case cases[] = {
      {"first read", [] {}, "https://a.example"},
      {"renamed over, same size", [&] { rename_over(hosts, profile('b')); }, "https://b.example"},
      {"edited in place, same size and mtime", [&] { EditInPlace(hosts, profile('c')); }, "https://c.example"},
      {"saved by the store",
       [&] {
         ASSERT_FALSE(store.UpdateHosts([](Hosts& h) -> base::Result<bool> {
           h["h.example"].APIURL = "https://d.example";
           return true;
         }));
       },
       "https://d.example"},
      {"replaced by a symlink", [&] { relink(hosts, other_a); }, "https://x.example"},
      {"symlink retargeted, same size", [&] { relink(hosts, other_b); }, "https://y.example"},
      {"target edited in place", [&] { EditInPlace(other_b, profile('z')); }, "https://z.example"},
      {"dangling symlink", [&] { relink(hosts, tmp.Join("elsewhere/none.yml")); }, derived_h},
      {"symlink to a directory", [&] { relink(hosts, tmp.Join("elsewhere/dir")); },
       "reading " + hosts + ": read " + hosts + ": Is a directory"},
      {"removed", [&] { ASSERT_EQ(::unlink(hosts.c_str()), 0); }, derived_h},
      {"written again", [&] { tmp.Write("conf/hosts.yml", profile('e')); }, "https://e.example"},
      {"config.yml renamed over, same size", [&] { rename_over(config, "current_host: i.example\n"); }, derived_i},
      {"config.yml removed", [&] { ASSERT_EQ(::unlink(config.c_str()), 0); }, ErrNoHost.Message()},
  };
  // Written before the loop; the first case changes nothing.
  tmp.Write("conf/config.yml", "current_host: h.example\n");
  tmp.Write("conf/hosts.yml", profile('a'));
  for (const Case& c : cases) {
    c.change();
    auto r = store.Resolve(MapLookup({}), {});
    std::string got = r.ok() ? r->APIURL : r.error().Message();
    EXPECT_EQ(got, c.want) << c.what;
    // A second call with nothing changed gives the same.
    auto again = store.Resolve(MapLookup({}), {});
    EXPECT_EQ(again.ok() ? again->APIURL : again.error().Message(), c.want) << c.what;
  }
}

// Each call resolves from its own variables and flags, also when the files
// stay the same.
TEST_F(StoreTest, ResolveFollowsTheVariablesAndFlagsOfEachCall) {
  // The files stay the same throughout, so both decoded values come from the cache and only
  // variables and flags vary.
  tmp.Write("conf/config.yml", "current_host: h.example\n");
  tmp.Write("conf/hosts.yml", "h.example:\n  api_url: https://stored.example\n  owner: team\n");
  struct Case {
    std::map<std::string, std::string> vars;
    Flags flags;
    std::string want;  // api URL and owner, or the error
  };
  auto show = [](const base::Result<Resolved>& r) {
    if (!r.ok()) return r.error().Message();
    return r->APIURL + " " + r->Owner.value_or("(none)");
  };
  const Case cases[] = {
      {{}, {}, "https://stored.example team"},
      {{{"TAVRIN_API_URL", "https://env.example"}}, {}, "https://env.example team"},
      {{{"TAVRIN_API_URL", "https://env.example"}}, {.APIURL = "https://flag.example"}, "https://flag.example team"},
      {{{"TAVRIN_OWNER", ""}}, {}, "https://stored.example "},
      {{{"TAVRIN_OWNER", "other"}}, {}, "https://stored.example other"},
      {{}, {.Owner = "mine"}, "https://stored.example mine"},
      {{{"TAVRIN_API_URL", "not a url"}}, {}, "TAVRIN_API_URL: must be an absolute http or https URL"},
      {{{"TAVRIN_HOST", "k.example"}},
       {.Type = "os"},
       hostinfo::Derive(*hostinfo::Parse("k.example"), "os").APIURL + " (none)"},
      {{}, {}, "https://stored.example team"},
  };
  // Each case differs from the one before it, so the memo kept from the previous call must never
  // be returned. The last case repeats the first, and the second round runs everything again over
  // a filled memo.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      EXPECT_EQ(show(store.Resolve(MapLookup(c.vars), c.flags)), c.want) << round;
    }
  }
}

// Only a missing file reads as empty: a path that cannot be looked at is an
// error that names why, on every call.
TEST_F(StoreTest, AConfigurationPathThatCannotBeReachedIsAnError) {
  // "conf" is a file, so stat of conf/config.yml fails with ENOTDIR, not ENOENT. It does not count
  // as missing, and the read names the cause.
  tmp.Write("conf", "a file where the directory should be");
  // The error does not change on the second call: failures are never kept.
  for (int call = 0; call < 2; ++call) {
    auto r = store.Resolve(MapLookup({{"TAVRIN_HOST", "h.example"}}), {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(),
              "reading " + store.ConfigPath() + ": open " + store.ConfigPath() + ": Not a directory");
  }
}

TEST_F(StoreTest, UnreadableFileIsAReadError) {
  // A directory at the path stats as not regular, so it is read, and the read fails with "Is a
  // directory".
  tmp.Write("conf/hosts.yml/inside", "");  // a directory where the file should be
  auto hosts = store.LoadHosts();
  ASSERT_FALSE(hosts.ok());
  EXPECT_EQ(hosts.error().Message(), "reading " + dir + "/hosts.yml: read " + dir + "/hosts.yml: Is a directory");
}

TEST_F(StoreTest, FailedWriteKeepsTheOldFileAndNoTemporary) {
  // The temporary file is written, but the rename over the non-empty directory fails.
  tmp.Write("conf/config.yml/inside", "");  // rename over a non-empty directory fails
  base::Error err = store.SaveConfig(Config{"registry.example", true, {}});
  ASSERT_TRUE(err);
  // Only the prefix is checked; the temporary name goes on after "tmp-".
  EXPECT_EQ(err.Message().rfind("writing config.yml: rename " + dir + "/config.yml.tmp-", 0), 0u) << err.Message();
  // The failed write removed its temporary file; the lock file stays.
  EXPECT_EQ(Entries(dir), (std::set<std::string>{"config.yml", "config.yml.lock"}));

  // The directory cannot be created under a file.
  tmp.Write("file", "");
  // MakeDirs fails under a regular file, and Prepare wraps the error in "creating <dir>".
  Store under_file = NewStore(tmp.Join("file/conf"));
  err = under_file.SaveHosts({});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "creating " + tmp.Join("file/conf") + ": mkdir " + tmp.Join("file") + ": Not a directory");
}

TEST_F(StoreTest, RememberProductCreatesTheProfileAndKeepsUnknownKeys) {
  // "mine" is unknown in the profile, and "stray" is unknown inside server.
  tmp.Write("conf/hosts.yml",
            "registry.example:\n  mine: {keep: me}\n  server:\n    release: 27.0.0\n    api_url: https://r\n    "
            "checked_at: 2025-01-01T00:00:00Z\n    stray: x\n");
  ASSERT_FALSE(store.RememberProduct("registry.example", "os"));
  ASSERT_FALSE(store.RememberProduct("new.example:8443", "cloud"));
  // "stray" is dropped and "mine" is kept after the known fields. The new profile sorts before the
  // old one.
  EXPECT_EQ(
      tmp.Read("conf/hosts.yml"),
      "new.example:8443:\n  product: cloud\nregistry.example:\n  product: os\n  server:\n    release: 27.0.0\n    "
      "api_url: https://r\n    checked_at: 2025-01-01T00:00:00Z\n  mine:\n    keep: me\n");

  // The product is checked before anything is read, and the check is case-sensitive.
  base::Error err = store.RememberProduct("registry.example", "OS");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "cannot store the product \"OS\": use os or cloud");
}

TEST_F(StoreTest, RememberServerCheckNeverCreatesAProfile) {
  ServerCheck check{"26.11.0", "https://registry.example:8443", base::Time::Date(2025, 6, 1, 12, 0, 0)};
  // With no file there is no profile, so the change returns false and Update stops before Prepare.
  ASSERT_FALSE(store.RememberServerCheck("registry.example", check));
  EXPECT_FALSE(Exists(dir));  // not even the directory

  tmp.Write("conf/hosts.yml", "other.example: {}\n");
  ASSERT_FALSE(store.RememberServerCheck("registry.example", check));
  EXPECT_EQ(tmp.Read("conf/hosts.yml"), "other.example: {}\n");

  tmp.Write("conf/hosts.yml", "registry.example: {}\n");
  ASSERT_FALSE(store.RememberServerCheck("registry.example", check));
  EXPECT_EQ(tmp.Read("conf/hosts.yml"),
            "registry.example:\n  server:\n    release: 26.11.0\n    api_url: https://registry.example:8443\n    "
            "checked_at: 2025-06-01T12:00:00Z\n");
  // Clearing an existing check is a change, and it leaves an empty profile.
  ASSERT_FALSE(store.RememberServerCheck("registry.example", std::nullopt));
  EXPECT_EQ(tmp.Read("conf/hosts.yml"), "registry.example: {}\n");
}

TEST_F(StoreTest, UpdateWritesOnlyWhenTheChangeSaysSo) {
  // The comment survives because a change that returns false writes nothing; after a write it is
  // gone.
  tmp.Write("conf/config.yml", "current_host: a.example   # my comment\n");
  ASSERT_FALSE(store.UpdateConfig([](Config& c) -> base::Result<bool> { return c.CurrentHost != "a.example"; }));
  EXPECT_EQ(tmp.Read("conf/config.yml"), "current_host: a.example   # my comment\n");

  base::Error refused = base::Error::New("refused");
  // The change's own error is returned unchanged.
  EXPECT_EQ(store.UpdateConfig([&](Config&) -> base::Result<bool> { return refused; }), refused);

  ASSERT_FALSE(store.UpdateConfig([](Config& c) -> base::Result<bool> {
    c.UpdateNotice = false;
    return true;
  }));
  EXPECT_EQ(tmp.Read("conf/config.yml"), "current_host: a.example\nupdate_notice: false\n");
}

// A writer killed between creating its temporary file and renaming it
// leaves the file behind; the next writer of the same file, holding its
// lock, removes it. Other files stay.
TEST_F(StoreTest, TheNextWriteRemovesWhatKilledWritersLeft) {
  // Expected results: the digit-suffixed config.yml temps go, while "tmp-mine", the backup and the
  // hosts.yml temp stay.
  tmp.Write("conf/config.yml.tmp-123456789", "current_host: half\n");
  tmp.Write("conf/config.yml.tmp-42", "");
  tmp.Write("conf/hosts.yml.tmp-77", "x:\n");
  tmp.Write("conf/config.yml.tmp-mine", "keep\n");
  tmp.Write("conf/config.yml.bak", "keep\n");

  ASSERT_FALSE(store.UpdateConfig([](Config& c) -> base::Result<bool> {
    c.UpdateNotice = false;
    return true;
  }));
  EXPECT_EQ(Entries(dir), (std::set<std::string>{"config.yml", "config.yml.lock", "config.yml.tmp-mine",
                                                 "config.yml.bak", "hosts.yml.tmp-77"}));

  // Only a write takes them: a change that changes nothing writes nothing.
  tmp.Write("conf/config.yml.tmp-5", "");
  // Nothing to write means no lock, so no cleanup.
  ASSERT_FALSE(store.UpdateConfig([](Config&) -> base::Result<bool> { return false; }));
  EXPECT_TRUE(Exists(dir + "/config.yml.tmp-5"));

  Hosts h;
  h["registry.example"].Product = "os";
  // Saving hosts.yml takes its own stale temp, and only that one.
  ASSERT_FALSE(store.SaveHosts(h));
  EXPECT_EQ(Entries(dir), (std::set<std::string>{"config.yml", "config.yml.lock", "config.yml.tmp-mine",
                                                 "config.yml.bak", "config.yml.tmp-5", "hosts.yml", "hosts.yml.lock"}));
}

// ---- Two processes at once -----------------------------------------------------

constexpr const char* kWriterVar = "TAV_CONFIG_TEST_WRITER";
// Each writer makes this many updates of its own.
constexpr int kRounds = 40;

// In a child started by the test below: add kRounds profiles named after
// the child, each in its own read-modify-write, and change a shared counter.
class WriterEnvironment : public ::testing::Environment {
 public:
  // Runs in every process of this binary before any test. Without the variable it returns and the
  // tests run. In a writer child it makes its updates and ends with _Exit, so no test runs there.
  void SetUp() override {
    const char* spec = std::getenv(kWriterVar);
    if (!spec) return;
    std::string s = spec;
    // The name ends at the first colon; the directory may contain colons.
    std::size_t colon = s.find(':');
    Store store = NewStore(s.substr(colon + 1));
    std::string name = s.substr(0, colon);
    for (int i = 0; i < kRounds; ++i) {
      base::Error err = store.UpdateHosts([&](Hosts& hosts) -> base::Result<bool> {
        hosts[name + "-" + std::to_string(i) + ".example"].User = name;
        Profile& shared = hosts["shared.example"];
        // Every update adds one. An update lost between two processes would leave the total short.
        shared.User = std::to_string(std::stoi(shared.User.empty() ? "0" : shared.User) + 1);
        return true;
      });
      if (err) {
        (void)!write(2, err.Message().data(), err.Message().size());
        std::_Exit(1);
      }
    }
    std::_Exit(0);
  }
};
// Registered during static initialization, before the tests start.
const auto* const kWriterEnv = ::testing::AddGlobalTestEnvironment(new WriterEnvironment);

// Returns -1 when the child cannot be started.
pid_t StartWriter(const std::string& name, const std::string& dir) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kWriterVar) + "=" + name + ":" + dir);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  // Re-runs this same test binary through the Linux proc filesystem.
  std::string exe = "/proc/self/exe";
  char* argv[] = {exe.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Keeps the child's standard output out of the test's output.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Three writers run at once on the same hosts.yml.
TEST_F(StoreTest, ConcurrentProcessesLoseNoChange) {
  const std::vector<std::string> names = {"p1", "p2", "p3"};
  std::vector<pid_t> pids;
  for (const auto& n : names) {
    pid_t pid = StartWriter(n, dir);
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  auto hosts = store.LoadHosts();
  ASSERT_TRUE(hosts.ok()) << hosts.error().Message();
  // Forty profiles per writer, plus "shared.example".
  EXPECT_EQ(hosts->size(), names.size() * kRounds + 1);
  for (const auto& n : names) {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_TRUE(hosts->count(n + "-" + std::to_string(i) + ".example")) << n << " " << i;
    }
  }
  // Each of the 120 updates incremented the counter exactly once.
  EXPECT_EQ(hosts->at("shared.example").User, std::to_string(names.size() * kRounds));
  // No temporary file is left behind.
  EXPECT_EQ(Entries(dir), (std::set<std::string>{"hosts.yml", "hosts.yml.lock"}));
}

// ---- Host selection ------------------------------------------------------------

TEST(SelectHost, FlagThenVariableThenCurrentHost) {
  Config config;
  config.CurrentHost = "current.example";
  Flags flags;
  flags.Hostname = "flag.example";
  auto env = MapLookup({{"TAVRIN_HOST", "env.example"}});
  EXPECT_EQ(SelectHost(env, config, flags)->Host(), "flag.example");
  EXPECT_EQ(SelectHost(env, config, {})->Host(), "env.example");
  // An empty TAVRIN_HOST is passed over, as if it were unset.
  EXPECT_EQ(SelectHost(MapLookup({{"TAVRIN_HOST", ""}}), config, {})->Host(), "current.example");

  auto none = SelectHost(MapLookup({}), Config{}, {});
  ASSERT_FALSE(none.ok());
  // The sentinel itself is returned, so it compares equal.
  EXPECT_EQ(none.error(), ErrNoHost);

  // Parse errors are prefixed with the name of the source the host came from.
  config.CurrentHost = "https://bad.example/path";
  auto bad = SelectHost(MapLookup({}), config, {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "current_host in config.yml: the host must be a name with an optional scheme and port, without a path or "
            "query");
  bad = SelectHost(MapLookup({{"TAVRIN_HOST", "h:0"}}), config, {});
  EXPECT_EQ(bad.error().Message(), "TAVRIN_HOST: the host port must be between 1 and 65535");
  flags.Hostname = "user@h";
  bad = SelectHost(MapLookup({}), config, flags);
  EXPECT_EQ(bad.error().Message(), "--hostname: the host must not contain credentials; pass the token separately");
}

}  // namespace
}  // namespace tav::config
