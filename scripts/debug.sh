#!/usr/bin/env bash
# Installs the dependencies, builds and starts the server in debug mode
# (log to the console) on the example configuration. CTRL-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default
cmake --build --preset default --target plxserver
exec build/plxserver debug "$(pwd)/examples/server.ini"
