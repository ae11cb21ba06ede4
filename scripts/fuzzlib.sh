# Shared steps of the packages' libFuzzer scripts (src/<package>/fuzz/run.sh),
# sourced by them. The caller sets:
#   here   its fuzz directory (fuzz_driver.cpp, corpus/<target>/)
#   out    the build and scratch directory
#   cxx    the compiler; flags: its flags (with -fsanitize=fuzzer-no-link)
#   objs   the objects of the code under test; libs: what they link against
# and calls fuzz_compile for each source, then fuzz_run for each target.
# fuzz_init sets the usual values of these (and secs and targets).

# The start most runners share, given the package's name, its default
# targets and the script's arguments: secs (the first argument, else 60),
# targets (the others, else the defaults), out (FUZZ_OUT, else
# build/<name>-fuzz), clang with its flags (headers in $out/shadow, made by
# fuzz_shadow, come first) and no objects yet.
#   fuzz_init archive "gzip tarstream" "$@"
fuzz_init() {
  local name=$1 defaults=$2
  shift 2
  secs=${1:-60}
  shift || true
  targets=("$@")
  if ((${#targets[@]} == 0)); then read -r -a targets <<< "$defaults"; fi
  out=${FUZZ_OUT:-$root/build/$name-fuzz}
  mkdir -p "$out/obj"
  cxx=clang++-14
  flags=(-std=c++20 -g -O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
         -ffunction-sections -fdata-sections -I"$out/shadow" -I"$root/src")
  objs=()
}

# Compiles one source into $out/obj unless its object is newer; appends it
# to objs.
fuzz_compile() {
  local s=$1 o
  o="$out/obj/$(basename "$(dirname "$s")")_$(basename "${s%.*}").o"
  if [[ ! -f "$o" || "$s" -nt "$o" ]]; then "$cxx" "${flags[@]}" -x c++ -c "$s" -o "$o"; fi
  objs+=("$o")
}

# Builds the driver for one target (FUZZ_TARGET), runs it for secs seconds
# on corpus/<target>/, and keeps a minimal corpus: the seed-* and regress-*
# files stay whatever the merge thinks of them. A crash leaves its input in
# $out/artifacts/. Further libFuzzer flags may follow secs.
fuzz_run() {
  local t=$1 secs=$2 bin="$out/fuzz_$1"
  shift 2
  mkdir -p "$out/artifacts"
  "$cxx" "${flags[@]}" -fsanitize=fuzzer -DFUZZ_TARGET="\"$t\"" "$here/fuzz_driver.cpp" "${objs[@]}" "${libs[@]}" -o "$bin"
  mkdir -p "$here/corpus/$t" "$out/new/$t"
  echo "== $t: ${secs}s" >&2
  "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=4096 -artifact_prefix="$out/artifacts/$t-" "$@" \
    "$out/new/$t" "$here/corpus/$t" > "$out/$t.log" 2>&1 || { tail -40 "$out/$t.log" >&2; return 1; }
  grep -E '^Done|stat::' "$out/$t.log" >&2 || true
  mkdir -p "$out/min/$t"
  rm -rf "${out:?}/min/$t"/*
  "$bin" -merge=1 "$out/min/$t" "$here/corpus/$t" "$out/new/$t" > "$out/$t.merge.log" 2>&1
  find "${here:?}/corpus/$t" -maxdepth 1 -type f ! -name 'regress-*' ! -name 'seed-*' -delete
  cp "$out/min/$t"/* "$here/corpus/$t"/
  echo "   corpus: $(ls "$here/corpus/$t" | wc -l) files" >&2
}

# fuzz_run for a package of one target whose corpus lies flat in corpus/:
# runs the built driver bin for secs seconds and replaces the corpus by the
# merge of it and what the run found. A crash leaves its input in
# $out/artifacts/.
fuzz_run_flat() {
  local bin=$1 secs=$2
  mkdir -p "$out/artifacts" "$out/new" "$out/min"
  "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=4096 -artifact_prefix="$out/artifacts/" \
    "$out/new" "$here/corpus" > "$out/fuzz.log" 2>&1 || { tail -40 "$out/fuzz.log" >&2; return 1; }
  grep -E '^Done|stat::' "$out/fuzz.log" >&2 || true
  rm -rf "${out:?}/min"/*
  "$bin" -merge=1 "$out/min" "$here/corpus" "$out/new" > "$out/merge.log" 2>&1
  rm -rf "${here:?}/corpus"/*
  cp "$out/min"/* "$here/corpus"/
  echo "corpus: $(ls "$here/corpus" | wc -l) files" >&2
}

# clang 14 cannot evaluate libstdc++ 12's constexpr strings: a fuzz build
# reads a copy of a header (below $out/shadow, searched first) with the sed
# expression applied, such as one that makes its string constants plain const.
fuzz_shadow() {
  local header=$1 expr=$2
  mkdir -p "$out/shadow/$(dirname "$header")"
  sed "$expr" "$root/src/$header" > "$out/shadow/$header.new"
  cmp -s "$out/shadow/$header.new" "$out/shadow/$header" || mv "$out/shadow/$header.new" "$out/shadow/$header"
  rm -f "$out/shadow/$header.new"
}
