#!/usr/bin/env bash
# Installs what the build and the tests need, checks the formatting, then
# builds and runs every test twice: a plain build, and a build with
# AddressSanitizer and UndefinedBehaviorSanitizer. Prints how long each stage
# took; ends with ctest's own summary line of the last run.
#   scripts/test.sh            everything
#   TAV_TEST_QUICK=1 scripts/test.sh   the plain build only
#
# Built for a machine with as few as two cores: compiler cache (ccache),
# precompiled test headers, the mold linker, line tables instead of full
# debug information, and one ctest per test program (or shard of one).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

started=$SECONDS
stage_started=$SECONDS
stage_name=""
stage() {
  if [[ -n "$stage_name" ]]; then
    echo "-- $stage_name: $((SECONDS - stage_started)) s"
  fi
  stage_name=$1
  stage_started=$SECONDS
  [[ -n "$stage_name" ]] && echo "== $stage_name"
  return 0
}

stage "install dependencies"
scripts/install-deps.sh --test
# The machine's own Rust toolchain (rustup) is newer than Debian's cargo,
# which cannot read sparse registries; the cargo peer tests use it.
if [[ -d "$HOME/.cargo/bin" ]]; then
  export PATH="$HOME/.cargo/bin:$PATH"
fi

stage "clang-format"
files=$(git ls-files '*.cpp' '*.h')
if [[ -n "$files" ]]; then
  # shellcheck disable=SC2086
  clang-format --dry-run --Werror $files
fi

stage "include check"
# Each package includes only its declared dependencies, on its floor or below.
python3 scripts/check-includes.py --direct

jobs=$(nproc)
summary=""
common=(-G Ninja -DTAV_PCH=ON)
if command -v ccache >/dev/null; then
  common+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Precompiled headers are cached too.
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
fi

run_suite() {
  local dir=$1
  shift
  stage "build $dir"
  cmake -S . -B "$dir" "${common[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  stage "test $dir"
  # The timeout only guards against a hang (the tests bound their own waits):
  # under the sanitizers on two cores, a completion shell's entry runs for
  # several minutes.
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 1200 | tee "$dir/ctest.log"
  summary=$(grep -E '^[0-9]+% tests passed' "$dir/ctest.log" | tail -n 1)
}

# -g1: line tables are enough for readable failures, and full debug
# information would cost a third of the compile time.
run_suite build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
if [[ -z "${TAV_TEST_QUICK:-}" ]]; then
  # -O0: under the sanitizers -O1 compiles three times slower and the build,
  # not the run, is what costs. The end-to-end tests there run the plain
  # build's test program (it only drives the programs) against the
  # sanitizer build's programs.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite build/asan -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" -DTAV_SANITIZE=ON -DTAV_BENCH=OFF \
    "-DTAV_E2E_PROGRAM=$root/build/test/tests/e2e/tav_e2e_test"
fi
stage ""
echo "-- total: $((SECONDS - started)) s"
# The last word is ctest's own.
echo "$summary"
