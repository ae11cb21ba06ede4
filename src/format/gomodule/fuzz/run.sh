#!/usr/bin/env bash
# Builds the libFuzzer targets of the Go module rules (versions and their
# order, module paths and routes, zip entry names, go.mod texts) with
# clang-14 (Debian's libclang-rt-14-dev) and runs each for a while on its
# corpus.
#   src/format/gomodule/fuzz/run.sh [seconds per target] [target ...]
# New inputs that grow coverage are merged into corpus/<target>/; a crash
# leaves its input in $FUZZ_OUT/artifacts/ to be kept as a regression file
# (regress-*). The corpora are replayed by the ctest test FuzzReplay.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
source "$root/scripts/fuzzlib.sh"
fuzz_init gomodule "version modpath entry gomod" "$@"
fuzz_shadow format/format.h 's/inline constexpr Scope /inline const Scope /'
fuzz_shadow hostinfo/hostinfo.h 's/inline constexpr Product /inline const Product /'
for s in "$root"/src/base/*.cpp "$root"/src/json/*.cpp "$root"/src/errs/*.cpp "$root/src/api/segments.cpp" \
         "$root/src/format/gomodule/rules.cpp" "$root/src/version/go.cpp" "$here/fuzz_stubs.inc"; do
  case "$s" in *_test.cpp) continue ;; esac
  fuzz_compile "$s"
done
libs=(-lre2 -pthread -Wl,--gc-sections)

for t in "${targets[@]}"; do fuzz_run "$t" "$secs"; done
