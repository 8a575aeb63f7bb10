#!/usr/bin/env bash
# Installs the dependencies, builds and runs every test. With no argument it runs
# the suite under AddressSanitizer+UndefinedBehaviorSanitizer and then under
# ThreadSanitizer; name presets (default, asan, tsan) to run only those.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(asan tsan)
for p in "${presets[@]}"; do
    echo "=== preset $p"
    cmake --preset "$p"
    cmake --build --preset "$p"
    ctest --preset "$p"
done
