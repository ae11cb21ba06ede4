/*
 * Tests the Docker credential helper: host matching, server-URL admission, error-line folding,
 * bounded input reading, the get/list/store/erase actions, argument handling, profile choice, time
 * limits and redaction of secrets in warnings. Each helper test builds a World, a temporary
 * configuration directory whose path reaches the helper through TAVRIN_CONFIG_DIR in a map-backed
 * environment. Beside it sit a TableKeyring that answers from tables and a writer that collects
 * standard error. World::Run writes the input into a Pipe, closes the write end so the reader
 * meets end of input, and calls Helper::Run.
 */
#include "credhelper/credhelper.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/credential.h"
#include "base/format.h"
#include "base/io.h"
#include "config/config.h"
#include "secrets/store.h"
#include "testutil/tempdir.h"

namespace tav::credhelper {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A keyring that answers from a table: a text, an error, or nothing stored.
class TableKeyring : public secrets::Keyring {
 public:
  // Keyring answers by account: the encoded credential text returned for it.
  std::map<std::string, std::string> texts;
  // Accounts whose lookup fails with this message; checked before texts, so a failure wins over a
  // stored text.
  std::map<std::string, std::string> failures;
  // Ignores the service, records the account, and answers in order: failure, stored text, then
  // secrets::ErrNotFound.
  base::Result<secret::String> Get(const std::string&, const std::string& account) override {
    // The sleep comes before the lock, so each call waits its full delay; the slow-keyring
    // time-limit tests rely on it.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::lock_guard<std::mutex> lock(mu_);
    asked.push_back(account);
    if (auto it = failures.find(account); it != failures.end()) return base::Error::New(it->second);
    if (auto it = texts.find(account); it != texts.end()) return secret::String(it->second);
    return secrets::ErrNotFound;
  }
  // Set and Delete always fail, so any attempt by the helper to write or delete becomes a visible
  // error.
  base::Error Set(const std::string&, const std::string&, const secret::String&) override {
    return base::Error::New("the helper never writes");
  }
  base::Error Delete(const std::string&, const std::string&) override {
    return base::Error::New("the helper never deletes");
  }
  // Accounts in the order they were asked; ListTest compares it to show that a failing keyring is
  // asked once.
  std::vector<std::string> asked;
  std::chrono::milliseconds delay{0};  // before each answer

 private:
  // Guards asked; only Get takes it.
  std::mutex mu_;
};

// A pipe whose write end the test holds: the input stays open until closed.
struct Pipe {
  // fds[0] is the read end and fds[1] the write end; -1 marks an end already closed.
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    CloseWrite();
    if (fds[0] >= 0) close(fds[0]);
  }
  // Loops over partial writes. With no reader running, data larger than the pipe's buffer blocks
  // here, so large inputs must be fed from another thread.
  void Feed(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = write(fds[1], data.data() + done, data.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
  }
  // Closing the write end gives the reader end of input. Setting -1 lets the destructor call this
  // again without a second close.
  void CloseWrite() {
    if (fds[1] >= 0) close(fds[1]);
    fds[1] = -1;
  }
  int in() const { return fds[0]; }
};

std::string profileYAML(const std::string& key, const std::string& registry, const std::string& api) {
  return key + ":\n  product: os\n  api_url: " + api + "\n  registry_url: " + registry + "\n";
}

// An encoded personal access token. An empty origin leaves APIOrigin unset; the tests pass a
// different origin to get the "issued for" refusal.
std::string pat(const std::string& token, const std::string& origin = "") {
  auth::Credential c;
  c.Kind = std::string(auth::kKindPAT);
  c.Token = secret::String(token);
  c.APIOrigin = origin;
  return *auth::EncodeCredential(c);
}

// An encoded login session with a refresh token and an expiry far ahead, so the refusal the tests
// check follows from the kind of credential.
std::string session(const std::string& token) {
  auth::Credential c;
  c.Kind = std::string(auth::kKindSession);
  c.Token = secret::String(token);
  c.RefreshToken = secret::String("refresh-" + token);
  c.ExpiresAt = base::Time::Date(2099, 1, 1);
  return *auth::EncodeCredential(c);
}

// A configuration directory with hosts.yml, config.yml and credentials.json.
struct World {
  testutil::TempDir dir;
  std::map<std::string, std::string> env;
  // Shared with every Helper built by helper(), so texts, failures and delay set after
  // construction are seen by later runs.
  std::shared_ptr<TableKeyring> keyring = std::make_shared<TableKeyring>();
  // helper() reads this pointer on each call, so ListTest can swap in a fresh writer to count the
  // warnings of one run.
  std::shared_ptr<base::StringWriter> err = std::make_shared<base::StringWriter>();

