#!/usr/bin/env bash
# Builds tarnwick and runs it in the foreground on this machine's journal.
# Stop it with Ctrl+C. When there is no journal it may read, it says what to
# do instead before tarnwick starts (and stops at once with its own error).
# Its build tree is its own: the tests' trees are configured with other options.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh run
cmake -S . -B build-run -G Ninja -DTARNWICK_TESTS=OFF >/dev/null
cmake --build build-run --target tarnwick
bash scripts/journal_hint.sh
exec ./build-run/tarnwick
