#!/usr/bin/env bash
# "cmake --install" into a temporary prefix puts every file in its place,
# writes the systemd unit for that prefix, and the unit passes
# "systemd-analyze verify".
# Usage: check_install.sh <build dir>
set -euo pipefail
. "$(dirname "$0")/common.sh"
need systemd-analyze systemd
need cmake cmake
build=$1
failures=0
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
prefix=$root/usr

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/plxserver bin/plxclient share/man/man8/plxserver.8.gz \
         share/man/man1/plxclient.1.gz share/doc/plxserver/examples/server.ini \
         share/doc/plxserver/examples/networks.cfg share/doc/plxserver/changelog.gz share/doc/plxserver/copyright \
         lib/systemd/system/plxserver.service; do
    [ -e "$prefix/$f" ] || fail "not installed: $f"
done
for f in bin/plxserver bin/plxclient; do
    [ -x "$prefix/$f" ] || fail "not executable: $f"
done
[ ! -e "$prefix/etc" ] && [ ! -e "$root/etc" ] || fail "the plain installation wrote configuration files"
gzip -t "$prefix/share/man/man8/plxserver.8.gz" || fail "plxserver.8.gz is no gzip file"

unit=$prefix/lib/systemd/system/plxserver.service
grep -qx "ExecStart=$prefix/bin/plxserver run /etc/plxserver/server.ini" "$unit" ||
    fail "the unit does not start the installed program: $(grep ExecStart= "$unit")"
for line in Type=notify User=plxserver "ExecReload=/bin/kill -HUP \$MAINPID" WatchdogSec=30s \
            NoNewPrivileges=yes ProtectSystem=strict PrivateTmp=yes \
            "ReadWritePaths=/var/lib/plxserver /var/log/plxserver"; do
    grep -qxF "$line" "$unit" || fail "the unit lacks $line"
done
# Documentation= names the manual page: man finds it among the installed ones.
if ! out=$(MANPATH=$prefix/share/man systemd-analyze verify "$unit" 2>&1); then
    fail "systemd-analyze verify failed: $out"
elif grep -q plxserver <<<"$out"; then
    fail "systemd-analyze verify warns: $out"
fi
finish