  World() { env["TAVRIN_CONFIG_DIR"] = dir.path(); }
  void Hosts(const std::string& yaml) { dir.Write("hosts.yml", yaml); }
  void Current(const std::string& host) { dir.Write("config.yml", "current_host: " + host + "\n"); }
  // Writes the credentials as a JSON object with keys in map order and values escaped by dump(),
  // e.g. {{"a", "x"}} becomes "{\n  \"a\": \"x\"\n}\n". The file is made readable and writable by
  // its owner alone.
  void Credentials(const std::map<std::string, std::string>& creds) {
    std::string text = "{";
    bool first = true;
    for (const auto& [k, v] : creds) {
      text += (first ? "\n" : ",\n") + std::string("  \"") + k + "\": " + nlohmann::json(v).dump();
      first = false;
    }
    text += "\n}\n";
    std::string path = dir.Write("credentials.json", text);
    chmod(path.c_str(), 0600);
  }
  // A zero timeout leaves Run to use its 30 s default; Home stays absent and KeyringTimeout zero,
  // so each keyring call falls back to 5 s.
  Helper helper(base::Duration timeout = {}) const {
    Helper h;
    h.Env = config::MapLookup(env);
    h.Keyring = keyring;
    h.ErrOut = err;
    h.Timeout = timeout;
    return h;
  }
  struct Answer {
    int code;
    std::string out;
  };
  // All input is written before Run starts, so it must fit the pipe's buffer; closing the write
  // end first makes the read end at end of input, not at the deadline.
  Answer Run(const std::string& action, const std::string& input) const {
    Pipe p;
    p.Feed(input);
    p.CloseWrite();
    base::StringWriter out;
    int code = helper().Run(base::Context::Background(), action, p.in(), out);
    return {code, out.str()};
  }
};

TEST(MatchesTest, HostAndEffectivePort) {
  struct Case {
    std::string registry, server;
    bool want;
  } cases[] = {
      {"https://registry.example", "registry.example", true},
      {"https://registry.example", "registry.example:443", true},
      {"https://registry.example", "registry.example:80", false},
      {"https://registry.example", "https://registry.example/", true},
      {"https://registry.example", "http://registry.example:443", true},
      {"https://registry.example", "http://registry.example", false},
      {"http://registry.example", "registry.example:80", true},
      {"https://Registry.Example", "REGISTRY.example", true},
      {"https://registry.example/tavrin", "registry.example", true},
      {"https://registry.example", "registry.example/v2/", false},
      {"https://registry.example", "https://registry.example/v2", false},
      {"https://registry.example", "https://alice@registry.example", false},
      {"https://registry.example", "https://alice:pw@registry.example", false},
      {"https://registry.example", "registry.example?x=1", true},
      {"https://registry.example", "other.example", false},
      {"https://registry.example", "registry.example.evil", false},
      {"http://127.0.0.1:5000", "127.0.0.1:5000", true},
      {"http://127.0.0.1:5000", "127.0.0.1:5001", false},
      {"http://[::1]:5000", "[::1]:5000", true},
      {"http://[::1]:5000", "[0:0::1]:5000", false},
      {"http://[::1]:5000", "::1:5000", false},
      {"http://[::1]", "::1", false},
      {"not a url", "registry.example", false},
      {"https://registry.example", "%zz", false},
  };
  // The streamed pair names the failing case, since all cases share one test.
  for (const auto& c : cases) {
    EXPECT_EQ(Matches(c.registry, c.server), c.want) << c.registry << " vs " << c.server;
  }
}

// The host is 21 bytes, so the first string is exactly 512 bytes and admitted, while one more 'a'
// makes 513 and is refused. Any white space, including the two-byte no-break space, and any
// control, including DEL and the two-byte NEL, is refused wherever it stands.
TEST(AdmissibleTest, LengthWhiteSpaceAndControls) {
  std::string host = "registry.example:5000";
  EXPECT_TRUE(Admissible(std::string(512 - host.size(), 'a') + host));
  EXPECT_FALSE(Admissible(std::string(513 - host.size(), 'a') + host));
  EXPECT_FALSE(Admissible("registry .example"));
  EXPECT_FALSE(Admissible("registry\t.example"));
  EXPECT_FALSE(Admissible("registry\xc2\xa0.example"));  // no-break space
  EXPECT_FALSE(Admissible("registry\x7f.example"));
  EXPECT_FALSE(Admissible("registry\xc2\x85.example"));  // NEL, a C1 control
  EXPECT_TRUE(Admissible("registry.example"));
}

// Runs of white space become one space and outer white space is dropped; empty input stays empty.
TEST(OneLineTest, FoldsWhiteSpace) {
  EXPECT_EQ(OneLine("  a\n\tb  c\r\n"), "a b c");
  EXPECT_EQ(OneLine(""), "");
}

TEST(ReadInputTest, CapEndAndDeadline) {
  {
    // kMaxInput + 1 bytes may not fit a pipe's buffer, so the feeder writes on its own thread
    // while ReadInput drains the other end.
    Pipe p;
    std::string big(kMaxInput + 1, 'x');
    std::thread feeder([&] { p.Feed(big); });
    auto got = ReadInput(base::Context::Background(), p.in());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->size(), kMaxInput);
    char rest = 0;
    // Reading the leftover byte also lets the feeder's last write finish, so join returns.
    EXPECT_EQ(read(p.in(), &rest, 1), 1);  // the byte beyond the cap is left unread
    feeder.join();
  }
  {
    // A descriptor of -1 stands for no input and reads as empty text, not as an error.
    auto got = ReadInput(base::Context::Background(), -1);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, "");
  }
  {
    // The write end stays open and nothing is written, so only the 50 ms deadline can end the
    // wait; the error names the context's end.
    Pipe p;  // open and silent
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
    auto got = ReadInput(ctx, p.in());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "reading the input: context deadline exceeded");
  }
  {
    DIR* root = opendir("/");  // a directory: readable to a wait, a read fails
    ASSERT_NE(root, nullptr);
    auto got = ReadInput(base::Context::Background(), dirfd(root));
    closedir(root);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "reading the input failed");
  }
}

