#!/usr/bin/env bash
# Builds the libFuzzer targets of the Maven XML readers with clang-14
# (Debian's libclang-rt-14-dev) and runs each for a while on its corpus.
#   src/format/maven/fuzz/run.sh [seconds per target] [metadata|pom ...]
# New inputs that grow coverage are merged into corpus/<kind>/; a crash
# leaves its input in $FUZZ_OUT/artifacts/ to be kept as a regression file
# (regress-*). The corpora are replayed by the ctest test MavenFuzzReplay.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
secs=${1:-120}
shift || true
kinds=("$@")
if ((${#kinds[@]} == 0)); then kinds=(metadata pom); fi
out=${FUZZ_OUT:-$root/build/maven-fuzz}
cxx=clang++-14
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
       -I"$root/src" $(pkg-config --cflags expat))
libs=($(pkg-config --libs expat) -pthread)
source "$root/scripts/fuzzlib.sh"

mkdir -p "$out/obj"
objs=()
for s in "$root"/src/base/*.cpp "$root"/src/xmlread/xmlread.cpp "$root"/src/format/maven/xmltexts.cpp \
  "$root"/src/format/maven/metadata.cpp; do
  case "$s" in *_test.cpp) continue ;; esac
  fuzz_compile "$s"
done
for k in "${kinds[@]}"; do fuzz_run "$k" "$secs" -max_len=65536; done
