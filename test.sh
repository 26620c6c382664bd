#!/usr/bin/env bash
# Builds and runs every test in three configurations: AddressSanitizer with
# UndefinedBehaviorSanitizer, ThreadSanitizer, and release; and builds every fuzz target (clang)
# and runs each of its seeds and saved crash inputs once.  Exits non-zero on any failure.
#
#   ./test.sh                       everything, as CI runs it
#   ./test.sh asan                  one configuration (release, asan or tsan; several may be named)
#   ./test.sh fuzz                  only the fuzz targets' build and replay (fuzz/run.sh --replay)
#   ./test.sh release -R 'Ping.*'   only the tests whose names match (ctest -R)
#
# The later configurations build from the start, beside the first one's build and the tests,
# at lower priorities (the next one above the one after): on a machine of few processors they
# take every moment that the first build or a configuration's tests leave idle.  The fuzz
# targets build and replay beside the last configuration's tests, at idle priority (below nice
# 19): those tests mostly wait, and nothing else is left to build by then.  Each stage's time
# and the total are printed at the end.
set -euo pipefail
cd "$(dirname "$0")"
here=$PWD
start=$SECONDS

configs=()
ctest_args=()
fuzz=
while (($#)); do
  case $1 in
    release|asan|tsan) configs+=("$1") ;;
    fuzz) fuzz=1 ;;
    -R) ctest_args+=(-R "$2"); shift ;;
    *) echo "usage: $0 [release|asan|tsan|fuzz]... [-R PATTERN]" >&2; exit 2 ;;
  esac
  shift
done

# The sanitizer builds are the longest and the release tests the shortest: in this order every
# build but the first runs beside a configuration's tests, and the tests that run alone at the
# end are the quickest.
# Nothing named: everything.
if ((${#configs[@]} == 0)) && [ -z "$fuzz" ]; then
  configs=(asan tsan release)
  fuzz=1
fi

timings=()
stage() { timings+=("$(printf '%-26s %5ds' "$1" "$2")"); }

t=$SECONDS
bash scripts/deps.sh
stage install $((SECONDS - t))

jobs=$(nproc)
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # A clone in another folder (as CI makes) still hits the cache; the test programs' shared
  # precompiled headers are cached too.
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  # The depend mode takes the headers from the compiler's own dependency list instead of a
  # separate preprocessor run: a miss (every compile of a fresh machine) costs next to nothing.
  export CCACHE_DEPEND=1
fi

dir_of() { case $1 in release) echo build ;; *) echo "build-$1" ;; esac; }
# Debug information costs a fifth of a unit's compile.  The code under a sanitizer keeps line
# tables, all that its reports' stack traces need; the release build, whose tests print no stack
# trace, and the test sources of every build (a report's frame in a test names its function; a
# failed check names its own file and line) have none.
cmake_args_of() { # CONFIG: sets args
  local tests=("-DCDP_TEST_COMPILE_OPTIONS=-O0;-g0")
  local rel=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG")
  # A whole run runs each unit test in its program's whole run only (twice, shuffled, in
  # release; once, in order, under a sanitizer); a run of chosen tests (-R) lists each on its own.
  local only=ON
  ((${#ctest_args[@]})) && only=OFF
  case $1 in
    release) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "${rel[@]}" -DCDP_TOGETHER_ONLY=$only) ;;
    asan) args=(-DCMAKE_BUILD_TYPE=Debug -DCDP_SANITIZE=address -DCDP_BENCH=OFF
                -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 -DCDP_TOGETHER_ONLY=$only) ;;
    # -O1 is what ThreadSanitizer asks for and compiles a good deal faster than -O2.
    tsan) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCDP_SANITIZE=thread -DCDP_BENCH=OFF
                -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
                -DCDP_TOGETHER_ONLY=$only) ;;
  esac
  args+=("${tests[@]}")
}

# build CONFIG [NICE]: configures and builds; the log is shown when the build fails.
build() {
  local config=$1 nice=${2:-0} dir log t=$SECONDS
  dir=$(dir_of "$config")
  log=$(mktemp)
  local args
  cmake_args_of "$config"
  if ! { cmake -S . -B "$dir" -G Ninja "${launcher[@]}" "${args[@]}" >/dev/null &&
         nice -n "$nice" cmake --build "$dir" -j "$jobs"; } >"$log" 2>&1; then
    tail -n 60 "$log"; rm -f "$log"
    echo "== build of $config failed" >&2
    return 1
  fi
  rm -f "$log"
  echo "$((SECONDS - t))" >"$dir/.build-seconds"
}