// A get answers with the trimmed server URL echoed, username "__token__" and the stored token.
// Empty or blank input is refused. A URL with inner space fails admission and reads as not found,
// like an unknown host or a path. store and erase are refused on standard output with exit code 1.
// Actions are case-sensitive, so "GET" is unknown.
TEST(HelperTest, ActionsAnswerOnStandardOutput) {
  World w;
  w.Hosts(profileYAML("tavrin.example", "https://registry.tavrin.example", "https://tavrin.example/api"));
  w.Current("tavrin.example");
  w.Credentials({{"tavrin.example", pat("tvu-stored-token-0001")}});
  const std::string store_text =
      "docker-credential-tavrin does not store credentials: they are kept by tav. Run 'tav auth login' (or set "
      "TAVRIN_TOKEN) instead of 'docker login'\n";
  const std::string erase_text =
      "docker-credential-tavrin does not erase credentials: they are kept by tav. Run 'tav auth logout' to remove "
      "them (TAVRIN_TOKEN is an environment variable and is not touched)\n";
  struct Case {
    std::string action, input;
    int code;
    std::string out;
  } cases[] = {
      {"get", "  registry.tavrin.example\n", 0,
       "{\"ServerURL\":\"registry.tavrin.example\",\"Username\":\"__token__\",\"Secret\":\"tvu-stored-token-0001\"}\n"},
      {"get", "https://registry.tavrin.example", 0,
       "{\"ServerURL\":\"https://registry.tavrin.example\",\"Username\":\"__token__\",\"Secret\":\"tvu-stored-token-"
       "0001\"}\n"},
      {"get", "", 1, "no credentials server URL\n"},
      {"get", " \n\t", 1, "no credentials server URL\n"},
      {"get", "registry.tavrin .example", 1, "credentials not found in native keychain\n"},
      {"get", "unknown.example", 1, "credentials not found in native keychain\n"},
      {"get", "registry.tavrin.example/v2/", 1, "credentials not found in native keychain\n"},
      {"list", "", 0, "{\"registry.tavrin.example\":\"__token__\"}\n"},
      {"store", "{\"ServerURL\":\"x\",\"Username\":\"u\",\"Secret\":\"s\"}", 1, store_text},
      {"erase", "registry.tavrin.example", 1, erase_text},
      {"GET", "", 1, "docker-credential-tavrin: unknown action: GET\n"},
  };
  // One World serves every case; each Run opens a fresh pipe.
  for (const auto& c : cases) {
    auto a = w.Run(c.action, c.input);
    EXPECT_EQ(a.code, c.code) << c.action << " " << c.input;
    EXPECT_EQ(a.out, c.out) << c.action << " " << c.input;
  }
  // Standard error holds the store's warnings and the erase refusal only.
  EXPECT_THAT(w.err->str(), ::testing::EndsWith(erase_text));
}

