#!/usr/bin/env bash
# Builds the libFuzzer targets of the RubyGems index readers (the Marshal
# specs reader, bare and behind gzip, and the compact index with the version
# order) with clang-14 and runs each for a while on its corpus.
#   src/format/ruby/fuzz/run.sh [seconds per target] [target ...]
# New inputs that grow coverage are merged into corpus/<target>/; a crash
# leaves its input in $FUZZ_OUT/artifacts/ to be kept as a regression file
# (regress-*). The seeds (seed-*) are what Ruby's Marshal.dump writes. The
# corpora are replayed by the ctest test RubyFuzzReplay.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
source "$root/scripts/fuzzlib.sh"
fuzz_init ruby "marshal gzip compact" "$@"
fuzz_shadow format/format.h 's/inline constexpr Scope /inline const Scope /'
libs=(-lz -pthread -Wl,--gc-sections)

for s in "$root"/src/base/*.cpp "$root"/src/format/ruby/marshal.cpp "$root"/src/format/ruby/versions.cpp \
  "$root"/src/format/ruby/compact.cpp "$root"/src/version/rubygems.cpp; do
  case "$s" in *_test.cpp) continue ;; esac
  fuzz_compile "$s"
done
for t in "${targets[@]}"; do fuzz_run "$t" "$secs"; done
