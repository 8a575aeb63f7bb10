#!/usr/bin/env bash
# Installs the dependencies, builds the server and the plxclient tool, and
# starts the server in debug mode (log to the console) on the example
# configuration. CTRL-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default
cmake --build --preset default --target plxserver plxclient
exec build/plxserver debug "$(pwd)/examples/server.ini"
