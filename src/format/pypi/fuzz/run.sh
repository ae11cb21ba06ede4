#!/usr/bin/env bash
# Fuzzes the text readers of the PyPI format: the simple-page scanner, the
# core-metadata parser and the PEP 440 parser.
#   src/format/pypi/fuzz/run.sh [seconds per target] [target ...]
# The corpora are replayed by the ctest test PyPIFuzzReplay.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
secs=${1:-60}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then targets=(page metadata version); fi
out=${FUZZ_OUT:-$root/build/pypi-fuzz}
srcs=("$root"/src/base/*.cpp "$root"/src/format/pypi/{metadata,simple,version}.cpp)
flags=(-I"$root/src" $(pkg-config --cflags re2))
libs=($(pkg-config --libs re2) -pthread)
source "$root/scripts/libfuzzer.sh"
