#!/usr/bin/env bash
# Makes a throw-away CA and the three certificates a loopback transfer set-up needs: the hub's
# (CN HUB), the agent's (CN its node name, which the hub's broker registers it under) and the
# command line's (CN qvxctl).  The hub's and the agent's name 127.0.0.1, where they listen.
#
#   examples/transfer/certs.sh DIR AGENT_NODE
#
# DIR gets ca.pem, hub.pem/hub.key, agent.pem/agent.key and client.pem/client.key (keys 0600).
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 DIR AGENT_NODE" >&2; exit 2; }
dir=$1 node=$2
mkdir -p "$dir"
umask 077
key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${key[@]}" -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 30 -subj "/CN=Example Transfer CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
serial=1000
issue() { # FILE CN [SAN]
  local ext="$dir/$1.ext"
  echo "basicConstraints=CA:FALSE" >"$ext"
  [ -z "${3:-}" ] || echo "subjectAltName=$3" >>"$ext"
  openssl req "${key[@]}" -keyout "$dir/$1.key" -out "$dir/$1.csr" -subj "/CN=$2" 2>/dev/null
  serial=$((serial + 1))
  openssl x509 -req -in "$dir/$1.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -set_serial $serial -days 30 \
    -out "$dir/$1.pem" -extfile "$ext" 2>/dev/null
  rm -f "$dir/$1.csr" "$ext"
}
issue hub HUB IP:127.0.0.1
issue agent "$node" IP:127.0.0.1
issue client qvxctl
echo "certificates in $dir"
