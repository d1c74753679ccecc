#!/usr/bin/env bash
# Builds tarnwick and runs every test: unit tests, the end-to-end suite against
# a private journald and sshd (also against the other Debian release's), the Debian package,
# a soak of a million journal lines, clang-tidy, clang-format, the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, the threaded tests under ThreadSanitizer, and a
# bounded fuzzing run; on Debian 12, then all of it again inside a Debian 13
# root. Needs root (for the private namespaces of the end-to-end tests).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test

jobs=$(nproc)
# The clang tools of the release's own clang, which scripts/deps.sh installed.
llvm=$(clang -dumpversion | cut -d. -f1)
step() { printf '\n==== %s\n' "$*"; }

step "build and test"
# The package that the tests build and check is the one a distribution ships.
cmake -S . -B build -G Ninja -DTARNWICK_TESTS=ON -DTARNWICK_SANITIZE= -DTARNWICK_WERROR=ON \
  -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build build
skip=()
if [[ -n "${TARNWICK_IN_TEST_ROOT:-}" ]]; then
  # Set by the Debian 13 stage below for its inner run.
  echo "skipped here: the tests labelled service, fleet and delivery and the collector's booted ones," \
    "which boot containers with systemd-nspawn; this run is inside a chroot, and the run on the" \
    "machine boots them"
  skip=(-LE '^(service|fleet|delivery)$' -E '^collector_debian')
fi
ctest --test-dir build --no-tests=error --output-on-failure -j "$jobs" "${skip[@]}"

step "soak: 1,000,000 sshd lines through a rotating journal"
PYTHONPATH=tests/lib /usr/bin/python3 bench/soak.py --daemon build/tarnwick

step "clang-tidy $llvm"
"run-clang-tidy-$llvm" -clang-tidy-binary "clang-tidy-$llvm" -p build -quiet 'internal/|cmd/' \
  >build/clang-tidy.log 2>&1 || { grep -E 'error:|warning:' build/clang-tidy.log; exit 1; }
echo "clang-tidy: clean"

step "clang-format $llvm"
mapfile -t sources < <(find bench cmd internal tests -name '*.cpp' -o -name '*.h' | sort)
"clang-format-$llvm" --dry-run --Werror "${sources[@]}"
echo "clang-format: ${#sources[@]} files as .clang-format lays them out"

step "address and undefined-behaviour sanitizers: unit and end-to-end tests"
cmake -S . -B build-asan -G Ninja -DTARNWICK_WERROR=ON -DTARNWICK_SANITIZE=address,undefined >/dev/null
cmake --build build-asan
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --no-tests=error --output-on-failure -j "$jobs" -L '^(unit|e2e)$'

step "thread sanitizer: queue, stop and shutdown tests, and a root login end to end"
cmake -S . -B build-tsan -G Ninja -DTARNWICK_WERROR=ON -DTARNWICK_SANITIZE=thread >/dev/null
cmake --build build-tsan
TSAN_OPTIONS=halt_on_error=1 \
  ctest --test-dir build-tsan --no-tests=error --output-on-failure -j "$jobs" -L threads

step "fuzzing (libFuzzer, bounded)"
cmake -S tests/fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
  -DTARNWICK_FUZZ_SECONDS=60 -DTARNWICK_FUZZ_SECONDS_SMALL=30 >/dev/null
cmake --build build-fuzz
ctest --test-dir build-fuzz --no-tests=error --output-on-failure -j "$jobs" -L fuzz

# The same command on the other supported release, from inside its root; not
# again from inside that root.
if [[ "$(. /etc/os-release && echo "$VERSION_CODENAME")" == bookworm ]]; then
  step "Debian 13 root: this whole test command"
  bash tests/roots/debian13_test_command.sh build/debian13-test
fi
