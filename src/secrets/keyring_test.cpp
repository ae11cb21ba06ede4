// The store against real peers, each scenario in processes of its own: a
// private session bus with gnome-keyring (checked with secret-tool), a bus
// socket that never answers, and two processes changing credentials.json at
// once.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testutil/process.h"
#include "testutil/tempdir.h"

namespace tav::secrets {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Marker values that stand in as the secrets; the tests fail if either shows up in any output of
// the processes.
const std::string kCanary = "tvu-canary-0d9e8f7a6b5c4d3e";
const std::string kLegacyCanary = "tvb-canary-legacy-1a2b3c4d5e";

// Looks for an executable in a fixed list of directories instead of PATH; an empty result means it
// was not found.
std::string Which(const std::string& program) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin", "/usr/sbin"}) {
    std::string path = std::string(dir) + "/" + program;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

int Occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  // Restarts one character after each match, so overlapping matches are counted too.
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

void ExpectNoCanary(const testutil::RunResult& r) {
  for (const std::string& c : {kCanary, kLegacyCanary}) {
    EXPECT_THAT(r.out, Not(HasSubstr(c)));
    EXPECT_THAT(r.err, Not(HasSubstr(c)));
  }
}

class KeyringPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"dbus-run-session", "dbus-send", "gnome-keyring-daemon", "secret-tool", "timeout"}) {
      ASSERT_NE(Which(program), "") << program << " is missing; run scripts/install-deps.sh --test";
    }
    std::filesystem::create_directories(lab_.Join("home"));
    std::filesystem::create_directories(lab_.Join("run"));
    // Leaves the runtime directory readable by its owner alone.
    std::filesystem::permissions(lab_.Join("run"), std::filesystem::perms::owner_all);
    // The value file holds the canary on two lines ending with a newline; the legacy file holds
    // one canary with no newline.
    WriteSecret("value", kCanary + "\n" + kCanary + "\n");
    WriteSecret("legacy", kLegacyCanary);
  }

  // Secrets reach the scripts in files, never in arguments or the environment.
  void WriteSecret(const std::string& name, const std::string& text) {
    std::string path = lab_.Write(name, text);
    // Owner read and write only.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  // Points HOME and XDG_RUNTIME_DIR into the lab so the probe finds no keyring, bus or config of
  // the machine; PROBE is the probe binary's path.
  std::map<std::string, std::string> Env() {
    return {{"HOME", lab_.Join("home")},
            {"XDG_RUNTIME_DIR", lab_.Join("run")},
            {"LAB", lab_.path()},
            {"PROBE", TAV_KEYRING_PROBE}};
  }

  // Runs body in a shell on a private session bus where an unlocked
  // gnome-keyring owns the Secret Service name.
  testutil::RunResult OnPrivateKeyring(const std::string& body) {
    // The daemon is unlocked with a fixed password on its stdin; the loop then asks the bus up to
    // 1500 times, 0.02 s apart, whether the Secret Service name has an owner, and gives up with
    // exit 3. The body runs as a function so its status becomes the script's exit code after the
    // daemon is stopped.
    std::string script = lab_.Write("scenario.sh", R"SH(
printf 'test-keyring-pw' | gnome-keyring-daemon --foreground --unlock --components=secrets >"$LAB/gkd.log" 2>&1 &
GKD=$!
n=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
      string:org.freedesktop.secrets 2>/dev/null | grep -q true; do
  n=$((n+1))
  if [ $n -gt 1500 ]; then echo "the keyring daemon did not come up" >&2; kill $GKD; exit 3; fi
  sleep 0.02
done
scenario() {
)SH" + body + R"SH(
}
scenario
rc=$?
kill $GKD
wait $GKD 2>/dev/null
exit $rc
)SH");
    // dbus-run-session gives the script a bus of its own, so the scenario never reaches the user's
    // keyring.
    auto r = testutil::Run({.argv = {Which("dbus-run-session"), "--", "/bin/sh", script},
                            .env = Env(),
                            .timeout = std::chrono::seconds(90)});
    ExpectNoCanary(r);
    EXPECT_FALSE(r.timed_out);
    return r;
  }

  testutil::TempDir lab_;
};

