#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the run command need, when missing.
set -euo pipefail
pkgs=(cmake ninja-build ccache mold g++ clang libclang-rt-dev pkg-config
      libgtest-dev libgmock-dev libbenchmark-dev bison flex libmuparser-dev
      libicu-dev icu-devtools libssl-dev libexpat1-dev zlib1g-dev libssh2-1-dev
      python3 python3-cryptography procps jq locales openssh-server openssh-client passwd openssl
      fping iproute2 vde-switch vde-wirefilter sqlite3 libpcre2-dev pcre2-utils logrotate
      libcurl4-openssl-dev libcpp-httplib-dev curl sblim-wbemcli)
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
