#!/usr/bin/env bash
# Builds the libFuzzer targets of the archive kit's stream readers (gzip,
# tarstream) with clang-14 (Debian's libclang-rt-14-dev) and runs each for
# a while on its corpus.
#   src/archive/fuzz/run.sh [seconds per target] [target ...]
# New inputs that grow coverage are merged into corpus/<target>/; a crash
# leaves its input in $FUZZ_OUT/artifacts/ to be kept as a regression file
# (regress-*). The corpora are replayed by the ctest test ArchiveFuzzReplay.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
source "$root/scripts/fuzzlib.sh"
fuzz_init archive "gzip tarstream" "$@"
for s in "$root"/src/base/*.cpp "$root/src/archive/archive.cpp" "$root/src/archive/gzip.cpp" \
  "$root/src/archive/tarheader.cpp" "$root/src/archive/tarstream.cpp"; do
  case "$s" in *_test.cpp) continue ;; esac
  fuzz_compile "$s"
done
# archive.cpp also holds the libarchive walk, which the targets never reach.
libs=(-fuse-ld=lld -lz -larchive -pthread -Wl,--gc-sections)

for t in "${targets[@]}"; do
  fuzz_run "$t" "$secs"
done
