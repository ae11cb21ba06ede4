#!/usr/bin/env bash
# Builds the libFuzzer targets of the Helm format (Chart.yaml, index.yaml
# and the upload form's file name) with clang-14 (Debian's
# libclang-rt-14-dev) and runs each for a while on its corpus.
#   src/format/helm/fuzz/run.sh [seconds per target] [target ...]
# New inputs that grow coverage are merged into corpus/<target>/; a crash
# leaves its input in $FUZZ_OUT/artifacts/ to be kept as a regression file
# (regress-*). The corpora are replayed by the ctest test HelmFuzzReplay.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
source "$root/scripts/fuzzlib.sh"
fuzz_init helm "chartyaml index filename" "$@"
fuzz_shadow format/format.h 's/inline constexpr Scope /inline const Scope /'
fuzz_shadow hostinfo/hostinfo.h 's/inline constexpr Product /inline const Product /'
for s in "$root"/src/base/*.cpp "$root"/src/json/*.cpp "$root"/src/errs/*.cpp "$root/src/httpx/errors.cpp" \
  "$root/src/httpx/redact.cpp" "$root/src/api/segments.cpp" "$root/src/format/ociutil/digest.cpp" \
  "$root/src/format/pushkit/pushkit.cpp" "$root/src/format/helm/yamlevents.cpp" "$root/src/format/helm/meta.cpp" \
  "$root/src/format/helm/index.cpp" "$root/src/version/helm.cpp" "$root"/src/yamldoc/*.cpp; do
  case "$s" in *_test.cpp) continue ;; esac
  fuzz_compile "$s"
done
# lld drops the network and file code that pushkit.cpp and segments.cpp
# also hold, with its unresolved calls: the targets never reach it.
libs=(-fuse-ld=lld -lyaml -lre2 -lcrypto -pthread -Wl,--gc-sections)

for t in "${targets[@]}"; do
  fuzz_run "$t" "$secs" -rss_limit_mb=2048
done