TEST(HelperTest, ServerURLsOfTheLengthLimit) {
  std::string host(500, 'a');
  host += ".example";  // 508 bytes
  World w;
  w.Hosts(profileYAML("tavrin.example", "https://" + host, "https://tavrin.example/api"));
  w.Current("tavrin.example");
  w.Credentials({{"tavrin.example", pat("tvu-stored-token-0001")}});
  EXPECT_EQ(w.Run("get", host + ":443").code, 0);  // 512 bytes
  auto too_long = w.Run("get", "https://" + host + ":443");
  EXPECT_EQ(too_long.code, 1);
  EXPECT_EQ(too_long.out, "credentials not found in native keychain\n");
}

// No action or two actions print the usage with code 1, and help flags print it with code 0. An
// unknown action is echoed before the usage, its escape byte shown as a space, so no control
// reaches the terminal.
TEST(MainTest, ArgumentsAndExitCodes) {
  const std::string usage = "usage: docker-credential-tavrin <get|store|erase|list|version>\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
  } cases[] = {
      {{}, 1, usage},
      {{"get", "list"}, 1, usage},
      {{"--help"}, 0, usage},
      {{"-h"}, 0, usage},
      {{"Get"}, 1, "docker-credential-tavrin: unknown action: Get\n" + usage},
      {{"x\x1b[2J"}, 1, "docker-credential-tavrin: unknown action: x [2J\n" + usage},
  };
  // A Helper with every field absent.
  Helper h;
  for (const auto& c : cases) {
    base::StringWriter out;
    EXPECT_EQ(Main(base::Context::Background(), c.args, -1, out, h), c.code);
    EXPECT_EQ(out.str(), c.out);
  }
  // Each spelling prints the name and a version that starts with a digit and has no space.
  for (const char* v : {"version", "-v", "--version"}) {
    base::StringWriter out;
    EXPECT_EQ(Main(base::Context::Background(), {v}, -1, out, h), 0);
    EXPECT_THAT(out.str(), ::testing::MatchesRegex("docker-credential-tavrin [0-9][^ ]*\n"));
  }
}

// The write end is never closed, so the input never ends; after the 100 ms limit, store and erase
// still answer with their refusal while get reports the deadline. Exit code 1 for all three.
TEST(HelperTest, StoreAndEraseEndAtTheDeadlineWhenInputNeverCloses) {
  World w;
  for (const char* action : {"store", "erase", "get"}) {
    Pipe p;  // never closed
    base::StringWriter out;
    int code = w.helper(std::chrono::milliseconds(100)).Run(base::Context::Background(), action, p.in(), out);
    EXPECT_EQ(code, 1);
    if (std::string(action) == "get") {
      EXPECT_EQ(out.str(), "reading the input: context deadline exceeded\n");
    } else {
      EXPECT_THAT(out.str(), HasSubstr(std::string("does not ") + action + " credentials"));
    }
  }
}

