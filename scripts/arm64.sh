#!/usr/bin/env bash
# Cross-builds Nimbel for arm64 (Raspberry Pi OS, Debian arm64) and its package, then tests it
# under qemu user-mode emulation in two runs: the tests that start the program, built for this
# machine, against the arm64 program (the scripted servers and the private Dovecot are this
# machine's, only nimbel is emulated); then every other test, cross-built and emulated whole.
# Where the machine cannot (no arm64 packages in its archive, an emulator that does not run),
# the part it cannot do is skipped with a message and the script succeeds.
# Usage: scripts/arm64.sh
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

if ! scripts/setup.sh --arm64; then
  echo "SKIPPED: the arm64 build: no arm64 cross compiler or libraries could be installed" >&2
  exit 0
fi
scripts/package.sh --arch arm64

# The tests that run the program: every test of tests/e2e (label program) and the suite
# Program of tests/app. The memory bounds of the scale tests would measure the emulator.
program_tests="^Program\\."
memory_bound="^(Scale|OnlyNewScale)\\."
# qemu-user writes a line of its own after a signal that dumps core (SIGQUIT).
emulator_own="^Signals\\."

qemu=$(command -v qemu-aarch64-static || command -v qemu-aarch64 || true)
emulator_runs() {  # the help screen: its first line, and exit code 1
  [ -n "$qemu" ] || return 1
  local code=0 out
  out=$("$qemu" build-arm64/nimbel '?' 2>&1) || code=$?
  [ "$code" -eq 1 ] && [[ "$out" == *"Nimbel v"* ]]
}
if ! emulator_runs; then
  echo "SKIPPED: the arm64 tests: qemu-aarch64 cannot run the arm64 program on this machine" >&2
  exit 0
fi
# The tests start the program by this name; exec keeps its process id, so signals reach it.
printf '#!/bin/sh\nexec "%s" "%s" "$@"\n' "$qemu" "$top/build-arm64/nimbel" >build-arm64/nimbel-qemu
chmod +x build-arm64/nimbel-qemu

scripts/setup.sh
echo "== arm64: the tests that start the program, against the arm64 program"
cmake --preset arm64-tests >/dev/null
cmake --build --preset arm64-tests
ctest --preset arm64-tests -j 4 -LE 'slow|program' -R "$program_tests"
ctest --preset arm64-tests -j 4 -L program -LE slow -E "$memory_bound|$emulator_own"

# DemoServer's test starts the arm64 demo server itself, which only a registered binfmt
# handler could run.
echo "== arm64: every other test, cross-built, under the emulator"
cmake --preset arm64-unit-tests >/dev/null
cmake --build --preset arm64-unit-tests
ctest --preset arm64-unit-tests -j 4 -LE 'slow|program' -E "$program_tests|^DemoServer\\."
