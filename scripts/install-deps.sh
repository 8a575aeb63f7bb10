#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need.
# Idempotent: packages already present are left alone.
set -euo pipefail
pkgs=(build-essential cmake ninja-build pkg-config clang clang-format
      libssl-dev libidn2-dev libgtest-dev libgmock-dev libbenchmark-dev
      libgsm1-dev libsndfile1-dev libsamplerate0-dev util-linux libsystemd-dev liburing-dev
      systemd groff-base dpkg-dev lintian logrotate tinyproxy dante-server
      libmicrohttpd-dev nlohmann-json3-dev curl chromium chromium-driver
      libclang-rt-14-dev)
missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