// No config.yml is written and TAVRIN_HOST is unset, so no profile is selected at first and key
// order picks a. Setting TAVRIN_HOST to c puts c first.
TEST(CandidatesTest, SelectedProfileFirstThenByKey) {
  World w;
  // Three profiles on one registry host; b is selected by TAVRIN_HOST.
  w.Hosts(profileYAML("a.example", "https://registry.shared.example", "https://a.example/api") +
          profileYAML("b.example", "https://registry.shared.example", "https://b.example/api") +
          profileYAML("c.example", "https://registry.shared.example", "https://c.example/api"));
  w.Credentials({{"a.example", pat("tvu-token-of-a-0001")},
                 {"b.example", pat("tvu-token-of-b-0001")},
                 {"c.example", pat("tvu-token-of-c-0001")}});
  EXPECT_THAT(w.Run("get", "registry.shared.example").out, HasSubstr("tvu-token-of-a-0001"));
  w.env["TAVRIN_HOST"] = "c.example";
  EXPECT_THAT(w.Run("get", "registry.shared.example").out, HasSubstr("tvu-token-of-c-0001"));
  // Without a token of its own, the selected profile gives way to the others in key order.
  w.Credentials({{"a.example", pat("tvu-token-of-a-0001")}, {"b.example", pat("tvu-token-of-b-0001")}});
  // c is still selected but has no stored token, so key order applies again and a answers before
  // b.
  EXPECT_THAT(w.Run("get", "registry.shared.example").out, HasSubstr("tvu-token-of-a-0001"));
}

// TAVRIN_TOKEN and TAVRIN_REGISTRY_URL apply only to the selected profile a. a's registry moves to
// moved.a.example with the environment token, and a's stored token does not answer for its old
// registry. b keeps its own registry and token, and list shows the moved host.
TEST(CandidatesTest, ProfileVariablesServeOnlyTheSelectedProfile) {
  World w;
  w.Hosts(profileYAML("a.example", "https://registry.a.example", "https://a.example/api") +
          profileYAML("b.example", "https://registry.b.example", "https://b.example/api"));
  w.Current("a.example");
  w.Credentials({{"a.example", pat("tvu-token-of-a-0001")}, {"b.example", pat("tvu-token-of-b-0001")}});
  w.env["TAVRIN_TOKEN"] = "tvu-environment-0001";
  w.env["TAVRIN_REGISTRY_URL"] = "https://moved.a.example";
  EXPECT_THAT(w.Run("get", "moved.a.example").out, HasSubstr("\"Secret\":\"tvu-environment-0001\""));
  EXPECT_EQ(w.Run("get", "registry.a.example").out, "credentials not found in native keychain\n");
  EXPECT_THAT(w.Run("get", "registry.b.example").out, HasSubstr("\"Secret\":\"tvu-token-of-b-0001\""));
  EXPECT_EQ(w.Run("list", "").out, "{\"moved.a.example\":\"__token__\",\"registry.b.example\":\"__token__\"}\n");
}

TEST(CandidatesTest, SessionsOriginsFallbacksAndBrokenProfiles) {
  World w;
  w.Hosts(profileYAML("a.example", "https://registry.shared.example", "https://a.example/api") +
          profileYAML("b.example", "https://registry.shared.example", "https://b.example/api") +
          "broken.example:\n  registry_url: ftp://nowhere\n" +
          profileYAML("lender.example", "https://registry.lender.example", "https://a.example/api") +
          profileYAML("z.example", "https://registry.z.example", "https://z.example/api"));
  w.Current("lender.example");
  // a holds a session: refused, and b's token answers instead.
  w.Credentials({{"a.example", session("tvu-session-of-a-0001")}, {"b.example", pat("tvu-token-of-b-0001")}});
  // a's session is refused, but b shares the registry and holds a token, so b answers.
  EXPECT_THAT(w.Run("get", "registry.shared.example").out, HasSubstr("tvu-token-of-b-0001"));
  // Only the session: its refusal is the answer, not "not found".
  w.Credentials({{"a.example", session("tvu-session-of-a-0001")}});
  auto refused = w.Run("get", "registry.shared.example");
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out,
            "the stored credential is a login session, which a registry does not accept as a Docker password. Create "
            "a personal access token ('tav token create'), then run 'tav auth login' with it or set TAVRIN_TOKEN\n");
  // A token issued for another API origin is refused under its own key.
  w.Credentials({{"z.example", pat("tvu-token-of-z-0001", "https://old.example")}});
  // z's token names an origin other than z's api_url, so it is refused with a message naming z and
  // that origin.
  EXPECT_THAT(w.Run("get", "registry.z.example").out,
              HasSubstr("the stored credential of z.example was issued for https://old.example"));
  // a borrows the credential of current_host, whose api_url has a's origin; z does not.
  w.Credentials({{"lender.example", pat("tvu-token-of-lender-1")}});
  // a has no credential of its own and borrows lender's, whose api_url origin equals a's; z's
  // origin differs, so nothing is lent to it.
  EXPECT_THAT(w.Run("get", "registry.shared.example").out, HasSubstr("tvu-token-of-lender-1"));
  EXPECT_EQ(w.Run("get", "registry.z.example").out, "credentials not found in native keychain\n");
  // The broken profile is skipped without a word; list names each registry host once.
  EXPECT_EQ(w.Run("list", "").out,
            "{\"registry.lender.example\":\"__token__\",\"registry.shared.example\":\"__token__\"}\n");
}

