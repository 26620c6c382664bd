#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the run command need, when missing.
set -euo pipefail
pkgs=(cmake ninja-build ccache mold g++ clang libclang-rt-dev pkg-config
      libgtest-dev libgmock-dev libbenchmark-dev bison flex libmuparser-dev
      libicu-dev icu-devtools libssl-dev libexpat1-dev zlib1g-dev libssh2-1-dev
      python3 python3-cryptography procps jq locales openssh-server openssh-client passwd openssl
      fping iproute2 vde-switch vde-wirefilter sqlite3 libsqlite3-dev libpcre2-dev pcre2-utils logrotate
      rsyslog libglib2.0-0 libivykis0 libjson-c5 libnet1 libpcre3 libwrap0 libcap2
      openjdk-17-jdk-headless default-jdk-headless
      snmp snmpd snmptrapd libsnmp-dev tshark python3-pysnmp4
      libcurl4-openssl-dev libcpp-httplib-dev curl sblim-wbemcli
      tmux strace libxml2-utils
      lighttpd libxerial-sqlite-jdbc-java libgeronimo-jms-1.1-spec-java activemq rhash valgrind socat)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi
# The identity manager's code-page tests run gsvtool under en_US.ISO-8859-1 (from locales).
if ! locale -a 2>/dev/null | grep -qix 'en_US\.iso88591'; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo localedef -i en_US -f ISO-8859-1 en_US.ISO-8859-1 2>/dev/null ||
    echo "could not make the locale en_US.ISO-8859-1: its tests will skip" >&2
fi
# syslog-ng-core conflicts with rsyslog, so it is unpacked beside the builds (its libraries are
# installed above): the syslog pipe's tests run it from build-deps/syslog-ng, or skip without it.
sng=build-deps/syslog-ng
if [ ! -x "$sng/usr/sbin/syslog-ng" ]; then
  tmp=$(mktemp -d)
  if (cd "$tmp" && apt-get download -qq syslog-ng-core >/dev/null 2>&1) &&
     mkdir -p "$sng.new" && dpkg-deb -x "$tmp"/syslog-ng-core_*.deb "$sng.new"; then
    rm -rf "$sng" && mv "$sng.new" "$sng"
  else
    rm -rf "$sng.new"; echo "could not unpack syslog-ng-core: the syslog-ng tests will skip" >&2
  fi
  rm -rf "$tmp"
fi
