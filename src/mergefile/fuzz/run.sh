#!/usr/bin/env bash
# Builds the libFuzzer targets of the file editor's drivers with clang-14
# (Debian's libclang-rt-14-dev) and runs each for a while on its corpus.
#   src/mergefile/fuzz/run.sh [seconds per driver] [driver ...]
# New inputs that grow coverage are merged into corpus/<driver>/; a crash
# leaves its input in $FUZZ_OUT/artifacts/ to be kept as a regression file.
# The corpora are replayed by the ctest test FuzzReplayTest.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
secs=${1:-120}
shift || true
drivers=("$@")
if ((${#drivers[@]} == 0)); then drivers=(ini npmrc json xml toml yaml); fi
out=${FUZZ_OUT:-$root/build/mergefile-fuzz}
mkdir -p "$out/obj" "$out/artifacts"

cxx=clang++-14
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
       -I"$root/src" $(pkg-config --cflags tomlplusplus yaml-0.1 expat))
srcs=("$root"/src/base/*.cpp "$root"/src/json/*.cpp "$root"/src/mergefile/*.cpp)
objs=()
# An object is built again when its source or any header is newer: objects
# of an older header would not agree on the layout of what they share.
newest_header=$(ls -t "$root"/src/base/*.h "$root"/src/json/*.h "$root"/src/mergefile/*.h "$here"/*.h | head -1)
for s in "${srcs[@]}"; do
  case "$s" in *_test.cpp|*/engine.cpp|*/osfs.cpp) continue ;; esac
  o="$out/obj/$(basename "$(dirname "$s")")_$(basename "$s" .cpp).o"
  if [[ ! -f "$o" || "$s" -nt "$o" || "$newest_header" -nt "$o" ]]; then "$cxx" "${flags[@]}" -c "$s" -o "$o"; fi
  objs+=("$o")
done
libs=($(pkg-config --libs tomlplusplus yaml-0.1 expat) -pthread)

for d in "${drivers[@]}"; do
  bin="$out/fuzz_$d"
  "$cxx" "${flags[@]}" -fsanitize=fuzzer -DFUZZ_FORMAT="\"$d\"" "$here/fuzz_driver.cpp" "${objs[@]}" "${libs[@]}" -o "$bin"
  mkdir -p "$here/corpus/$d" "$out/new/$d"
  echo "== $d: ${secs}s" >&2
  "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=4096 -artifact_prefix="$out/artifacts/$d-" \
    "$out/new/$d" "$here/corpus/$d" > "$out/$d.log" 2>&1 || { tail -40 "$out/$d.log" >&2; exit 1; }
  grep -E '^Done|stat::' "$out/$d.log" >&2 || true
  # Keep a minimal corpus: only inputs that add coverage.
  mkdir -p "$out/min/$d"
  rm -rf "${out:?}/min/$d"/*
  "$bin" -merge=1 "$out/min/$d" "$here/corpus/$d" "$out/new/$d" > "$out/$d.merge.log" 2>&1
  # Regression files (regress-*) stay whatever the merge thinks of them.
  find "${here:?}/corpus/$d" -maxdepth 1 -type f ! -name 'regress-*' -delete
  cp "$out/min/$d"/* "$here/corpus/$d"/
  echo "   corpus: $(ls "$here/corpus/$d" | wc -l) files" >&2
done
