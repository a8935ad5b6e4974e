#!/usr/bin/env bash
# Runs the demo with options it cannot use. Each must end before any machine is built, with exit
# status 2 and a message on stderr that names what is wrong: not with a crash, and not with a run
# that takes the bad value silently.
set -uo pipefail
demo="$(realpath "$1")"
folder="$2"
rm -rf "$folder"
mkdir -p "$folder"
# A run that should not have started leaves its machine in the working folder: keep it here.
cd "$folder" || exit 1
: >a-file

failures=0
# refused "what the message must say" option...
refused() {
  local expected="$1"
  shift
  local out err status
  out="$("$demo" "$@" 2>stderr.txt)"
  status=$?
  err="$(cat stderr.txt)"
  local why=""
  if [ "$status" -ne 2 ]; then
    why="exit status $status, expected 2"
  elif ! grep -qF -- "$expected" <<<"$err"; then
    why="the message does not say: $expected"
  elif grep -q "kx7350 demo, scenario" <<<"$out"; then
    why="the demo ran"
  fi
  if [ -n "$why" ]; then
    failures=$((failures + 1))
    printf 'FAIL  kx7350_demo'
    printf ' [%s]' "$@"
    printf '\n      %s\n      stderr: %s\n' "$why" "$err"
  else
    printf 'ok    %s\n' "$(head -n 1 <<<"$err")"
  fi
}

refused 'asks for 9 boards: a machine holds at most 8, and a dual board counts as two' \
  --boards dual,dual,dual,dual,single
refused 'unknown board kind "quad" (dual, single or rev1)' --boards dual,quad
refused 'unknown board kind "" (dual, single or rev1)' --boards dual,,single
refused 'no boards' --boards ''
refused "the machine's folder \"a-file\" is not a folder" --out a-file
refused "cannot make the machine's folder \"a-file/sub\"" --out a-file/sub
refused "the machine's folder \"a-file\" is not a folder" a-file
refused 'option --out needs a value' --scenario data --out
refused 'option --boards needs a value' --boards
refused 'option --scenario needs a value' --scenario
refused 'option --trace-mask needs a value' --trace-mask
refused 'the trace mask "" is empty' --trace-mask ''
refused 'the trace mask "0x10000000000000000" does not fit in 64 bits' --trace-mask 0x10000000000000000
refused 'the trace mask "99999999999999999999" does not fit in 64 bits' --trace-mask 99999999999999999999
refused 'the trace mask "-1" is not a number' --trace-mask -1
refused 'the trace mask " 5" is not a number' --trace-mask ' 5'
refused 'the trace mask "0x1g" is not a number' --trace-mask 0x1g
refused 'unknown scenario "bogus" (full|data|faults)' --scenario bogus
refused 'unknown option "--verbose"' --verbose

if [ -e demo-machine ]; then
  failures=$((failures + 1))
  echo "FAIL  a refused run built a machine in ./demo-machine"
fi
[ "$failures" -eq 0 ] || { echo "$failures case(s) not refused as they should be"; exit 1; }
