#!/usr/bin/env bash
# The manual pages render with groff's man macros without a warning, and
# document every command word of "plxserver help" and every option of
# "plxclient --help".
# Usage: check_man_pages.sh <man dir> <plxserver> [<plxclient>]
set -euo pipefail
. "$(dirname "$0")/common.sh"
need groff groff-base
man_dir=$1 server=$2 client=${3:-}
failures=0

render() { groff -man -Tutf8 -P-c -P-b -P-u "$1" 2>/dev/null; }

for page in "$man_dir"/plxserver.8 "$man_dir"/plxclient.1; do
    if ! warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1); then
        fail "$page: groff failed: $warnings"
    elif [ -n "$warnings" ]; then
        fail "$page: groff warns: $warnings"
    fi
    for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" "SEE ALSO"; do
        render "$page" | grep -q "^$section\$" || fail "$page: no $section section"
    done
done

text=$(render "$man_dir/plxserver.8")
for section in COMMANDS CONFIGURATION SIGNALS FILES; do
    grep -q "^$section\$" <<<"$text" || fail "plxserver.8: no $section section"
done
# " word ... - text" lines after "Commands:" in the full help.
commands=$("$server" help | tr -d '\r' | sed -n '/^Commands:/,$p' | sed -n 's/^ \([a-z]*\) .*/\1/p')
[ -n "$commands" ] || fail "no command words in plxserver help"
for word in $commands; do
    grep -qw -- "$word" <<<"$text" || fail "plxserver.8 does not mention the command $word"
done
for sig in SIGHUP SIGUSR1 SIGTERM; do
    grep -q "$sig" <<<"$text" || fail "plxserver.8 does not mention $sig"
done

if [ -n "$client" ]; then
    text=$(render "$man_dir/plxclient.1")
    options=$("$client" --help | grep -o -- '--[a-z0-9-]*' | sort -u)
    [ -n "$options" ] || fail "no options in plxclient --help"
    for option in $options; do
        grep -q -- "$option" <<<"$text" || fail "plxclient.1 does not mention $option"
    done
fi
finish
