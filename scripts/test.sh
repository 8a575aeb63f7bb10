#!/usr/bin/env bash
# Installs the dependencies, builds and runs every test. With no argument it
# runs the whole suite under AddressSanitizer+UndefinedBehaviorSanitizer, then
# under ThreadSanitizer, then the fuzz targets' smoke runs (preset fuzz: clang
# with libFuzzer, only the library and the targets are built), then the
# benchmarks' smoke runs and the packaging checks (manual pages, installation,
# the Debian package) on the optimised build of the daemon, the tools and the
# benchmarks without the suite (preset bench; the benchmarks themselves are
# run on purpose, see bench/README.md). Name presets (default, asan, tsan, fuzz,
# bench) to run only those; "default" builds and runs everything on the
# optimised build. Each stage prints its time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
presets=("$@")
if [ ${#presets[@]} -eq 0 ]; then
    presets=(asan tsan fuzz bench)
fi
# The test label a preset runs (empty: every test).
label_of() {
    case "$1" in
    fuzz) echo fuzz ;;
    bench) echo "bench|packaging" ;;
    *) echo "" ;;
    esac
}
for p in "${presets[@]}"; do
    echo "=== preset $p"
    start=$SECONDS
    cmake --preset "$p"
    cmake --build --preset "$p"
    built=$SECONDS
    label=$(label_of "$p")
    ctest --preset "$p" ${label:+-L "$label"}
    echo "=== preset $p: build $((built - start)) s, tests $((SECONDS - built)) s"
done
