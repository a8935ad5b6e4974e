#!/usr/bin/env bash
# Builds the demo (CMake preset "default") and runs it with the options given (see
# tools/demo.cpp; `bash tools/demo.sh --help` lists them). The demo machine's folder, with the
# driver's trace log in it, stays in ./demo-machine (or the folder given) for reading.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target kx7350_demo -j "$(nproc)"
exec ./build/default/tools/kx7350_demo "$@"
