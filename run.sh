#!/usr/bin/env bash
# Builds cdpagent when needed and starts it in the foreground on examples/agent.xml under
# the framework layer.  Every few seconds it appends a line to each of the two log files the
# example's log groups watch and prints each attribute group's rows (through agfctl).  Ctrl-C
# stops the agent cleanly.
#
#   ./run.sh [INSTANCE]        (default instance name: example)
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/deps.sh
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
[ -f build/build.ninja ] || cmake -S . -B build -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target cdpagent agfctl yopops wpa javaclient >/dev/null

instance=${1:-example}
home=${BRENLOWHOME:-$PWD/build/example-home}
mkdir -p "$home/config" "$home/logs"
export BRENLOWHOME=$home
export AGENT_REF_FILE=$PWD/examples/agent.xml
export AGENT_LIB_DIR=$PWD/build/lib
export AUDIT_LOG_FILE=$home/logs/audit.log
export AGF_CONTROL=$home/agf-$instance.sock
export ZRB_NETMAN_HOTLIST_CONFIG_FILE=${ZRB_NETMAN_HOTLIST_CONFIG_FILE:-$PWD/examples/ping/hotlist}
export ZRB_EXAMPLE_LOG_DIR=$home/logs/app
mkdir -p "$ZRB_EXAMPLE_LOG_DIR"
touch "$ZRB_EXAMPLE_LOG_DIR/app.log" "$ZRB_EXAMPLE_LOG_DIR/worker.log"
# The example's data-provider client and its rows (kept when already there).
mkdir -p "$home/socketclient"
cp examples/socketclient/rowclient.py "$home/socketclient/"
[ -f "$home/socketclient/rows.txt" ] || cp examples/socketclient/rows.txt "$home/socketclient/"
# The Java client's jdbc group: a SQLite file of its own (made when missing), the driver from
# Debian's libxerial-sqlite-jdbc-java.
db=$home/example.db
[ -f "$db" ] || sqlite3 "$db" "create table items(name text, count int); insert into items values('apples', 3), ('pears', 5);"
export JC_Java_Rows_URL=jdbc:sqlite:$db
export JC_Java_Rows_QUERY="select name, count from items order by name"
export JC_CLASSPATH=${JC_CLASSPATH:-/usr/share/java/sqlite-jdbc.jar}
# The example's trap group: the trap port above 1023 (no root needed) and its trap file.
export ZRB_SNMPEVENT_PORT=${ZRB_SNMPEVENT_PORT:-1162}
export ZRB_SNMPEVENT_TRAPCNFG_FILE=${ZRB_SNMPEVENT_TRAPCNFG_FILE:-$PWD/examples/trapcnfg}
export YWN_TRC1=${YWN_TRC1:-"ERROR > $home/logs/trace.log"}
# The example's instance configuration, named after this host.
host=$(hostname | cut -d. -f1)
cfg="$home/config/${host}_07_${instance}.cfg"
[ -f "$cfg" ] || cp examples/instance.cfg "$cfg"

echo "cdpagent instance $instance; description $AGENT_REF_FILE"
echo "configuration $cfg; trace and audit in $home/logs; Ctrl-C stops"
ZRB_INSTANCE_NAME=$instance build/bin/cdpagent "$instance" &
agent=$!
# The agent leads a process group of its own, so the terminal's Ctrl-C reaches only this
# script: pass it on as the SIGTERM the agent stops on.
trap 'kill -TERM $agent 2>/dev/null || true' INT TERM
agfctl=build/bin/agfctl
for _ in $(seq 50); do $agfctl tables >/dev/null 2>&1 && break; sleep 0.1; done
levels=(INFO WARN INFO ERROR)
round=0
while kill -0 "$agent" 2>/dev/null; do
  # A line for each log file, as a program logging by name writes it.
  level=${levels[round % 4]}
  echo "$(date +%T) $level request $round handled by app" >>"$ZRB_EXAMPLE_LOG_DIR/app.log"
  echo "$(date +%T) ${levels[(round + 1) % 4]} job $round done by worker" >>"$ZRB_EXAMPLE_LOG_DIR/worker.log"
  round=$((round + 1))
  tables=$($agfctl tables 2>/dev/null || true)
  if [ -z "$tables" ]; then
    echo "$(date +%T) agent running; no attribute groups registered yet"
  else
    for t in $tables; do
      echo "== $(date +%T) $t"
      $agfctl sample "$t" 2>&1 || true
    done
  fi
  sleep 5 & wait $! 2>/dev/null || true
done
status=0
wait "$agent" 2>/dev/null || status=$?
echo "cdpagent ended (status $status)"
