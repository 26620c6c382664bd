#!/usr/bin/env bash
# Runs the commands of the reference pages as written: every fenced block tagged "sh docs" of
# docs/*.md (or of the pages named), the blocks of one page in order, in one shell, from the
# top of the clone, stopping at the first command that fails.  A block tagged "LANG docs FILE"
# (an agent description, a data file) is written to FILE, relative to the top of the clone,
# where it stands among the page's commands, so that the commands after it use the text the
# page shows.  The pages run side by side.  It needs the release build in build/ (./test.sh
# release makes it; ./run.sh builds only the agent's programs, not qvxhub or qvxctl).
#
#   bash tests/docs_commands.sh [docs/PAGE.md]...
#
# Each page gets a control address of its own (AGF_CONTROL) unless set, so that an agent a
# page starts meets no other on the machine, and background processes a page starts are ended
# when it ends, however it ends.  DOCS_COMMANDS_KEEP=1 keeps the pages' scripts and output.
set -euo pipefail
cd "$(dirname "$0")/.."
for program in build/bin/cdpagent build/bin/agfctl build/bin/qvxhub build/bin/qvxctl; do
  [ -x "$program" ] || { echo "docs_commands: $program is missing: build first (./test.sh release, or cmake --build build after a configure into build/; ./run.sh builds only the agent's programs)" >&2; exit 2; }
done
pages=("$@")
[ ${#pages[@]} -gt 0 ] || pages=(docs/*.md)

work=$(mktemp -d "${TMPDIR:-/tmp}/docs-commands.XXXXXX")
keep=${DOCS_COMMANDS_KEEP:-}
cleanup() { [ -n "$keep" ] || rm -rf "$work"; }
trap cleanup EXIT

run_page() { # PAGE NAME
  local page=$1 name=$2 script=$work/$2.sh
  {
    echo 'set -euo pipefail'
    echo 'trap '\''for p in $(jobs -p); do kill -TERM "$p" 2>/dev/null || true; done; wait 2>/dev/null || true'\'' EXIT'
    echo 'trap '\''exit 143'\'' TERM INT'
    cat "$work/$name.blocks"
    echo "echo \"docs_commands: every block of $page ran\""
  } > "$script"
  AGF_CONTROL=${AGF_CONTROL:-$work/agf-$name.sock} \
    timeout --signal=TERM --kill-after=15 "${DOCS_COMMANDS_TIMEOUT:-120}" bash "$script"
}

names=() paths=() pids=()
for page in "${pages[@]}"; do
  name=$(basename "$page" .md)
  awk -v q="'" -v page="$page" '
    # A block may stand indented in a list item: its indentation is taken off every line.
    /^ *```sh docs[[:space:]]*$/ {
      inside = 1; n++; indent = index($0, "`") - 1
      printf "echo %s== %s block %d (line %d)%s\n", q, page, n, FNR, q; next
    }
    # A file the page shows: written out as it stands (a quoted here-document expands nothing).
    /^ *```[A-Za-z0-9_+-]+ docs [^[:space:]]+[[:space:]]*$/ && !inside {
      inside = 1; n++; indent = index($0, "`") - 1; file = $3
      printf "echo %s== %s block %d (line %d): %s%s\n", q, page, n, FNR, file, q
      printf "mkdir -p \"$(dirname %s)\" && cat > %s <<%sDOCS_FILE_END%s\n", file, file, q, q
      closing = "DOCS_FILE_END"; next
    }
    /^ *```/ && inside        { inside = 0; if (closing != "") print closing; closing = ""; next }
    inside                    { print substr($0, 1, indent) ~ /^ *$/ ? substr($0, indent + 1) : $0 }
  ' "$page" > "$work/$name.blocks"
  [ -s "$work/$name.blocks" ] || continue
  run_page "$page" "$name" > "$work/$name.out" 2>&1 &
  names+=("$name") paths+=("$page") pids+=($!)
done
[ ${#names[@]} -gt 0 ] || { echo "docs_commands: no \"sh docs\" blocks in ${pages[*]}" >&2; exit 2; }

status=0
for i in "${!names[@]}"; do
  page_status=0
  wait "${pids[$i]}" || page_status=$?
  if [ "$page_status" -eq 0 ]; then
    echo "docs_commands: ${paths[$i]}: every block ran"
  else
    echo "docs_commands: ${paths[$i]} failed with status $page_status; its output:" >&2
    sed 's/^/  | /' "$work/${names[$i]}.out" >&2
    status=1
  fi
done
exit "$status"
