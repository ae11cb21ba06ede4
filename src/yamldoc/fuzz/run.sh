#!/usr/bin/env bash
# Builds the libFuzzer targets of the YAML tree and writer (reader, writer)
# with clang-14 (Debian's libclang-rt-14-dev) and runs each for a while on
# its corpus.
#   src/yamldoc/fuzz/run.sh [seconds per target] [target ...]
# New inputs that grow coverage are merged into corpus/<target>/; a crash
# leaves its input in $FUZZ_OUT/artifacts/ to be kept as a regression file
# (regress-*). The corpora are replayed by the ctest test YamldocFuzzReplay.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
source "$root/scripts/fuzzlib.sh"
fuzz_init yamldoc "reader writer" "$@"
for s in "$root"/src/base/*.cpp "$root"/src/yamldoc/*.cpp; do
  case "$s" in *_test.cpp) continue ;; esac
  fuzz_compile "$s"
done
libs=(-fuse-ld=lld -lyaml -pthread -Wl,--gc-sections)

for t in "${targets[@]}"; do
  fuzz_run "$t" "$secs"
done
