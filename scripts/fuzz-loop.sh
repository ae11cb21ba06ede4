# The libFuzzer loop shared by the fuzz/run.sh scripts: sourced after they
# have compiled their objects. Reads cxx, flags, objs, libs (the compiler,
# its flags, the objects and libraries of the targets), here (the fuzz
# directory with fuzz_driver.cpp and corpus/), out (the work directory),
# secs and targets. For each target: build the driver with
# -DFUZZ_TARGET="<target>", run it for secs seconds on its corpus, and keep
# a minimal corpus of the inputs that add coverage (seed-* and regress-*
# files stay). A crash leaves its input in $out/artifacts/.
for t in "${targets[@]}"; do
  bin="$out/fuzz_$t"
  "$cxx" "${flags[@]}" -fsanitize=fuzzer -DFUZZ_TARGET="\"$t\"" "$here/fuzz_driver.cpp" "${objs[@]}" "${libs[@]}" -o "$bin"
  mkdir -p "$here/corpus/$t" "$out/new/$t" "$out/artifacts"
  echo "== $t: ${secs}s" >&2
  "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=4096 -artifact_prefix="$out/artifacts/$t-" \
    "$out/new/$t" "$here/corpus/$t" > "$out/$t.log" 2>&1 || { tail -40 "$out/$t.log" >&2; exit 1; }
  grep -E '^Done|stat::' "$out/$t.log" >&2 || true
  mkdir -p "$out/min/$t"
  rm -rf "${out:?}/min/$t"/*
  "$bin" -merge=1 "$out/min/$t" "$here/corpus/$t" "$out/new/$t" > "$out/$t.merge.log" 2>&1
  find "${here:?}/corpus/$t" -maxdepth 1 -type f ! -name 'regress-*' ! -name 'seed-*' -delete
  cp "$out/min/$t"/* "$here/corpus/$t"/
  echo "   corpus: $(ls "$here/corpus/$t" | wc -l) files" >&2
done
