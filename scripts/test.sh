#!/usr/bin/env bash
# Installs what the build and the tests need, checks the formatting, then
# builds and runs every test twice: a plain build, and a build with
# AddressSanitizer and UndefinedBehaviorSanitizer.
#   scripts/test.sh            everything
#   TAV_TEST_QUICK=1 scripts/test.sh   the plain build only
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh --test

echo "== clang-format"
files=$(git ls-files '*.cpp' '*.h')
if [[ -n "$files" ]]; then
  # shellcheck disable=SC2086
  clang-format --dry-run --Werror $files
fi

jobs=$(nproc)
run_suite() {
  local dir=$1
  shift
  echo "== build $dir"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== test $dir"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
}

run_suite build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [[ -z "${TAV_TEST_QUICK:-}" ]]; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite build/asan -DCMAKE_BUILD_TYPE=Debug -DTAV_SANITIZE=ON -DTAV_BENCH=OFF
fi
