#!/usr/bin/env bash
# Runs the README's tour as written: every fenced block tagged "sh tour", in order, in one
# shell, from the top of the clone, stopping at the first command that fails.  It needs the
# release build in build/ (./test.sh release makes it; ./run.sh builds only the agent's
# programs, not qvxhub or qvxctl).
#
#   bash tests/readme_tour.sh
#
# The agent's home and the trap port are the tour's defaults unless set: the script sets them
# to a home folder of its own and a free port, so that it runs beside a ./run.sh of the user's
# (and under ctest) without meeting it.  Background processes the tour starts are ended when
# it ends, however it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
readme=README.md
for program in build/bin/cdpagent build/bin/agfctl build/bin/qvxhub build/bin/qvxctl; do
  [ -x "$program" ] || { echo "readme_tour: $program is missing: build first (./test.sh release, or cmake --build build after a configure into build/; ./run.sh builds only the agent's programs)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/readme-tour.XXXXXX")
keep=${README_TOUR_KEEP:-}
cleanup() { [ -n "$keep" ] || rm -rf "$work"; }
trap cleanup EXIT

export BRENLOWHOME=${BRENLOWHOME:-$work/home}
if [ -z "${ZRB_SNMPEVENT_PORT:-}" ]; then
  # Outside the kernel's ephemeral range (a port the kernel hands out may go to another test's
  # socket before the agent binds it), free on both families, and not held by a test process
  # (tests/testports keeps a lock on byte N of this file for port N).
  ZRB_SNMPEVENT_PORT=$(python3 - <<'PY'
import fcntl, os, socket
low, high = map(int, open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
first, last = (20000, low - 1) if low >= 22000 else (high + 1, 65535)
if last - first < 2000:
    first, last = 10000, 65535
locks = open("/tmp/testports-%d.lock" % os.getuid(), "a+")
span = last - first + 1
for i in range(span):
    port = first + (os.getpid() * 7919 + i) % span
    try:
        fcntl.lockf(locks, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, port, os.SEEK_SET)
        s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        s.bind(("::", port))
        s.close()
    except OSError:
        continue
    print(port)
    break
PY
)
  export ZRB_SNMPEVENT_PORT
fi

# The tour as one script: the blocks in order, each announced before it runs.
script=$work/tour.sh
awk -v q="'" '
  function flush() {
    printf "echo %s== tour block %d%s\n", q, n, q
    printf "%s", body
  }
  /^```sh tour[[:space:]]*$/        { kind = "plain"; body = ""; n++; next }
  /^```/ && kind != ""              { flush(); kind = ""; next }
  kind != ""                        { body = body $0 "\n" }
' "$readme" > "$work/blocks.sh"
[ -s "$work/blocks.sh" ] || { echo "readme_tour: no tour blocks in $readme" >&2; exit 2; }
{
  echo 'set -euo pipefail'
  # Whatever the tour left running ends with it: the hub, ./run.sh (which stops its agent on
  # SIGTERM) and any agfctl still waiting.
  echo 'trap '\''for p in $(jobs -p); do kill -TERM "$p" 2>/dev/null || true; done; wait 2>/dev/null || true'\'' EXIT'
  echo 'trap '\''exit 143'\'' TERM INT'
  cat "$work/blocks.sh"
  echo 'echo "readme_tour: every block ran"'
} > "$script"

export README_TOUR_WORK=$work
status=0
timeout --signal=TERM --kill-after=15 "${README_TOUR_TIMEOUT:-150}" bash "$script" || status=$?
if [ "$status" -ne 0 ]; then
  echo "readme_tour: failed with status $status; what the tour's processes wrote:" >&2
  for f in "$BRENLOWHOME"/tour/hub.out "$BRENLOWHOME"/tour/run.out "$BRENLOWHOME"/logs/trace.log; do
    [ -f "$f" ] && { echo "--- $f" >&2; tail -n 40 "$f" >&2; }
  done
fi
exit "$status"
