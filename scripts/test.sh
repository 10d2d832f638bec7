#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (host unit tests, format
# checks, the bounded fuzz run and the end-to-end QEMU boots). Ends with CTest's summary.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZALIX_BUILD_DIR:-$root/build}"
bash "$root/scripts/build.sh"
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure --timeout 900 --no-label-summary
