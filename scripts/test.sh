#!/usr/bin/env bash
# Builds tarnwick and runs every test: unit tests, the end-to-end suite against
# a private journald and sshd (also in a Debian 13 root), the Debian package,
# a soak of a million journal lines, clang-tidy, the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, the threaded tests under ThreadSanitizer, and a
# bounded fuzzing run. Needs root (for the private namespaces of the
# end-to-end tests).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test

jobs=$(nproc)
step() { printf '\n==== %s\n' "$*"; }

step "build and test"
# The package that the tests build and check is the one a distribution ships.
# scripts/run.sh configures the same tree without the tests; turn them back on.
cmake -S . -B build -G Ninja -DTARNWICK_WERROR=ON -DTARNWICK_TESTS=ON -DCMAKE_INSTALL_PREFIX=/usr \
  >/dev/null
cmake --build build
ctest --no-tests=error --test-dir build --output-on-failure -j "$jobs"

step "soak: 1,000,000 sshd lines through a rotating journal"
/usr/bin/python3 bench/soak.py --daemon build/tarnwick

step "clang-tidy"
run-clang-tidy -p build -quiet 'internal/|cmd/' >build/clang-tidy.log 2>&1 ||
  { grep -E 'error:|warning:' build/clang-tidy.log; exit 1; }
echo "clang-tidy: clean"

step "address and undefined-behaviour sanitizers: unit and end-to-end tests"
cmake -S . -B build-asan -G Ninja -DTARNWICK_WERROR=ON -DTARNWICK_SANITIZE=address,undefined >/dev/null
cmake --build build-asan
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --no-tests=error --test-dir build-asan --output-on-failure -j "$jobs" -L '^unit$|^e2e$'

step "thread sanitizer: queue, stop and shutdown tests, and a root login end to end"
cmake -S . -B build-tsan -G Ninja -DTARNWICK_WERROR=ON -DTARNWICK_SANITIZE=thread >/dev/null
cmake --build build-tsan
TSAN_OPTIONS=halt_on_error=1 \
  ctest --no-tests=error --test-dir build-tsan --output-on-failure -j "$jobs" \
  -R 'BoundedQueue|Follower|FullQueue|AlertHandler|Logger|e2e_smoke'

step "fuzzing (libFuzzer, bounded)"
cmake -S tests/fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
  -DTARNWICK_FUZZ_SECONDS=60 -DTARNWICK_FUZZ_SECONDS_SMALL=30 >/dev/null
cmake --build build-fuzz
ctest --no-tests=error --test-dir build-fuzz --output-on-failure -j "$jobs" -L fuzz
