// The OS keyring of the e2e tests: a gnome-keyring daemon on a private
// session bus (the scenario runs under dbus-run-session).
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "testutil/peer.h"
#include "testutil/process.h"

namespace tav::e2e {

// The start of a shell scenario: an unlocked gnome-keyring with the secrets
// component, and a wait (up to 30 seconds) until it answers on the session
// bus; $GKD holds its pid, and the scenario exits 3 when it never answers.
inline constexpr const char* kStartKeyring =
    "printf 'test-keyring-pw' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &\n"
    "GKD=$!\n"
    "n=0\n"
    "until dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \\\n"
    "      string:org.freedesktop.secrets 2>/dev/null | grep -q true; do\n"
    "  n=$((n+1)); if [ $n -gt 1500 ]; then echo 'no keyring daemon' >&2; kill $GKD; exit 3; fi; sleep 0.02\n"
    "done\n";

// Runs the shell scenario in lab/scenario.sh under dbus-run-session, with
// env, XDG_RUNTIME_DIR at run (a directory of mode 0700) and LAB at lab.
inline testutil::RunResult RunKeyringScenario(std::map<std::string, std::string> env, const std::string& run,
                                              const std::string& lab) {
  env["XDG_RUNTIME_DIR"] = run;
  env["LAB"] = lab;
  return testutil::Run({.argv = {testutil::InstalledProgram("dbus-run-session"), "--", "/bin/sh", lab + "/scenario.sh"},
                        .env = std::move(env),
                        .timeout = std::chrono::seconds(90)});
}

}  // namespace tav::e2e
