#!/usr/bin/env bash
# Builds the libFuzzer targets of the image model, the registry challenge
# and Link parsers with clang-14 (Debian's libclang-rt-14-dev) and runs each
# for a while on its corpus.
#   src/format/docker/fuzz/run.sh [seconds per target] [target ...]
# New inputs that grow coverage are merged into corpus/<target>/; a crash
# leaves its input in $FUZZ_OUT/artifacts/ to be kept as a regression file
# (regress-*). The corpora are replayed by the ctest test FuzzReplay.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
secs=${1:-60}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then targets=(manifest challenge link reference platform tarindex archive); fi
out=${FUZZ_OUT:-$root/build/docker-fuzz}
mkdir -p "$out/obj" "$out/artifacts"

# clang 14 cannot evaluate libstdc++ 12's constexpr strings: the fuzz build
# reads a copy of format/format.h whose string constants are plain const.
mkdir -p "$out/shadow/format"
sed 's/inline constexpr Scope /inline const Scope /' "$root/src/format/format.h" > "$out/shadow/format/format.h.new"
cmp -s "$out/shadow/format/format.h.new" "$out/shadow/format/format.h" || mv "$out/shadow/format/format.h.new" "$out/shadow/format/format.h"
rm -f "$out/shadow/format/format.h.new"
cxx=clang++-14
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
       -ffunction-sections -fdata-sections -I"$out/shadow" -I"$root/src")
srcs=("$root"/src/base/*.cpp "$root"/src/json/*.cpp "$root"/src/errs/*.cpp "$root/src/httpx/challenge.cpp"
      "$root/src/format/ociutil/digest.cpp" "$root/src/format/ociutil/nextlink.cpp"
      "$root/src/download/checksum.cpp" "$root/src/format/docker/manifest.cpp" "$root/src/format/docker/reference.cpp"
      "$root/src/format/docker/docker.cpp" "$here/fuzz_stubs.inc" "$root/src/archive/tarindex.cpp"
      "$root/src/format/docker/imagearchive.cpp" "$root/src/platform/readat.cpp" "$root/src/platform/files.cpp"
      "$root/src/platform/env.cpp" "$root/src/platform/hash.cpp")
objs=()
for s in "${srcs[@]}"; do
  case "$s" in *_test.cpp) continue ;; esac
  o="$out/obj/$(basename "$(dirname "$s")")_$(basename "${s%.*}").o"
  if [[ ! -f "$o" || "$s" -nt "$o" ]]; then "$cxx" "${flags[@]}" -x c++ -c "$s" -o "$o"; fi
  objs+=("$o")
done
libs=(-lcrypto -lz -pthread -Wl,--gc-sections)

for t in "${targets[@]}"; do
  bin="$out/fuzz_$t"
  "$cxx" "${flags[@]}" -fsanitize=fuzzer -DFUZZ_TARGET="\"$t\"" "$here/fuzz_driver.cpp" "${objs[@]}" "${libs[@]}" -o "$bin"
  mkdir -p "$here/corpus/$t" "$out/new/$t"
  echo "== $t: ${secs}s" >&2
  "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=4096 -artifact_prefix="$out/artifacts/$t-" \
    "$out/new/$t" "$here/corpus/$t" > "$out/$t.log" 2>&1 || { tail -40 "$out/$t.log" >&2; exit 1; }
  grep -E '^Done|stat::' "$out/$t.log" >&2 || true
  mkdir -p "$out/min/$t"
  rm -rf "${out:?}/min/$t"/*
  "$bin" -merge=1 "$out/min/$t" "$here/corpus/$t" "$out/new/$t" > "$out/$t.merge.log" 2>&1
  find "${here:?}/corpus/$t" -maxdepth 1 -type f ! -name 'regress-*' ! -name 'seed-*' -delete
  cp "$out/min/$t"/* "$here/corpus/$t"/
  echo "   corpus: $(ls "$here/corpus/$t" | wc -l) files" >&2
done
