#!/usr/bin/env bash
# Builds the libFuzzer target of the credential helper's input reading and
# host matching with clang-14 (Debian's libclang-rt-14-dev) and runs it for
# a while on its corpus.
#   src/credhelper/fuzz/run.sh [seconds]
# New inputs that grow coverage are merged into corpus/; a crash leaves its
# input in $FUZZ_OUT/artifacts/ to be kept as a regression file. The corpus
# is replayed by the ctest test FuzzReplay of tav_credhelper_test.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
secs=${1:-120}
out=${FUZZ_OUT:-$root/build/credhelper-fuzz}
mkdir -p "$out/obj"

source "$root/scripts/fuzzlib.sh"
cxx=clang++-14
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -I"$root/src")
# The input reading and matching, over the base package only.
objs=()
for s in "$root/src/credhelper/input.cpp" "$root/src/base"/*.cpp; do
  case "$s" in *_test.cpp) continue ;; esac
  fuzz_compile "$s"
done
bin="$out/fuzz_credhelper"
"$cxx" "${flags[@]}" -fsanitize=fuzzer "$here/fuzz_driver.cpp" "${objs[@]}" -pthread -o "$bin"
fuzz_run_flat "$bin" "$secs"
