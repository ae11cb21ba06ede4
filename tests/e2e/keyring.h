// The OS keyring of the e2e tests: a gnome-keyring daemon on a private
// session bus (the scenario runs under dbus-run-session).
#pragma once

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

}  // namespace tav::e2e
