// `tav maven keystore` against the test panel of both editions: the allowed
// key servers, what a repository trusts, trusting and no longer trusting a
// key server or a public key, and the refusals made before anything is sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/fixture.h"

namespace tav {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using json = nlohmann::json;

constexpr const char* kHeader = "-----BEGIN PGP PUBLIC KEY BLOCK-----";

// An armored public key of exactly size bytes (size well above the armor).
std::string ArmoredKey(std::size_t size) {
  std::string head = std::string(kHeader) + "\n\n";
  std::string tail = "\n-----END PGP PUBLIC KEY BLOCK-----";
  return head + std::string(size - head.size() - tail.size(), 'm') + tail;
}

class Keystore : public e2e::PanelTest {
 protected:
  void SetUp() override {
    StartWithRepo("libs", "MAVEN");
    p_.With([](panel::State& s) {
      s.KeyServers = {{"ks1", "keys.openpgp.example", "OpenPGP keys"}, {"ks2", "keyserver.example", "Ubuntu"}};
    });
  }

  // Links ks1 and stores two keys, the second without a user id.
  void Seed() {
    p_.With([](panel::State& s) {
      panel::Repo* r = s.FindRepo("alice", "libs");
      r->KeyStores = {{"st1", "ks1"}};
      r->PublicKeys = {
          {"pk1", "00000000000000A1", "FP1", "Alice <a@example.com>", "armor", base::Time::Date(2026, 1, 2)},
          {"pk2", "00000000000000A2", "FP2", "", "armor", base::Time::Date(2026, 1, 3)}};
    });
  }

  panel::Repo Stored() {
    return p_.With([](panel::State& s) { return *s.FindRepo("alice", "libs"); });
  }

