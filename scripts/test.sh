#!/usr/bin/env bash
# Installs the dependencies, builds and runs every test. With no argument it
# runs the suite under AddressSanitizer+UndefinedBehaviorSanitizer, then under
# ThreadSanitizer, and then the benchmarks' smoke runs and the packaging
# checks (manual pages, installation, the Debian package) on the optimised
# build (the benchmarks themselves are run on purpose, see bench/README.md). Name
# presets (default, asan, tsan) to run only those; "default" runs every test,
# the smoke runs included, on the optimised build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
presets=("$@")
smoke=0
if [ ${#presets[@]} -eq 0 ]; then
    presets=(asan tsan)
    smoke=1
fi
for p in "${presets[@]}"; do
    echo "=== preset $p"
    cmake --preset "$p"
    cmake --build --preset "$p"
    ctest --preset "$p"
done
if [ "$smoke" -eq 1 ]; then
    echo "=== benchmark smoke runs and packaging checks (preset default)"
    cmake --preset default
    cmake --build --preset default
    ctest --preset default -L "bench|packaging"
fi
