#!/usr/bin/env bash
# Builds tarnwick and runs it in the foreground on this machine's journal.
# Stop it with Ctrl+C. When there is no journal it may read, it says what to
# do instead before tarnwick starts (and stops at once with its own error).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh run
cmake -S . -B build -G Ninja -DTARNWICK_TESTS=OFF >/dev/null
cmake --build build --target tarnwick
bash scripts/journal_hint.sh
exec ./build/tarnwick