TEST_F(KeyringPeer, StoresReadsAndDeletesInTheSecretService) {
  auto r = OnPrivateKeyring(R"SH(
"$PROBE" "$LAB/config" set:tavrin.example:8443 get:tavrin.example:8443 < "$LAB/value"
got=$(timeout 20 secret-tool lookup service tavrin account tavrin.example:8443)
[ "$got" = "$(head -n1 "$LAB/value")" ] && echo lookup:match || echo lookup:mismatch
# an entry another tool wrote is found by its attributes
timeout 20 secret-tool store --label=other service tavrin account legacy.example < "$LAB/legacy"
"$PROBE" "$LAB/config" get:legacy.example get:nobody.example delete:tavrin.example:8443 delete:tavrin.example:8443 \
    < "$LAB/legacy"
timeout 20 secret-tool lookup service tavrin account tavrin.example:8443 >/dev/null
echo "lookup after delete: $?"
[ -e "$LAB/config/credentials.json" ] && echo file:present || echo file:absent
)SH");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Set and get print ok and match, secret-tool finds the same value, the entry secret-tool wrote
  // is read back, an unknown account and a second delete both give notfound, the lookup after
  // delete exits 1, and no credentials.json was written.
  EXPECT_EQ(r.out,
            "ok\nmatch\nlookup:match\n"
            "match\nnotfound\nok\nnotfound\n"
            "lookup after delete: 1\nfile:absent\n");
  EXPECT_THAT(r.err, Not(HasSubstr("warning:")));
}

TEST_F(KeyringPeer, AStoreThroughTheKeyringMovesTheKeyOutOfTheFile) {
  auto r = OnPrivateKeyring(R"SH(
"$PROBE" --force-file "$LAB/config" set:tavrin.example < "$LAB/legacy"
grep -c '"tavrin.example"' "$LAB/config/credentials.json"
"$PROBE" "$LAB/config" set:tavrin.example get:tavrin.example < "$LAB/value"
grep -c '"tavrin.example"' "$LAB/config/credentials.json"
got=$(timeout 20 secret-tool lookup service tavrin account tavrin.example)
[ "$got" = "$(head -n1 "$LAB/value")" ] && echo lookup:match || echo lookup:mismatch
)SH");
  // The key stored with --force-file is in the file once; after a store through the keyring it is
  // gone from the file (count 0) and secret-tool finds it.
  EXPECT_EQ(r.out, "ok\n1\nok\nmatch\n0\nlookup:match\n");
}

