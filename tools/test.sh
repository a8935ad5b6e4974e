#!/usr/bin/env bash
# Builds and runs the test suites with one CMake preset (default, asan or tsan).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
preset="${1:-default}"
jobs="$(nproc)"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
# Twice as many tests as processors: many tests spend part of their time waiting (for a board's
# queue, a time-out, another thread), which would otherwise leave processors idle.
ctest --preset "$preset" -j "$((2 * jobs))"
