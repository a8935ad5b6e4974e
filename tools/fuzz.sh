#!/usr/bin/env bash
# Builds the request fuzzer with clang (preset "fuzz": ASan+UBSan, libFuzzer) and runs it for a
# bounded time from the seed corpus in tests/fuzz/corpus. Skipped, with a message, when clang-14
# cannot link a libFuzzer program here.
#   bash tools/fuzz.sh [seconds]        (default 120)
# A crash, leak or sanitizer report stops the run and leaves its input in build/fuzz/artifacts/;
# replay it with build/fuzz/tests/fuzz/kx7350_request_fuzzer <file>.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-120}"

probe="$(mktemp -d)"
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' > "$probe/p.cpp"
if ! command -v clang++-14 >/dev/null 2>&1 ||
   ! clang++-14 -fsanitize=fuzzer,address,undefined "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1; then
  echo "fuzz run skipped: clang++-14 with libFuzzer (-fsanitize=fuzzer) is not available"
  exit 0
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
# The run works on a copy of the seeds, so the repository's corpus stays as it is.
work="build/fuzz/corpus"
mkdir -p "$work" build/fuzz/artifacts
cp tests/fuzz/corpus/* "$work"/
ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  build/fuzz/tests/fuzz/kx7350_request_fuzzer -max_total_time="$seconds" -timeout=60 -max_len=512 -len_control=0 \
  -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/ "$work"
