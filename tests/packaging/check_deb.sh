#!/usr/bin/env bash
# Builds the Debian package with CPack from the build directory and checks
# what "dpkg-deb --info" and "--contents" show, the maintainer scripts and
# configuration files, and that the packaged configuration names absolute
# paths the packaged program accepts, and that lintian reports no error.
# Usage: check_deb.sh <build dir> <version>
set -euo pipefail
. "$(dirname "$0")/common.sh"
need cpack cmake
need dpkg-deb dpkg
need dpkg-shlibdeps dpkg-dev
need lintian lintian
build=$1 version=$2
failures=0
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

if ! log=$(cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" 2>&1); then
    echo "$log" >&2
    fail "cpack failed"
    finish
fi
deb=$out/plxserver_${version}_amd64.deb
[ -f "$deb" ] || { fail "no $deb: $(ls "$out")"; finish; }

# Every error tag fails the check; warnings and notes are shown only. An
# exit code other than 0 without an error tag is lintian failing to run.
lintian_rc=0
lintian_out=$(lintian --fail-on error "$deb" 2>&1) || lintian_rc=$?
if [ -n "$lintian_out" ]; then echo "$lintian_out"; fi
lintian_errors=$(grep -E '^E: ' <<<"$lintian_out" || true)
[ -z "$lintian_errors" ] || fail "lintian reports errors:"$'\n'"$lintian_errors"
[ "$lintian_rc" -eq 0 ] || [ -n "$lintian_errors" ] || fail "lintian exited with $lintian_rc"

info=$(dpkg-deb --info "$deb")
echo "$info"
for field in "Package: plxserver" "Version: $version" "Architecture: amd64" "Section: net"; do
    grep -q "^ $field\$" <<<"$info" || fail "--info lacks $field"
done
depends=$(sed -n 's/^ Depends: //p' <<<"$info")
for dep in adduser libc6 libsystemd0 libssl3; do
    grep -q "\\b$dep\\b" <<<"$depends" || fail "Depends lacks $dep: $depends"
done
for script in postinst prerm postrm conffiles; do
    grep -Eq "^ +[0-9]+ bytes, +[0-9]+ lines +[*]? *$script" <<<"$info" || fail "no $script"
done

contents=$(dpkg-deb --contents "$deb")
echo "$contents"
paths=$(awk '{print $6}' <<<"$contents")
for f in ./usr/bin/plxserver ./usr/bin/plxclient ./usr/share/man/man8/plxserver.8.gz \
         ./usr/share/man/man1/plxclient.1.gz ./usr/share/doc/plxserver/examples/server.ini \
         ./usr/share/doc/plxserver/examples/networks.cfg ./usr/share/doc/plxserver/copyright \
         ./usr/lib/systemd/system/plxserver.service ./etc/plxserver/server.ini \
         ./etc/plxserver/networks.cfg ./etc/logrotate.d/plxserver; do
    grep -qxF "$f" <<<"$paths" || fail "--contents lacks $f"
done
grep -q '^./usr/local' <<<"$paths" && fail "files under /usr/local"
grep -Ev '^-rwxr-xr-x root/root .* ./usr/bin/' <<<"$contents" | grep -q ' ./usr/bin/plx' &&
    fail "programs not owned by root or not 0755"

control=$out/control
dpkg-deb --control "$deb" "$control"
printf '/etc/plxserver/server.ini\n/etc/plxserver/networks.cfg\n/etc/logrotate.d/plxserver\n' |
    cmp -s - "$control/conffiles" || fail "conffiles: $(cat "$control/conffiles")"
grep -q 'adduser --system' "$control/postinst" || fail "postinst creates no system user"
for script in postinst prerm postrm; do
    [ -x "$control/$script" ] || fail "$script is not executable"
    sh -n "$control/$script" || fail "$script is no valid shell script"
done

root=$out/root
dpkg-deb --extract "$deb" "$root"
grep -qx "ExecStart=/usr/bin/plxserver run /etc/plxserver/server.ini" \
    "$root/usr/lib/systemd/system/plxserver.service" || fail "the unit does not start /usr/bin/plxserver"
# The unit is the installation's (check_install.sh verifies it), written for
# the prefix /usr.
grep -q "SIGUSR1" "$root/etc/logrotate.d/plxserver" || fail "logrotate does not send SIGUSR1"
ini=$root/etc/plxserver/server.ini
for key in NetworksFileName DataDir TempDir LogFile; do
    grep -Eq "^$key = /" "$ini" || fail "packaged $key is not absolute"
done
logfile=$("$root/usr/bin/plxserver" logfilename "$ini" | tr -d '\r') ||
    fail "the packaged program does not load the packaged configuration"
[ "$logfile" = /var/log/plxserver/plxserver.log ] || fail "log file name: $logfile"
finish
