#!/usr/bin/env bash
# Writes app/tav/startup.order: the functions of tav that the commands run on
# every TAB and from scripts execute (those bench/frame measures). An optimised link of tav places them together at
# the start of its code, so start-up touches few pages of the binary.
#
#   scripts/startup-order.sh [build-dir]     (default: build/rel, a Release build)
#
# Needs valgrind. Run it again after large changes on the start-up path; a
# stale list costs speed only (names no longer present are skipped).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/rel}
tav=$build/app/tav
[[ -x "$tav" ]] || { echo "no tav at $tav" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"

n=0
trace() {
  n=$((n + 1))
  HOME=$work/home XDG_CONFIG_HOME= valgrind --tool=callgrind --demangle=no --compress-strings=no \
    --callgrind-out-file="$work/run.$n" "$tav" "$@" </dev/null >/dev/null 2>&1 || true
}
trace version
trace --help
trace __complete repo ""
trace config get current_host

# Function symbols of the program; callgrind names every function it ran
# (fn=) or saw called (cfn=).
nm "$tav" | awk 'NF >= 3 && $2 ~ /^[tTwW]$/ { print $3 }' | sort -u >"$work/symbols"
for i in $(seq 1 "$n"); do
  sed -n 's/^c\{0,1\}fn=//p' "$work/run.$i"
done | awk 'NR == FNR { known[$0] = 1; next } ($0 in known) && !seen[$0]++' "$work/symbols" - \
  >"$root/app/tav/startup.order"
echo "$(wc -l <"$root/app/tav/startup.order") functions in app/tav/startup.order"
