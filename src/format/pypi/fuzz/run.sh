#!/usr/bin/env bash
# Builds the libFuzzer targets of the PyPI text readers (the simple-page
# scanner, the core-metadata parser, the PEP 440 parser) with clang-14 and
# runs each for a while on its corpus.
#   src/format/pypi/fuzz/run.sh [seconds per target] [page|metadata|version ...]
# A crash leaves its input in $FUZZ_OUT/artifacts/ to be kept as a
# regression file (regress-*). The corpora are replayed by the ctest test
# PyPIFuzzReplay.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
source "$root/scripts/fuzzlib.sh"
fuzz_init pypi "page metadata version" "$@"
flags+=($(pkg-config --cflags re2))
libs=($(pkg-config --libs re2) -pthread)

for s in "$root"/src/base/*.cpp "$root"/src/format/pypi/{metadata,simple}.cpp "$root"/src/version/pep440.cpp; do
  case "$s" in *_test.cpp) continue ;; esac
  fuzz_compile "$s"
done
for t in "${targets[@]}"; do fuzz_run "$t" "$secs"; done
