#!/usr/bin/env bash
# Runs the fault scenario at trace mask 0, which lets no trace line through: the hang step must
# still find the seven dumps in order and see the board reset (the board itself tells, where the
# log cannot), and the demo must end with exit status 0.
set -uo pipefail
demo="$1"
folder="$2"
output="$("$demo" --scenario faults --trace-mask 0 --out "$folder")"
status=$?
echo "$output"
[ "$status" -eq 0 ] || { echo "exit status $status, expected 0"; exit 1; }
grep -q "seven dumps in the trace log, then the reset .*7 of 7 in order .*board reset, not traced at this mask" \
  <<<"$output" || { echo "the hang step did not check the dumps and the reset at mask 0"; exit 1; }