TEST_F(KeyringPeer, TheBusIsFoundInTheRuntimeDirectoryOfABareEnvironment) {
  // Strips the unix:path= prefix and any options after a comma to get the socket path, links it as
  // bus in the runtime directory, and runs the probe with no bus address and no DISPLAY.
  auto r = OnPrivateKeyring(R"SH(
sock=${DBUS_SESSION_BUS_ADDRESS#unix:path=}
sock=${sock%%,*}
ln -s "$sock" "$XDG_RUNTIME_DIR/bus"
env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY "$PROBE" "$LAB/config" set:tavrin.example < "$LAB/value"
got=$(timeout 20 secret-tool lookup service tavrin account tavrin.example)
[ "$got" = "$(head -n1 "$LAB/value")" ] && echo lookup:match || echo lookup:mismatch
)SH");
  EXPECT_EQ(r.out, "ok\nlookup:match\n");
  EXPECT_THAT(r.err, Not(HasSubstr("warning:")));
}

TEST_F(KeyringPeer, WithoutAnyBusTheFileIsUsedAtOnce) {
  // A bus in the machine's own runtime directory could change what the probe finds, so the test
  // does not run there.
  if (std::filesystem::exists("/run/user/" + std::to_string(::geteuid()) + "/bus")) {
    GTEST_SKIP() << "this machine has a session bus at /run/user/<uid>/bus";
  }
  auto r = testutil::Run({.argv = {TAV_KEYRING_PROBE, lab_.Join("config"), "set:tavrin.example", "get:tavrin.example"},
                          .env = {{"HOME", lab_.Join("home")}, {"XDG_RUNTIME_DIR", lab_.Join("run")}},
                          .stdin_data = kCanary + "\n" + kCanary + "\n",
                          .timeout = std::chrono::seconds(60)});
  ExpectNoCanary(r);
  // With no keyring reachable, set and get still succeed through the file.
  EXPECT_EQ(r.out, "ok\nmatch\n");
  // One warning in the process, from the first call that met the keyring.
  EXPECT_EQ(Occurrences(r.err, "warning: "), 1) << r.err;
  EXPECT_EQ(Occurrences(r.err, "warning: the OS keyring is not usable ("), 1) << r.err;
}

// A Unix socket that accepts connections and never says a word.
class SilentBus {
 public:
  explicit SilentBus(const std::string& path) {
    // The socket is bound and listening but never accepts, so a client's connect succeeds and then
    // waits for an answer that never comes.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte short of sun_path, so a longer path is cut and the field stays
    // terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd_, 16), 0);
  }
  ~SilentBus() { ::close(fd_); }

 private:
  int fd_ = -1;
};

// The probe's limit is short here; the 5s default and its text are checked
// without waiting (StoreTest.TheTimeoutErrorNamesTheDefaultLimit).
TEST_F(KeyringPeer, ABusThatNeverAnswersCostsTheLimitOnceThenTheFileServes) {
  SilentBus bus(lab_.Join("silent.sock"));
  auto r = testutil::Run({.argv = {TAV_KEYRING_PROBE, "--timeout=300ms", lab_.Join("config"), "set:tavrin.example",
                                   "get:tavrin.example", "get:other.example", "delete:tavrin.example"},
                          .env = {{"HOME", lab_.Join("home")},
                                  {"XDG_RUNTIME_DIR", lab_.Join("run")},
                                  {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + lab_.Join("silent.sock")}},
                          .stdin_data = kCanary + "\n" + kCanary + "\n" + kCanary + "\n",
                          .timeout = std::chrono::seconds(60)});
  ExpectNoCanary(r);
  EXPECT_FALSE(r.timed_out);
  // With a 300 ms limit, set, the two gets and delete print ok, match, notfound and ok.
  EXPECT_EQ(r.out, "ok\nmatch\nnotfound\nok\n");
  // One call waited out the limit; every later one went to the file, and
  // the one warning of the process is the first call's.
  EXPECT_EQ(Occurrences(r.err, "warning: "), 1) << r.err;
  EXPECT_EQ(Occurrences(r.err,
                        "warning: the OS keyring is not usable (the keyring did not answer in time (300ms)), so "
                        "the credential of \"tavrin.example\" is kept in the plain file"),
            1)
      << r.err;
}

// Two probes run at once, each storing 40 keys under its own prefix into the same file; all 80
// must be present with their values, so neither process's write overwrote the other's.
TEST(CredentialsFile, TwoProcessesStoringAtOnceLoseNothing) {
  testutil::TempDir dir;
  const int kEach = 40;
  testutil::RunResult results[2];
  std::thread runners[2];
  for (int p = 0; p < 2; ++p) {
    runners[p] = std::thread([&, p] {
      // Run blocks, so each process is started from its own thread to make the two overlap.
      results[p] = testutil::Run(
          {.argv = {TAV_KEYRING_PROBE, "many", dir.Join("config"), "p" + std::to_string(p), std::to_string(kEach)},
           .timeout = std::chrono::seconds(120)});
    });
  }
  for (auto& t : runners) t.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "ok\n");
  }
  std::ifstream in(dir.Join("config/credentials.json"));
  auto members = nlohmann::json::parse(in).get<std::map<std::string, std::string>>();
  EXPECT_EQ(members.size(), 2u * kEach);
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < kEach; ++i) {
      std::string key = "p" + std::to_string(p) + "-" + std::to_string(i);
      EXPECT_EQ(members[key], "value of " + key);
    }
  }
}

}  // namespace
}  // namespace tav::secrets
