#!/usr/bin/env bash
# Runs the demo with a mismatch injected into the render check of the data scenario: it must end
# with exit status 1 (not 0, not a crash) and mark the step that did not give what it should.
set -uo pipefail
demo="$1"
folder="$2"
output="$("$demo" --scenario data --inject-mismatch --out "$folder")"
status=$?
echo "$output"
[ "$status" -eq 1 ] || { echo "exit status $status, expected 1"; exit 1; }
grep -q "image board buffer -> contiguous host buffer, compare .*NOT AS EXPECTED" <<<"$output" ||
  { echo "the render check did not report the mismatch"; exit 1; }
