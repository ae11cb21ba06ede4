#!/usr/bin/env bash
# Builds the libFuzzer targets of the cargo readers (the manifest with its
# dependencies, the index lines with the version choice, the version order
# and the crate reader) with clang-14 and runs each for a while on its corpus.
#   src/format/cargo/fuzz/run.sh [seconds per target] [target ...]
# New inputs that grow coverage are merged into corpus/<target>/; a crash
# leaves its input in $FUZZ_OUT/artifacts/ to be kept as a regression file
# (regress-*). The corpora are replayed by the ctest test CargoFuzzReplay.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
# shellcheck source=../../../../scripts/fuzzlib.sh
source "$root/scripts/fuzzlib.sh"
fuzz_init cargo "manifest index semver crate" "$@"
flags+=($(pkg-config --cflags tomlplusplus libarchive))
libs=($(pkg-config --libs tomlplusplus) -pthread -ldl)
for s in "$root"/src/base/*.cpp "$root"/src/json/*.cpp "$root"/src/errs/*.cpp "$root"/src/format/paths.cpp \
  "$root"/src/platform/{lazylib,lazy_archive,readat,openfile,openread,fdio}.cpp "$root"/src/archive/archive.cpp \
  "$root"/src/format/cargo/{manifest,index,crate}.cpp "$root"/src/version/semver.cpp; do
  case "$s" in *_test.cpp) continue ;; esac
  fuzz_compile "$s"
done
for t in "${targets[@]}"; do fuzz_run "$t" "$secs"; done
