#!/usr/bin/env bash
# Builds tarnwick and runs every benchmark: the micro-benchmarks of the
# per-entry steps, then the burst benchmark beside journalctl without and with
# rotations (three runs each, medians), the journal-record cost, and a
# collector's folder of 200 hosts (bench/fleet.py, a few minutes more). Run as
# root on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench --target tarnwick micro_bench sleep_floor
echo "== micro-benchmarks (median of 3 repetitions)"
build-bench/bench/micro_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_display_aggregates_only=true 2>&1 | grep -E '^(BM_|Benchmark|-)' | grep -v -E '_(mean|stddev|cv) '
echo "== burst beside journalctl -f -o export"
PYTHONPATH=tests/lib python3 bench/burst.py --daemon build-bench/tarnwick --runs "${RUNS:-3}"
echo "== the same burst with journalctl --rotate every 10,000 lines"
PYTHONPATH=tests/lib python3 bench/burst.py --daemon build-bench/tarnwick --runs "${RUNS:-3}" \
  --rotate-every 10000
echo "== a login's cost when the output is the journal: records against stream lines"
PYTHONPATH=tests/lib python3 bench/records.py --daemon build-bench/tarnwick --runs "${RUNS:-3}"
echo "== a collector's folder: 200 hosts' journal-remote files, all logins and a mix"
PYTHONPATH=tests/lib python3 bench/fleet.py --daemon build-bench/tarnwick
