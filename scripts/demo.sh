#!/usr/bin/env bash
# A demo that touches nothing on this machine: a private journald and sshd,
# tarnwick in the foreground, a root login and a normal user's login over ssh.
# Stop it with Ctrl+C, or give --seconds N to have it stop by itself N seconds
# after the logins.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target tarnwick
PYTHONPATH=tests/lib exec /usr/bin/python3 tests/e2e/demo.py --daemon build/tarnwick "$@"
