# Shared by the packaging checks: failure reports and tools that must be
# there (a missing tool fails the check and names the Debian package).
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

need() { # need <command> <Debian package>
    if ! command -v "$1" >/dev/null 2>&1; then
        echo "FAIL: $1 is missing: install the Debian package $2 (scripts/install-deps.sh does)" >&2
        exit 1
    fi
}

finish() {
    if [ "${failures:-0}" -ne 0 ]; then
        echo "$failures check(s) failed" >&2
        exit 1
    fi
    echo "all checks passed"
}
