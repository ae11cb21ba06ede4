#!/usr/bin/env bash
# Builds the libFuzzer targets of the Maven XML readers with clang-14
# (Debian's libclang-rt-14-dev) and runs each for a while on its corpus.
#   src/format/maven/fuzz/run.sh [seconds per target] [metadata|pom ...]
# New inputs that grow coverage are merged into corpus/<kind>/; a crash
# leaves its input in $FUZZ_OUT/artifacts/ to be kept as a regression file
# (named regress-*). The corpora are replayed by the ctest test
# MavenFuzzReplay.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
secs=${1:-120}
shift || true
kinds=("$@")
if ((${#kinds[@]} == 0)); then kinds=(metadata pom); fi
out=${FUZZ_OUT:-$root/build/maven-fuzz}
mkdir -p "$out/obj" "$out/artifacts"

cxx=clang++-14
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
       -I"$root/src" $(pkg-config --cflags expat))
srcs=("$root"/src/base/*.cpp "$root"/src/xmlread/xmlread.cpp "$root"/src/format/maven/xmltexts.cpp
      "$root"/src/format/maven/metadata.cpp)
objs=()
for s in "${srcs[@]}"; do
  case "$s" in *_test.cpp) continue ;; esac
  o="$out/obj/$(basename "$(dirname "$s")")_$(basename "$s" .cpp).o"
  if [[ ! -f "$o" || "$s" -nt "$o" ]]; then "$cxx" "${flags[@]}" -c "$s" -o "$o"; fi
  objs+=("$o")
done
libs=($(pkg-config --libs expat) -pthread)

for k in "${kinds[@]}"; do
  bin="$out/fuzz_$k"
  "$cxx" "${flags[@]}" -fsanitize=fuzzer -DFUZZ_KIND="\"$k\"" "$here/fuzz_driver.cpp" "${objs[@]}" "${libs[@]}" -o "$bin"
  mkdir -p "$here/corpus/$k" "$out/new/$k"
  echo "== $k: ${secs}s" >&2
  "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=4096 -max_len=65536 -artifact_prefix="$out/artifacts/$k-" \
    "$out/new/$k" "$here/corpus/$k" > "$out/$k.log" 2>&1 || { tail -40 "$out/$k.log" >&2; exit 1; }
  grep -E '^Done|stat::' "$out/$k.log" >&2 || true
  # Keep a minimal corpus: only inputs that add coverage.
  mkdir -p "$out/min/$k"
  rm -rf "${out:?}/min/$k"/*
  "$bin" -merge=1 "$out/min/$k" "$here/corpus/$k" "$out/new/$k" > "$out/$k.merge.log" 2>&1
  find "${here:?}/corpus/$k" -maxdepth 1 -type f ! -name 'regress-*' -delete
  cp "$out/min/$k"/* "$here/corpus/$k"/
  echo "   corpus: $(ls "$here/corpus/$k" | wc -l) files" >&2
done
