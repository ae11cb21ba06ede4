# Shared steps of the libFuzzer runners (src/**/fuzz/run.sh), sourced by them
# after they set:
#   here  the fuzz directory (corpus/<target>/ below it, fuzz_driver.cpp in it)
#   out   the build and work directory
#   secs  seconds per target
#   cxx, flags (compile flags without -fsanitize=fuzzer), libs (link flags)
# Corpora keep their regression files (regress-*) and seeds (seed-*) whatever
# the merge thinks of them; everything else is the merged, minimal set.

# Compiles each source (tests skipped) into $out/obj once; sets objs.
fuzz_build_objects() {
  objs=()
  mkdir -p "$out/obj" "$out/artifacts"
  local s o
  for s in "$@"; do
    case "$s" in *_test.cpp) continue ;; esac
    o="$out/obj/$(basename "$(dirname "$s")")_$(basename "${s%.*}").o"
    if [[ ! -f "$o" || "$s" -nt "$o" ]]; then "$cxx" "${flags[@]}" -x c++ -c "$s" -o "$o"; fi
    objs+=("$o")
  done
}

# Builds the driver for target t (passed as the macro named by $2), runs it
# for $secs seconds on corpus/t and merges what grew coverage into it.
# Extra libFuzzer flags may follow.
fuzz_run() {
  local t=$1 macro=$2
  shift 2
  local bin="$out/fuzz_$t"
  "$cxx" "${flags[@]}" -fsanitize=fuzzer -D"$macro"="\"$t\"" "$here/fuzz_driver.cpp" "${objs[@]}" "${libs[@]}" -o "$bin"
  mkdir -p "$here/corpus/$t" "$out/new/$t" "$out/min/$t"
  echo "== $t: ${secs}s" >&2
  "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=4096 -artifact_prefix="$out/artifacts/$t-" "$@" \
    "$out/new/$t" "$here/corpus/$t" > "$out/$t.log" 2>&1 || { tail -40 "$out/$t.log" >&2; return 1; }
  grep -E '^Done|stat::' "$out/$t.log" >&2 || true
  rm -rf "${out:?}/min/$t"/*
  "$bin" -merge=1 "$out/min/$t" "$here/corpus/$t" "$out/new/$t" > "$out/$t.merge.log" 2>&1
  find "${here:?}/corpus/$t" -maxdepth 1 -type f ! -name 'regress-*' ! -name 'seed-*' -delete
  cp "$out/min/$t"/* "$here/corpus/$t"/
  echo "   corpus: $(ls "$here/corpus/$t" | wc -l) files" >&2
}
