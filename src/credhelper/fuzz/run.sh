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
mkdir -p "$out/obj" "$out/artifacts" "$out/new" "$out/min"

cxx=clang++-14
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -I"$root/src")
# The input reading and matching, over the base package only.
objs=()
for s in "$root/src/credhelper/input.cpp" "$root/src/base"/*.cpp; do
  case "$s" in *_test.cpp) continue ;; esac
  o="$out/obj/$(basename "$(dirname "$s")")_$(basename "$s" .cpp).o"
  if [[ ! -f "$o" || "$s" -nt "$o" ]]; then "$cxx" "${flags[@]}" -c "$s" -o "$o"; fi
  objs+=("$o")
done
bin="$out/fuzz_credhelper"
"$cxx" "${flags[@]}" -fsanitize=fuzzer "$here/fuzz_driver.cpp" "${objs[@]}" -pthread -o "$bin"
"$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=4096 -artifact_prefix="$out/artifacts/" \
  "$out/new" "$here/corpus" > "$out/fuzz.log" 2>&1 || { tail -40 "$out/fuzz.log" >&2; exit 1; }
grep -E '^Done|stat::' "$out/fuzz.log" >&2 || true
rm -rf "${out:?}/min"/*
"$bin" -merge=1 "$out/min" "$here/corpus" "$out/new" > "$out/merge.log" 2>&1
rm -rf "${here:?}/corpus"/*
cp "$out/min"/* "$here/corpus"/
echo "corpus: $(ls "$here/corpus" | wc -l) files" >&2
