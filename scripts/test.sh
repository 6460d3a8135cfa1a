#!/usr/bin/env bash
# Sets up and runs every test: the dev build (warnings as errors), then the same suite under
# AddressSanitizer + UndefinedBehaviorSanitizer, the threaded parts under ThreadSanitizer,
# the slow tests (two-minute time limits) once, the fuzz targets for a minute each, a reduced
# benchmark, the Debian packages (amd64, and arm64 with the program's tests under emulation),
# the Windows cross build with its tests under wine, and the format check.
# Usage: scripts/test.sh [--quick]   (--quick: the dev build only)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

run_preset() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1"
  ctest --preset "$1" -j 4 -LE slow ${2:+-R "$2"}
}

run_preset dev
[ "${1:-}" = "--quick" ] && exit 0

# The two-minute waits (label slow) once, on the dev build.
ctest --preset dev -j 4 -L slow
run_preset asan
run_preset tsan 'LookUpWithin|ResolveHost|ReceiveLine|ReadReply|Loopback|RunSession|Tls|Socket'

scripts/fuzz.sh 60

# The reduced benchmark fails on a byte mismatch or a wrong message count, never on timing.
bench/run.sh --quick

# The Debian package (lintian, hardening-check); the arm64 package and the program's tests
# against it under emulation (skipped with a message where the machine cannot run them).
scripts/package.sh
scripts/arm64.sh
# The Windows build and its tests under wine (skipped with a message where wine cannot run).
scripts/windows.sh

echo "Checking the format (clang-format)..."
find src tests bench \( -name '*.cpp' -o -name '*.h' \) -print0 | xargs -0 clang-format --dry-run --Werror
echo "All tests passed."
