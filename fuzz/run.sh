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

# chain FILE N FIRST [NEXT]: FIRST followed by N-1 copies of NEXT (FIRST again by default).
chain() {
  local next="${4-$3}"
  { printf '%s' "$3"; { yes "$next" || true; } | head -n "$(($2 - 1))" | tr -d '\n'; } >"$1"
}

# Operator chains of up to a million operands for the expression and filter targets: megabytes
# each, so they are generated here (into fuzz-build/long-seeds/<target>/) rather than kept
# under fuzz/seeds.  Prints the directory; fails for the other targets.
long_chains() {
  local dir="$build/long-seeds/$1"
  case "$1" in
  expression_fuzz)
    mkdir -p "$dir"
    [ -s "$dir/sum" ] || chain "$dir/sum" 1000000 1 +1
    [ -s "$dir/or" ] || chain "$dir/or" 1000000 a '||a'
    [ -s "$dir/and" ] || chain "$dir/and" 200000 'a>1' '&&a>1'
    [ -s "$dir/calls" ] || chain "$dir/calls" 100000 'abs(a)' '+abs(a)'
    [ -s "$dir/conditionals" ] || chain "$dir/conditionals" 100000 '(a?1:2)' '*(a?1:2)'
    ;;
  filter_fuzz)
    mkdir -p "$dir"
    [ -s "$dir/or" ] || chain "$dir/or" 1000000 "''EQ''" "OR''EQ''"
    [ -s "$dir/and" ] || chain "$dir/and" 100000 'Size GT 1' ' AND Size GT 1'
    ;;
  *) return 1 ;;
  esac
  echo "$dir"
}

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
  if long="$(long_chains "$t")"; then
    dirs+=("$long")
    args+=(-max_len=$((1 << 23))) # the longest chain whole (libFuzzer's own default stops at 1 MB)
  fi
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
