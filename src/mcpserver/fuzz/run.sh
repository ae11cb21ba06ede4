#!/usr/bin/env bash
# Builds the libFuzzer target of the MCP protocol frame with clang-14
# (Debian's libclang-rt-14-dev) and runs it for a while on its corpus.
#   src/mcpserver/fuzz/run.sh [seconds]
# New inputs that grow coverage are merged into corpus/; a crash leaves its
# input in $FUZZ_OUT/artifacts/ to be kept as a regression file. The corpus
# is replayed by the ctest test FuzzReplay.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
secs=${1:-120}
out=${FUZZ_OUT:-$root/build/mcpserver-fuzz}
mkdir -p "$out/obj"

source "$root/scripts/fuzzlib.sh"
fuzz_shadow hostinfo/hostinfo.h 's/inline constexpr Product /inline const Product /'
cmake -DSRC="$root" -DOUT="$out/shadow/build/stamp.h" -P "$root/src/build/stamp.cmake"
cxx=clang++-14
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
       -I"$out/shadow" -I"$root/src"
       $(pkg-config --cflags yaml-0.1 libsecret-1))
objs=()
for dir in base errs json render api api/paging api/cloudapi scanflow capability mcpserver secrets/secret iostreams httpx build config \
  yamldoc hostinfo platform; do
  for s in "$root/src/$dir"/*.cpp; do
    case "$s" in *_test.cpp | */platform/signals.cpp) continue ;; esac
    fuzz_compile "$s"
  done
done
libs=(-ljq -lonig $(pkg-config --libs re2 yaml-0.1 libsecret-1) -pthread)
bin="$out/fuzz_mcp"
"$cxx" "${flags[@]}" -fsanitize=fuzzer "$here/fuzz_driver.cpp" "${objs[@]}" "${libs[@]}" -o "$bin"
fuzz_run_flat "$bin" "$secs"