// Many profiles: the stored credentials are read once for the whole list,
// a keyring that failed is not asked again, and its warning comes once.
TEST(ListTest, ManyProfilesOneReadOneWarning) {
  // Adding 1000 keeps every number four digits wide, so the key order h1000…h1299 and the registry
  // order r1000…r1299 both follow i, which the expected list relies on.
  constexpr int kProfiles = 300;
  World w;
  std::string hosts, want = "{";
  std::map<std::string, std::string> in_file;
  for (int i = 0; i < kProfiles; ++i) {
    std::string n = std::to_string(1000 + i);
    hosts += profileYAML("h" + n + ".example", "https://r" + n + ".example", "https://h" + n + ".example/api");
    want += std::string(i == 0 ? "" : ",") + "\"r" + n + ".example\":\"__token__\"";
    // Every third profile has its token in the keyring only.
    if (i % 3 == 0) {
      w.keyring->texts["h" + n + ".example"] = pat("tvu-keyring-token-" + n);
    } else {
      in_file["h" + n + ".example"] = pat("tvu-file-token-" + n);
    }
  }
  w.Hosts(hosts);
  w.Credentials(in_file);
  auto all = w.Run("list", "");
  EXPECT_EQ(all.code, 0);
  EXPECT_EQ(all.out, want + "}\n");
  std::string err = w.err->str();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  // About 200 profiles sit in the file, yet a single warning line about the plain file is written.
  EXPECT_THAT(err, HasSubstr("is kept in the plain file"));

  // The keyring fails: asked once, then every profile goes to the file.
  w.err = std::make_shared<base::StringWriter>();
  w.keyring->asked.clear();
  // The first keyring lookup of the run fails; asked then holding only h1000 shows that no other
  // profile went to the keyring.
  w.keyring->failures["h1000.example"] = "the collection is locked";
  auto broken = w.Run("list", "");
  EXPECT_EQ(broken.code, 0);
  EXPECT_EQ(w.keyring->asked, std::vector<std::string>{"h1000.example"});
  err = w.err->str();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// The action's time limit bounds list however many profiles there are, also
// when every lookup succeeds: past it the answer is the deadline, never a
// list. The tokens come from the file, which no lookup waits for, and from
// a keyring that answers slowly.
TEST(ListTest, TheTimeLimitHoldsWhenEveryLookupSucceeds) {
  World w;
  std::string hosts;
  std::map<std::string, std::string> in_file;
  for (int i = 0; i < 40; ++i) {
    std::string key = "h" + std::to_string(i) + ".example";
    hosts += profileYAML(key, "https://r" + std::to_string(i) + ".example", "https://" + key + "/api");
    in_file[key] = pat("tvu-file-token-" + std::to_string(i));
  }
  w.Hosts(hosts);
  w.Credentials(in_file);
  // A deadline of now has already passed when Run starts, so list fails even though every token is
  // in the file.
  auto [ended, cancel] = base::WithDeadline(base::Context::Background(), std::chrono::steady_clock::now());
  base::StringWriter late;
  EXPECT_EQ(w.helper().Run(ended, "list", -1, late), 1);
  EXPECT_EQ(late.str(), "listing credentials: context deadline exceeded\n");
  // Releases the context created by WithDeadline.
  cancel();

  // From the keyring, 20 ms a lookup: the limit of 200 ms ends the list.
  std::filesystem::remove(w.dir.Join("credentials.json"));
  for (const auto& [key, text] : in_file) w.keyring->texts[key] = text;
  w.keyring->delay = std::chrono::milliseconds(20);
  base::StringWriter slow;
  EXPECT_EQ(w.helper(std::chrono::milliseconds(200)).Run(base::Context::Background(), "list", -1, slow), 1);
  EXPECT_EQ(slow.str(), "listing credentials: context deadline exceeded\n");
}

// get keeps the same time limit: profiles of one registry whose lookups
// find nothing, 20 ms each at the keyring, use up 200 ms before the one
// whose token is in the file is reached; the answer is then the deadline,
// not the token. Within the limit the same lookups answer with it.
TEST(GetTest, TheTimeLimitHoldsWhenTheLookupSucceedsLate) {
  // %02d keeps key order numeric, so h19, the only profile with a stored token, comes last. The 19
  // profiles before it cost 20 ms each at the keyring, about 380 ms, well past 200 ms.
  World w;
  std::string hosts;
  for (int i = 0; i < 20; ++i) {
    std::string key = base::Sprintf("h%02d.example", i);
    hosts += profileYAML(key, "https://registry.example", "https://" + key + "/api");
  }
  w.Hosts(hosts);
  w.Credentials({{"h19.example", pat("tvu-late-token-19")}});
  w.keyring->delay = std::chrono::milliseconds(20);
  // Each call closes the input after one line and runs get with the given limit.
  auto ask = [&](base::Duration limit) {
    Pipe p;
    p.Feed("registry.example\n");
    p.CloseWrite();
    base::StringWriter out;
    int code = w.helper(limit).Run(base::Context::Background(), "get", p.in(), out);
    return std::pair{code, out.str()};
  };
  auto [late_code, late] = ask(std::chrono::milliseconds(200));
  EXPECT_EQ(late_code, 1);
  EXPECT_EQ(late, "getting credentials: context deadline exceeded\n");
  EXPECT_THAT(late, Not(HasSubstr("tvu-late-token-19")));

  auto [code, answer] = ask(std::chrono::seconds(30));
  EXPECT_EQ(code, 0) << answer;
  EXPECT_THAT(answer, HasSubstr("tvu-late-token-19"));
}

// With no configuration, get reads as not found, and list succeeds with an empty object. A
// malformed hosts.yml makes get fail, naming yaml in its one error line.
TEST(CandidatesTest, NothingConfigured) {
  World w;
  EXPECT_EQ(w.Run("get", "registry.example").out, "credentials not found in native keychain\n");
  auto list = w.Run("list", "");
  EXPECT_EQ(list.code, 0);
  EXPECT_EQ(list.out, "{}\n");
  w.dir.Write("hosts.yml", "a: [unclosed\n");
  auto bad = w.Run("get", "registry.example");
  EXPECT_EQ(bad.code, 1);
  EXPECT_THAT(bad.out, HasSubstr("yaml"));
}

// The secret was read from the keyring during the action, so it is masked when it appears in
// another lookup's error text.
TEST(HelperTest, SecretsReadAreRedactedInWarnings) {
  World w;
  const std::string secret = "tvu-pat-secret-77";
  // a (selected) cannot borrow lender's credential, issued for another
  // origin, but it was read from the keyring; b's keyring lookup then fails
  // quoting it, and that is the one storage warning of the action.
  w.Hosts(profileYAML("a.example", "https://registry.shared.example", "https://a.example/api") +
          profileYAML("b.example", "https://registry.shared.example", "https://b.example/api") +
          profileYAML("lender.example", "https://registry.lender.example", "https://a.example/api"));
  w.Current("lender.example");
  w.env["TAVRIN_HOST"] = "a.example";
  w.keyring->texts["lender.example"] = pat(secret, "https://elsewhere.example");
  w.keyring->failures["b.example"] = "org.freedesktop.Secret.Error: broken item " + secret;
  auto a = w.Run("get", "registry.shared.example");
  EXPECT_EQ(a.code, 1);
  EXPECT_EQ(a.out, "credentials not found in native keychain\n");
  EXPECT_THAT(w.err->str(), HasSubstr("broken item [REDACTED]"));
  EXPECT_THAT(w.err->str(), Not(HasSubstr(secret)));
}

}  // namespace
}  // namespace tav::credhelper
