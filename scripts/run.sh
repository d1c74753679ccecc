#!/usr/bin/env bash
# Builds tarnwick and runs it in the foreground on this machine's journal.
# Stop it with Ctrl+C. Its build tree is its own: the tests' trees are
# configured with other options.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh run
cmake -S . -B build-run -G Ninja -DTARNWICK_TESTS=OFF >/dev/null
cmake --build build-run --target tarnwick
exec ./build-run/tarnwick
