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
source "$root/scripts/fuzzlib.sh"
fuzz_init docker "manifest challenge link reference platform tarindex archive" "$@"
fuzz_shadow format/format.h 's/inline constexpr Scope /inline const Scope /'
srcs=("$root"/src/base/*.cpp "$root"/src/json/*.cpp "$root"/src/errs/*.cpp "$root/src/httpx/challenge.cpp"
      "$root/src/format/ociutil/digest.cpp" "$root/src/format/ociutil/nextlink.cpp"
      "$root/src/download/checksum.cpp" "$root/src/format/docker/manifest.cpp" "$root/src/format/docker/reference.cpp"
      "$root/src/format/docker/docker.cpp" "$here/fuzz_stubs.inc" "$root/src/archive/tarindex.cpp"
      "$root/src/archive/tarheader.cpp" "$root/src/archive/gzip.cpp" "$root/src/archive/archive.cpp"
      "$root/src/format/docker/imagearchive.cpp" "$root/src/platform/readat.cpp" "$root/src/platform/files.cpp"
      "$root/src/platform/env.cpp" "$root/src/platform/hash.cpp" "$root/src/platform/lazy_archive.cpp"
      "$root/src/platform/lazylib.cpp")
for s in "${srcs[@]}"; do
  case "$s" in *_test.cpp) continue ;; esac
  fuzz_compile "$s"
done
libs=(-lcrypto -lz -larchive -ldl -pthread -Wl,--gc-sections)

for t in "${targets[@]}"; do fuzz_run "$t" "$secs"; done