# run CONFIG: runs the configuration's tests.  They mostly wait, so twice as many run at once
# as there are processors, and three times as many for the release tests, which run last with
# no build beside them: on a machine of four processors or fewer, where three a processor still
# leave a third of them idle, four.
run() {
  local config=$1 dir t=$SECONDS parallel=$((2 * jobs))
  dir=$(dir_of "$config")
  if [ "$config" = release ]; then
    parallel=$((3 * jobs))
    ((jobs <= 4)) && parallel=$((4 * jobs))
  fi
  # A sanitizer's reports go to files of their own, one a process, and any report fails the run:
  # a daemon's report at its exit (a leak found as it ends, a race in a server a test stops)
  # fails no test by itself, since no test reads the daemon's exit status or its error output.
  local reports=$here/$dir/sanitizer-reports
  rm -rf "$reports"
  mkdir -p "$reports"
  local env=()
  case $config in
    # AddressSanitizer keeps the last 64 MB a process freed poisoned (its default, 256 MB, made
    # every long-running agent's resident memory grow by a quarter of a gigabyte of freed blocks,
    # whose fresh pages cost a ninth of the ASan stage's processor time); a use after free still
    # meets a poisoned block unless 64 MB were freed since.
    asan) env=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:quarantine_size_mb=64:log_path=$reports/asan
               UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan) ;;
    # ThreadSanitizer's default sleeps a second in every process that exits with threads still
    # running, and those threads run on through it: with the thousands of processes the tests
    # start, that was four tenths of the TSan stage's processor time.
    tsan) env=(TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:atexit_sleep_ms=0:suppressions=$here/tests/tsan.supp:log_path=$reports/tsan") ;;
  esac
  echo "== tests ($config)"
  local rc=0
  (cd "$dir" && env "${env[@]}" ctest --output-on-failure -j "$parallel" --timeout 300 "${ctest_args[@]}") || rc=$?
  local found
  found=$(grep -lE 'ERROR: (Address|Leak|Thread)Sanitizer|WARNING: ThreadSanitizer|runtime error:' -r "$reports" || true)
  if [ -n "$found" ]; then
    echo "== sanitizer reports of $(wc -l <<<"$found") processes ($reports):"
    for f in $(head -n 5 <<<"$found"); do echo "-- $f"; head -n 40 "$f"; done
    rc=1
  fi
  echo "$((SECONDS - t))" >"$dir/.test-seconds"
  return $rc
}

# The tests start python3 by name (scripts through env too): the system's, whose packages
# scripts/deps.sh installs.  A version manager's shim ahead of it on PATH starts a dozen shell
# processes each time, a tenth of a second of processor time, for some 700 starts a
# configuration: the system's goes first.
if [ -x /usr/bin/python3 ] && [ "$(command -v python3)" != /usr/bin/python3 ]; then
  mkdir -p build-deps/bin
  ln -sfn /usr/bin/python3 build-deps/bin/python3
  export PATH=$here/build-deps/bin:$PATH
fi

status=0
# The fuzz targets build and replay at idle priority (SCHED_IDLE, below nice 19, where chrt has
# it): they take only what the tests leave.  They start with the last configuration's tests:
# before that the later configurations' builds take every moment the tests leave, and the last
# tests, alone, would leave the processors partly idle (on two processors a run's longest
# tests, which mostly wait, end it).
fuzz_pid=
fuzz_log=$(mktemp)
fuzz_seconds=$(mktemp)
start_fuzz() {
  [ -n "$fuzz" ] && [ -z "$fuzz_pid" ] || return 0
  local idle=(nice -n 19)
  chrt --idle 0 true 2>/dev/null && idle=(chrt --idle 0)
  echo "== building and replaying the fuzz targets beside (${idle[*]})"
  (t=$SECONDS rc=0; "${idle[@]}" bash fuzz/run.sh --replay >"$fuzz_log" 2>&1 || rc=$?
   echo "$((SECONDS - t))" >"$fuzz_seconds"; exit $rc) & fuzz_pid=$!
}
((${#configs[@]})) || start_fuzz
builders=()
for ((i = 1; i < ${#configs[@]}; i++)); do
  nice=19
  ((i == 1)) && nice=10
  echo "== building ${configs[i]} beside (nice $nice)"
  build "${configs[i]}" "$nice" & builders[i]=$!
done
if ((${#configs[@]})); then
  echo "== building ${configs[0]}"
  # (A failed build ends the run once the builds beside it ended too.)
  build "${configs[0]}" || { wait; exit 1; }
  stage "build ${configs[0]}" "$(cat "$(dir_of "${configs[0]}")/.build-seconds")"
fi
for ((i = 0; i < ${#configs[@]}; i++)); do
  config=${configs[i]}
  if ((i > 0)); then
    t=$SECONDS
    wait "${builders[i]}" || { echo "== build of $config failed" >&2; wait; exit 1; }
    stage "build $config (after tests)" $((SECONDS - t))
    stage "build $config (in all)" "$(cat "$(dir_of "$config")/.build-seconds")"
  fi
  ((i == ${#configs[@]} - 1)) && start_fuzz
  run "$config" || status=1
  stage "tests $config" "$(cat "$(dir_of "$config")/.test-seconds")"
done
if [ -n "$fuzz_pid" ]; then
  t=$SECONDS
  if wait "$fuzz_pid"; then
    grep -c '^== .*: [0-9]* inputs' "$fuzz_log" | sed 's/^/== fuzz targets replayed: /'
  else
    tail -n 60 "$fuzz_log"
    echo "== the fuzz targets' build or replay failed" >&2
    status=1
  fi
  stage "fuzz (after the tests)" $((SECONDS - t))
  stage "fuzz build+replay (in all)" "$(cat "$fuzz_seconds")"
fi
rm -f "$fuzz_log" "$fuzz_seconds"

echo "== times"
printf '%s\n' "${timings[@]}"
printf '%-26s %5ds\n' total $((SECONDS - start))
exit $status
