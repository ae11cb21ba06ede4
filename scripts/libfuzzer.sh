# Sourced by a package's fuzz/run.sh: builds its libFuzzer targets with
# clang-14 (Debian's libclang-rt-14-dev) and runs each for a while on its
# corpus. The caller sets:
#   here     the fuzz directory (fuzz_driver.cpp, corpus/<target>/)
#   out      the build and work directory
#   secs     seconds per target
#   targets  the target names (the driver gets -DFUZZ_TARGET="<name>")
#   srcs     the sources of the code under test (*_test.cpp are skipped)
#   flags    extra compiler flags (include directories)
#   libs     the libraries to link
# New inputs that grow coverage are merged into corpus/<target>/; a crash
# leaves its input in $out/artifacts/ to be kept as a regression file
# (regress-*, kept with the seed-* files by every merge).
mkdir -p "$out/obj" "$out/artifacts"
cxx=clang++-14
cflags=(-std=c++20 -g -O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined "${flags[@]}")
objs=()
for s in "${srcs[@]}"; do
  case "$s" in *_test.cpp) continue ;; esac
  o="$out/obj/$(basename "$(dirname "$s")")_$(basename "${s%.*}").o"
  if [[ ! -f "$o" || "$s" -nt "$o" ]]; then "$cxx" "${cflags[@]}" -c "$s" -o "$o"; fi
  objs+=("$o")
done
for t in "${targets[@]}"; do
  bin="$out/fuzz_$t"
  "$cxx" "${cflags[@]}" -fsanitize=fuzzer -DFUZZ_TARGET="\"$t\"" "$here/fuzz_driver.cpp" "${objs[@]}" "${libs[@]}" \
    -o "$bin"
  mkdir -p "$here/corpus/$t" "$out/new/$t" "$out/min/$t"
  echo "== $t: ${secs}s" >&2
  "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=4096 -artifact_prefix="$out/artifacts/$t-" \
    "$out/new/$t" "$here/corpus/$t" > "$out/$t.log" 2>&1 || { tail -40 "$out/$t.log" >&2; exit 1; }
  grep -E '^Done|stat::' "$out/$t.log" >&2 || true
  rm -rf "${out:?}/min/$t"/*
  "$bin" -merge=1 "$out/min/$t" "$here/corpus/$t" "$out/new/$t" > "$out/$t.merge.log" 2>&1
  find "${here:?}/corpus/$t" -maxdepth 1 -type f ! -name 'regress-*' ! -name 'seed-*' -delete
  cp "$out/min/$t"/* "$here/corpus/$t"/ 2>/dev/null || true
  echo "   corpus: $(ls "$here/corpus/$t" | wc -l) files" >&2
done