  // The key-store route of alice's libs.
  std::string Stores() const { return Cloud() ? "/api/mvn/key-stores/alice/libs" : "/api/mvn/key-stores/libs"; }
};

TEST_P(Keystore, ServersListsTheAllowedKeyServers) {
  auto table = Tav({"maven", "keystore", "servers"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  EXPECT_EQ(table.out, "ks1\tOpenPGP keys\tkeys.openpgp.example\nks2\tUbuntu\tkeyserver.example\n");
  EXPECT_THAT(Lines(Sent()), ElementsAre("GET /api/mvn/allowed-key-servers"));

  auto tty = TavPty({"maven", "keystore", "servers"});
  ASSERT_EQ(tty.exit_code, 0) << tty.output;
  EXPECT_THAT(tty.output, HasSubstr("ID   NAME          HOST\r\n"));

  auto js = Tav({"maven", "keystore", "servers", "--output", "json"});
  ASSERT_EQ(js.exit_code, 0) << js.err;
  json got = json::parse(js.out);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["id"], "ks2");
  EXPECT_EQ(got[1]["host"], "keyserver.example");
  EXPECT_EQ(got[1]["displayName"], "Ubuntu");

  auto extra = Tav({"maven", "keystore", "servers", "libs"});
  EXPECT_EQ(extra.exit_code, 2);
}

TEST_P(Keystore, ListShowsTheKeyServersThenThePublicKeys) {
  auto empty = Tav({"maven", "keystore", "list", "libs", "--output", "json"});
  ASSERT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(json::parse(empty.out), json::array());
  EXPECT_THAT(Lines(Sent()),
              ElementsAre("GET " + Stores() + "?page=0&size=100", "GET " + Stores() + "/public-keys?page=0&size=100"));

  Seed();
  auto table = Tav({"maven", "keystore", "list", "libs"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  EXPECT_EQ(table.out,
            "key-server\tst1\tOpenPGP keys\tkeys.openpgp.example\n"
            "public-key\tpk1\tAlice <a@example.com>\tFP1\n"
            "public-key\tpk2\t-\tFP2\n");

  auto tty = TavPty({"maven", "keystore", "list", "libs"});
  ASSERT_EQ(tty.exit_code, 0) << tty.output;
  EXPECT_THAT(tty.output, HasSubstr("KIND        ID   NAME                   DETAIL\r\n"));

  auto js = Tav({"maven", "keystore", "list", "libs", "--output", "json"});
  ASSERT_EQ(js.exit_code, 0) << js.err;
  EXPECT_EQ(json::parse(js.out),
            json::parse(R"([{"kind":"key-server","id":"st1","name":"OpenPGP keys","info":"keys.openpgp.example"},
                            {"kind":"public-key","id":"pk1","name":"Alice <a@example.com>","info":"FP1"},
                            {"kind":"public-key","id":"pk2","name":"-","info":"FP2"}])"));
}

TEST_P(Keystore, ListPrintsNothingWhenThePublicKeysFail) {
  Seed();
  p_.Inject(panel::Fault::Status(500).On(
      "GET", Cloud() ? "/api/mvn/key-stores/{owner}/{repo}/public-keys" : "/api/mvn/key-stores/{repo}/public-keys"));
  auto r = Tav({"maven", "keystore", "list", "libs"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, Not(IsEmpty()));
}

TEST_P(Keystore, AddLinksAKeyServerAndPrintsItsRow) {
  auto r = Tav({"maven", "keystore", "add", "libs", "--key-server", "ks2", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "key-server\t" + Stored().KeyStores.at(0).ID + "\tUbuntu\tkeyserver.example\n");
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Method + " " + sent[0].Target, "POST " + Stores());
  EXPECT_EQ(json::parse(sent[0].Body), json({{"allowedKeyserverId", "ks2"}}));

  auto js = Tav({"maven", "keystore", "add", "libs", "--key-server", "ks1", "--yes", "--output", "json"});
  ASSERT_EQ(js.exit_code, 0) << js.err;
  json got = json::parse(js.out);
  EXPECT_EQ(got["kind"], "key-server");
  EXPECT_EQ(got["name"], "OpenPGP keys");
  EXPECT_EQ(got["info"], "keys.openpgp.example");
  EXPECT_EQ(Stored().KeyStores.size(), 2u);
}

TEST_P(Keystore, AddSendsThePublicKeyWithoutSurroundingWhiteSpace) {
  std::string key = ArmoredKey(400);
  struct Case {
    const char* name;
    bool from_stdin;
    std::string content;
  };
  const Case cases[] = {
      {"file", false, key + "\n"},
      {"leading blank lines and spaces", false, "\n\n  \t\n   " + key + "\n\n  "},
      {"standard input", true, "\n" + key + "\n"},
      {"exactly the limit", false, ArmoredKey(65536)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    p_.ClearRequests();
    std::string file = c.from_stdin ? "-" : home_.Write("key.asc", c.content);
    auto r =
        Tav({"maven", "keystore", "add", "libs", "--public-key-file", file, "--yes"}, c.from_stdin ? c.content : "");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Method + " " + sent[0].Target, "POST " + Stores() + "/public-keys");
    std::string want = c.content.size() == 65536 ? c.content : key;
    EXPECT_EQ(json::parse(sent[0].Body), json({{"armoredKey", want}}));
    panel::PublicKey stored = Stored().PublicKeys.back();
    EXPECT_EQ(r.out, "public-key\t" + stored.ID + "\t\t" + stored.Fingerprint + "\n");
  }
}

TEST_P(Keystore, AddRefusesBadInputBeforeAnythingIsSent) {
  std::string big = ArmoredKey(65536) + "x";
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::string content;  // of the file "key.asc" when flags name it
    int exit_code;
    std::string error;
  };
  std::string not_armored =
      "the file is not an ASCII-armored OpenPGP public key (-----BEGIN PGP PUBLIC KEY BLOCK-----)";
  std::string file = home_.Join("key.asc");
  const Case cases[] = {
      {"neither flag", {}, "", 2, "give exactly one of --key-server and --public-key-file"},
      {"both flags",
       {"--key-server", "ks1", "--public-key-file", file},
       ArmoredKey(300),
       2,
       "give exactly one of --key-server and --public-key-file"},
      {"one byte over", {"--public-key-file", file}, big, 2, "the public key is larger than 65536 bytes"},
      {"far over",
       {"--public-key-file", file},
       std::string(1 << 20, '\n'),
       2,
       "the public key is larger than 65536 bytes"},
      {"missing header", {"--public-key-file", file}, "mQINBGZ\n-----END PGP PUBLIC KEY BLOCK-----\n", 2, not_armored},
      {"private key block",
       {"--public-key-file", file},
       "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQ\n-----END PGP PRIVATE KEY BLOCK-----\n",
       2,
       not_armored},
      {"signature",
       {"--public-key-file", file},
       "-----BEGIN PGP SIGNATURE-----\n\niQ\n-----END PGP SIGNATURE-----\n",
       2,
       not_armored},
      {"binary key", {"--public-key-file", file}, std::string("\x99\x01\x0d\x04\x00", 5) + kHeader, 2, not_armored},
      {"text before the header", {"--public-key-file", file}, "my key:\n" + ArmoredKey(300), 2, not_armored},
      {"empty file", {"--public-key-file", file}, "", 2, not_armored},
      {"missing file",
       {"--public-key-file", home_.Join("nope.asc")},
       "",
       2,
       "--public-key-file: open " + home_.Join("nope.asc") + ": No such file or directory"},
      {"a directory", {"--public-key-file", home_.path()}, "", 1, "reading the public key: read " + home_.path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    p_.ClearRequests();
    home_.Write("key.asc", c.content);
    std::vector<std::string> args = {"maven", "keystore", "add", "libs", "--yes"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = Tav(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.error));
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(Lines(Sent()), IsEmpty());
  }
  auto piped = Tav({"maven", "keystore", "add", "libs", "--public-key-file", "-", "--yes"}, big);
  EXPECT_EQ(piped.exit_code, 2);
  EXPECT_THAT(piped.err, HasSubstr("the public key is larger than 65536 bytes"));
  EXPECT_THAT(Lines(Sent()), IsEmpty());
  EXPECT_TRUE(Stored().PublicKeys.empty());
}

TEST_P(Keystore, ChangesAreConfirmed) {
  Seed();
  std::string host = p_.HostPort();
  std::string key = home_.Write("key.asc", ArmoredKey(300));
  struct Case {
    std::vector<std::string> args;
    std::string question;
  };
  const Case cases[] = {
      {{"add", "libs", "--key-server", "ks2"},
       "Look up signing keys of \"libs\" on the key server ks2 on " + host + "? [y/N]: "},
      {{"add", "libs", "--public-key-file", key},
       "Trust this public key for the signatures of \"libs\" on " + host + "? [y/N]: "},
      {{"remove", "libs", "--key-server", "st1"},
       "Stop trusting the key server st1 for \"libs\" on " + host + "? [y/N]: "},
      {{"remove", "libs", "--public-key", "pk1"},
       "Stop trusting the public key pk1 for \"libs\" on " + host + "? [y/N]: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[2]);
    p_.ClearRequests();
    std::vector<std::string> args = {"maven", "keystore"};
    args.insert(args.end(), c.args.begin(), c.args.end());

    auto script = Tav(args);
    EXPECT_EQ(script.exit_code, 2) << script.err;
    EXPECT_THAT(script.err, HasSubstr("a confirmation is required but prompting is disabled"));
    auto no_input = TavPty([&] {
      auto a = args;
      a.push_back("--no-input");
      return a;
    }());
    EXPECT_EQ(no_input.exit_code, 2) << no_input.output;
    auto declined = TavPty(args, {{"[y/N]: ", "n\n"}});
    EXPECT_EQ(declined.exit_code, 1) << declined.output;
    EXPECT_THAT(declined.output, HasSubstr(c.question));
    EXPECT_THAT(Lines(Sent()), IsEmpty());
  }
  panel::Repo r = Stored();
  EXPECT_EQ(r.KeyStores.size(), 1u);
  EXPECT_EQ(r.PublicKeys.size(), 2u);

  auto accepted = TavPty({"maven", "keystore", "remove", "libs", "--public-key", "pk2"}, {{"[y/N]: ", "y\n"}});
  EXPECT_EQ(accepted.exit_code, 0) << accepted.output;
  EXPECT_EQ(Stored().PublicKeys.size(), 1u);
}

TEST_P(Keystore, RemoveStopsTrustingAndSaysSoOnStandardError) {
  Seed();
  auto server = Tav({"maven", "keystore", "remove", "libs", "--key-server", "st1", "--yes"});
  ASSERT_EQ(server.exit_code, 0) << server.err;
  EXPECT_EQ(server.out, "");
  EXPECT_EQ(server.err, "Removed the key server st1.\n");
  auto key = Tav({"maven", "keystore", "remove", "libs", "--public-key", "pk1", "--yes", "--output", "json"});
  ASSERT_EQ(key.exit_code, 0) << key.err;
  EXPECT_EQ(key.out, "");
  EXPECT_EQ(key.err, "Removed the public key pk1.\n");
  EXPECT_THAT(Lines(Sent()), ElementsAre("DELETE " + Stores() + "/st1", "DELETE " + Stores() + "/public-keys/pk1"));
  panel::Repo r = Stored();
  EXPECT_TRUE(r.KeyStores.empty());
  ASSERT_EQ(r.PublicKeys.size(), 1u);
  EXPECT_EQ(r.PublicKeys[0].ID, "pk2");

  p_.ClearRequests();
  for (const auto& flags : std::vector<std::vector<std::string>>{{}, {"--key-server", "st1", "--public-key", "pk2"}}) {
    std::vector<std::string> args = {"maven", "keystore", "remove", "libs", "--yes"};
    args.insert(args.end(), flags.begin(), flags.end());
    auto usage = Tav(args);
    EXPECT_EQ(usage.exit_code, 2);
    EXPECT_THAT(usage.err, HasSubstr("give exactly one of --key-server and --public-key"));
  }
  EXPECT_THAT(Lines(Sent()), IsEmpty());
}

TEST_P(Keystore, ServerTextOnStandardErrorIsFilteredAndRedacted) {
  p_.Inject(panel::Fault::Status(404, "keyStoreNotFound", "No key store \x1b]0;owned\x07 here " + token_ + "\xc2\x9b")
                .On("DELETE", Cloud() ? "/api/mvn/key-stores/{owner}/{repo}/{id}" : "/api/mvn/key-stores/{repo}/{id}"));
  auto r = Tav({"maven", "keystore", "remove", "libs", "--key-server", "st9", "--yes"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_THAT(r.err, HasSubstr("No key store"));
  EXPECT_THAT(r.err, Not(HasSubstr("\x1b")));
  EXPECT_THAT(r.err, Not(HasSubstr("\x07")));
  EXPECT_THAT(r.err, Not(HasSubstr("\xc2\x9b")));
  EXPECT_THAT(r.err, Not(HasSubstr(token_)));
  EXPECT_THAT(r.err, Not(HasSubstr("Removed")));
}

INSTANTIATE_TEST_SUITE_P(Editions, Keystore, e2e::kEditions, e2e::EditionName);

}  // namespace
}  // namespace tav
