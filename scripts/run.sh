#!/usr/bin/env bash
# Builds tarnwick and runs it in the foreground on this machine's journal.
# Stop it with Ctrl+C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh run
cmake -S . -B build -G Ninja -DTARNWICK_TESTS=OFF >/dev/null
cmake --build build --target tarnwick
exec ./build/tarnwick
