#!/usr/bin/env bash
# Builds the libFuzzer targets in their own build (clang, -DCDP_FUZZ=ON, in fuzz-build/ at the
# top of the tree) and runs each of them for N seconds, default 60:
#   fuzz/run.sh [SECONDS] [TARGET...]
# Each target keeps the inputs it found in fuzz-build/corpus/<target>/ and starts from them
# and from fuzz/seeds/<target>/ when present; fuzz/<target>.dict is used as its dictionary.
# Crash inputs land in fuzz-build/crashes/<target>/.  Exits non-zero when any target fails.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
shift || true
build="$root/fuzz-build"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

cmake -S "$root" -B "$build" -G Ninja "${launcher[@]}" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCDP_FUZZ=ON -DBUILD_TESTING=OFF -DCDP_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzzers -j "$(nproc)"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for src in "$root"/fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

failed=0
for t in "${targets[@]}"; do
  exe="$build/fuzz/$t"
  corpus="$build/corpus/$t"
  crashes="$build/crashes/$t"
  mkdir -p "$corpus" "$crashes"
  args=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$crashes/")
  [ -f "$root/fuzz/$t.dict" ] && args+=(-dict="$root/fuzz/$t.dict")
  dirs=("$corpus")
  [ -d "$root/fuzz/seeds/$t" ] && dirs+=("$root/fuzz/seeds/$t")
  echo "== $t for ${seconds}s"
  if ! "$exe" "${args[@]}" "${dirs[@]}" 2>"$build/$t.log"; then
    echo "$t FAILED: see $build/$t.log and $crashes" >&2
    tail -40 "$build/$t.log" >&2
    failed=1
  else
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|Done)' "$build/$t.log" || true
  fi
done
exit "$failed"
