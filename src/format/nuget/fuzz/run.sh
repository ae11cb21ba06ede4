#!/usr/bin/env bash
# Builds the libFuzzer targets of the NuGet version parser, the .nuspec
# reader and the service index with clang-14 (Debian's libclang-rt-14-dev)
# and runs each for a while on its corpus.
#   src/format/nuget/fuzz/run.sh [seconds per target] [target ...]
# New inputs that grow coverage are merged into corpus/<target>/; a crash
# leaves its input in $FUZZ_OUT/artifacts/ to be kept as a regression file
# (regress-*). The corpora are replayed by the ctest test NuGetFuzzReplay.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
source "$root/scripts/fuzzlib.sh"
fuzz_init nuget "version nuspec index" "$@"
srcs=("$root"/src/base/*.cpp "$root"/src/json/*.cpp "$root"/src/errs/*.cpp "$root/src/httpx/errors.cpp" "$root/src/httpx/redact.cpp"
      "$root/src/httpx/header.cpp"
      "$root/src/xmlread/xmlread.cpp" "$root/src/format/nuget/version.cpp" "$root/src/version/nuget.cpp" "$root/src/format/nuget/index.cpp"
      "$root/src/format/nuget/nuspec.cpp")
for s in "${srcs[@]}"; do
  case "$s" in *_test.cpp) continue ;; esac
  fuzz_compile "$s"
done
libs=($(pkg-config --libs expat re2) -pthread -Wl,--gc-sections)

for t in "${targets[@]}"; do fuzz_run "$t" "$secs"; done
