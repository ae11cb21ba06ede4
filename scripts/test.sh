#!/usr/bin/env bash
# Installs what the build and the tests need, checks the formatting, then
# builds and runs every test once, in the build where it catches most:
#   - a plain optimised build (-O2): the end-to-end tests, which
#     start the programs thousands of times, and the completion walks;
#   - a build with AddressSanitizer and UndefinedBehaviorSanitizer (-O0): the
#     unit tests (with the fuzz-corpus replays) and the end-to-end tests that
#     feed the programs hostile input.
# Prints how long each stage took; ends with the count of both runs.
#   scripts/test.sh                    everything
#   TAV_TEST_QUICK=1 scripts/test.sh   the plain build only, every test in it
#
# Built for a machine with as few as two cores and no compiler cache: unity
# builds of the libraries and the test programs, precompiled headers, the
# mold linker, line tables instead of full debug information, no benchmark
# programs (bench/README.md builds those), and one ctest per test program (or
# shard of one), the longest started first.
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
# A Rust toolchain of the machine's own (rustup) comes before Debian's cargo;
# the install step checks the cargo the tests will find.
if [[ -d "$HOME/.cargo/bin" ]]; then
  export PATH="$HOME/.cargo/bin:$PATH"
fi
scripts/install-deps.sh --test

stage "clang-format"
files=$(git ls-files '*.cpp' '*.h')
if [[ -n "$files" ]]; then
  # shellcheck disable=SC2086
  clang-format --dry-run --Werror $files
fi

stage "include check"
# Each package includes only its declared dependencies, on its floor or below,
# and every source the headers of the names it uses: the unity batches and
# the precompiled header below would lend it a missing one.
python3 scripts/check-includes.py --direct

jobs=$(nproc)
common=(-G Ninja -DTAV_PCH=ON -DTAV_UNITY=ON -DTAV_BENCH=OFF)
if command -v ccache >/dev/null; then
  common+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Precompiled headers are cached too.
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
fi

passed=0
failed=0
# build <dir> <cmake arguments...> [-- <targets...>]
build() {
  local dir=$1 targets=()
  shift
  local args=()
  while (($#)) && [[ "$1" != "--" ]]; do
    args+=("$1")
    shift
  done
  (($#)) && shift && targets=("$@")
  stage "build $dir"
  cmake -S . -B "$dir" "${common[@]}" "${args[@]}" >/dev/null
  if ((${#targets[@]})); then
    cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
  else
    cmake --build "$dir" -j "$jobs"
  fi
}
# run <dir> [ctest arguments...]: runs the ctests and adds up the counts.
run() {
  local dir=$1
  shift
  stage "test $dir"
  # The timeout only guards against a hang (the tests bound their own waits).
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 1200 "$@" | tee "$dir/ctest.log"
  local line total bad
  line=$(grep -E '^[0-9]+% tests passed' "$dir/ctest.log" | tail -n 1)
  if [[ -z "$line" ]]; then
    echo "no test ran in $dir" >&2
    exit 1
  fi
  total=${line##* out of }
  bad=${line#*, }
  bad=${bad%% tests failed*}
  passed=$((passed + total - bad))
  failed=$((failed + bad))
}

# -g1: line tables are enough for readable failures, and full debug
# information would cost a third of the compile time.
plain=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
if [[ -n "${TAV_TEST_QUICK:-}" ]]; then
  build build/test "${plain[@]}"
  run build/test
else
  # The end-to-end test program and what it runs, nothing else.
  build build/test "${plain[@]}" -- tav_e2e_test
  run build/test -L e2e -LE hostile
  # -O0: under the sanitizers -O1 compiles three times slower and the build,
  # not the run, is what costs. The end-to-end tests there run the plain
  # build's test program (it only drives the programs) against the
  # sanitizer build's programs.
  build build/asan -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" -DTAV_SANITIZE=ON \
    "-DTAV_E2E_PROGRAM=$root/build/test/tests/e2e/tav_e2e_test"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run build/asan -L 'unit|hostile'
fi
stage ""
echo "-- total: $((SECONDS - started)) s"
echo "ctest: $passed passed, $failed failed"
