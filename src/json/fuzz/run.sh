#!/usr/bin/env bash
# Builds the libFuzzer targets of the JSON readers' and writer's fast paths
# (page, time, write) with clang-14 (Debian's libclang-rt-14-dev) and runs
# each for a while on its corpus.
#   src/json/fuzz/run.sh [seconds per target] [target ...]
# New inputs that grow coverage are merged into corpus/<target>/; a crash
# leaves its input in $FUZZ_OUT/artifacts/ to be kept as a regression file
# (regress-*). The corpora are replayed by the ctest test JsonFuzzReplay.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
source "$root/scripts/fuzzlib.sh"
fuzz_init json "page time write" "$@"
# The page target reads the listing's rows as "repo list" does: the records
# and the paging decode above this package come along.
for s in "$root"/src/base/*.cpp "$root"/src/json/*.cpp "$root"/src/errs/*.cpp "$root"/src/api/records.cpp \
  "$root"/src/api/paging/*.cpp; do
  case "$s" in *_test.cpp) continue ;; esac
  fuzz_compile "$s"
done
# An archive: only the objects the targets need are linked.
rm -f "$out/code.a"
ar rcs "$out/code.a" "${objs[@]}"
objs=("$out/code.a")
libs=(-fuse-ld=lld -pthread -Wl,--gc-sections)

for t in "${targets[@]}"; do
  fuzz_run "$t" "$secs" -use_value_profile=1
  # The merge keeps an input for each new hit count; an input for each new
  # edge is enough for a replay and keeps the corpus to a few hundred files.
  rm -rf "${out:?}/edges/$t"
  mkdir -p "$out/edges/$t"
  "$out/fuzz_$t" -merge=1 -use_counters=0 "$out/edges/$t" "$here/corpus/$t" > "$out/$t.edges.log" 2>&1
  find "${here:?}/corpus/$t" -maxdepth 1 -type f ! -name 'regress-*' ! -name 'seed-*' -delete
  cp "$out/edges/$t"/* "$here/corpus/$t"/
  echo "   by edges: $(ls "$here/corpus/$t" | wc -l) files" >&2
done
