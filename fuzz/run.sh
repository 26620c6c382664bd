#!/usr/bin/env bash
# Builds the libFuzzer targets in their own build (clang, -DCDP_FUZZ=ON, in fuzz-build/ at the
# top of the tree) and runs each of them for N seconds, default 60:
#   fuzz/run.sh [SECONDS] [TARGET...]
# Each target keeps the inputs it found in fuzz-build/corpus/<target>/ and starts from them
# and from fuzz/seeds/<target>/ when present; fuzz/<target>.dict is used as its dictionary.
# Crash inputs land in fuzz-build/crashes/<target>/.  Exits non-zero when any target fails.
#   fuzz/run.sh --replay [TARGET...]
# builds every target (or those named) and runs each input of fuzz/seeds/<target>/ and of
# fuzz/crashes/<target>/ (inputs that crashed a target once, kept when its fault was mended)
# once, a few seconds in all: it fails when a target does not build, an input crashes or a
# target leaves files in its temporary folder.  ./test.sh runs it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
replay=
if [ "${1-}" = --replay ]; then
  replay=1
  shift
else
  seconds="${1:-60}"
  shift || true
fi
build="$root/fuzz-build"
# -O1 with line tables, as fuzzing builds usually are: a third cheaper to compile than -O2 -g,
# and the stack traces still name every line.  A replay runs each input once, for which the
# build's compile time is all that counts: it builds without optimisation, in a folder of its
# own (the sanitizers check the same at -O0).
opt=-O1
if [ -n "$replay" ]; then
  build="$root/fuzz-build-replay"
  opt=-O0
fi
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

cmake -S "$root" -B "$build" -G Ninja "${launcher[@]}" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$opt -gline-tables-only -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$opt -gline-tables-only -DNDEBUG" -DCDP_FUZZ=ON -DBUILD_TESTING=OFF \
  -DCDP_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzzers -j "$(nproc)"

all_targets=()
for src in "$root"/fuzz/*_fuzz.cpp; do all_targets+=("$(basename "$src" .cpp)"); done
targets=("$@")
((${#targets[@]})) || targets=("${all_targets[@]}")
# The targets' files go into a folder of the run's own, removed at its end.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# replay_one TARGET: every seed and saved crash input once, in a temporary folder (and working
# folder) of its own that must be empty afterwards.
replay_one() {
  local t=$1 exe="$build/fuzz/$1" tmp="$scratch/$1" log="$build/$1.replay.log" inputs=()
  [ -x "$exe" ] || { echo "$t FAILED: $exe was not built" >&2; return 1; }
  local dir
  for dir in "$root/fuzz/seeds/$t" "$root/fuzz/crashes/$t"; do
    [ -d "$dir" ] && while IFS= read -r -d '' f; do inputs+=("$f"); done < <(find "$dir" -type f -print0 | sort -z)
  done
  # A target without inputs still runs once, on the empty input.
  ((${#inputs[@]})) || { : >"$scratch/$t.empty"; inputs=("$scratch/$t.empty"); }
  mkdir -p "$tmp"
  if ! (cd "$tmp" && TMPDIR="$tmp" "$exe" -timeout=60 "${inputs[@]}") >"$log" 2>&1; then
    echo "$t FAILED on one of its ${#inputs[@]} inputs: see $log" >&2
    tail -40 "$log" >&2
    return 1
  fi
  if [ -n "$(ls -A "$tmp")" ]; then
    echo "$t FAILED: it left files in its temporary folder: $(ls -A "$tmp" | head -5 | tr '\n' ' ')" >&2
    return 1
  fi
  echo "== $t: ${#inputs[@]} inputs"
}

if [ -n "$replay" ]; then
  failed=0
  for t in "${targets[@]}"; do replay_one "$t" || failed=1; done
  exit "$failed"
fi

# chain FILE N FIRST [NEXT]: FIRST followed by N-1 copies of NEXT (FIRST again by default).
chain() {
  local next="${4-$3}"
  { printf '%s' "$3"; { yes "$next" || true; } | head -n "$(($2 - 1))" | tr -d '\n'; } >"$1"
}

# Long operator chains, generated here (into fuzz-build/long-seeds/<target>/) rather than
# kept under fuzz/seeds: the expression target's reach a million operands (megabytes, so it
# reads inputs up to 4 MB, past libFuzzer's own 1 MB default), the filter target's twenty
# thousand (it traces every node, which takes seconds for such a chain).  Sets long_dir and
# long_max_len (empty for the default); fails for the other targets.
long_chains() {
  long_dir="$build/long-seeds/$1"
  long_max_len=
  case "$1" in
  expression_fuzz)
    long_max_len=$((1 << 22))
    mkdir -p "$long_dir"
    [ -s "$long_dir/sum" ] || chain "$long_dir/sum" 1000000 1 +1
    [ -s "$long_dir/or" ] || chain "$long_dir/or" 1000000 a '||a'
    [ -s "$long_dir/and" ] || chain "$long_dir/and" 200000 'a>1' '&&a>1'
    [ -s "$long_dir/calls" ] || chain "$long_dir/calls" 100000 'abs(a)' '+abs(a)'
    [ -s "$long_dir/conditionals" ] || chain "$long_dir/conditionals" 100000 '(a?1:2)' '*(a?1:2)'
    ;;
  filter_fuzz)
    mkdir -p "$long_dir"
    [ -s "$long_dir/or" ] || chain "$long_dir/or" 20000 "''EQ''" "OR''EQ''"
    [ -s "$long_dir/and" ] || chain "$long_dir/and" 10000 'Size GT 1' ' AND Size GT 1'
    ;;
  *) return 1 ;;
  esac
}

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
  if long_chains "$t"; then
    dirs+=("$long_dir")
    if [ -n "$long_max_len" ]; then args+=(-max_len="$long_max_len"); fi
  fi
  echo "== $t for ${seconds}s"
  if ! TMPDIR="$scratch" "$exe" "${args[@]}" "${dirs[@]}" 2>"$build/$t.log"; then
    echo "$t FAILED: see $build/$t.log and $crashes" >&2
    tail -40 "$build/$t.log" >&2
    failed=1
  else
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|Done)' "$build/$t.log" || true
  fi
done
exit "$failed"
