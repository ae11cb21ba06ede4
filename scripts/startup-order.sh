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
# (fn=) or saw called (cfn=). Functions every traced command runs come first,
# then those fewer commands share, each group in the order of the traces:
# a command then touches the common pages and few of its own.
nm "$tav" | awk 'NF >= 3 && $2 ~ /^[tTwW]$/ { print $3 }' | sort -u >"$work/symbols"
# Every run also runs the C runtime's start-up code (which callgrind calls
# "(below main)") and every static initialiser: they come first.
{
  printf '%s\n' _start deregister_tm_clones register_tm_clones __do_global_dtors_aux frame_dummy
  grep '^_GLOBAL__sub_I_' "$work/symbols" | grep -v '\.cold$' || true
} >"$work/first"
cp "$work/first" "$root/app/tav/startup.order"
for i in $(seq 1 "$n"); do
  sed -n 's/^c\{0,1\}fn=//p' "$work/run.$i" | awk -v run="$i" '!seen[$0]++ { print run "\t" $0 }'
done | awk -F '\t' 'NR == FNR { known[$1] = 1; next }
  ($2 in known) { if (!($2 in first)) { first[$2] = ++order; name[order] = $2 } runs[$2]++ }
  END { for (i = 1; i <= order; i++) printf "%d\t%d\t%s\n", runs[name[i]], i, name[i] }' "$work/symbols" - |
  sort -t "$(printf '\t')" -k1,1nr -k2,2n | cut -f3 | grep -v -x -F -f "$work/first" >>"$root/app/tav/startup.order"
echo "$(wc -l <"$root/app/tav/startup.order") functions in app/tav/startup.order"
