#!/usr/bin/env bash
# Prints what a refresh costs with one descriptor free, as under
# `ulimit -n 4`, as a ratio to the same refresh with descriptors to spare:
# the CPU time per refresh of the refresh benchmark's two cases at 1,000
# and 4,000 interfaces (on veths in namespaces of its own). The
# benchmark measures the two cases of one count one after the other; it
# runs ROUNDS times, and the median of the rounds' ratios is printed, so
# that other load on the machine weighs on both cases alike.
#
# usage: bench/descriptor_ratio.sh [BUILD_DIR]   (default: build-bench; see
#        bench/setup.sh)
# environment: ROUNDS (5), REPETITIONS (3, the median of which is a round's),
#              QUICK=1 for a run of seconds that only shows that every step
#              works: one round of two repetitions
set -euo pipefail
source "$(dirname "$0")/setup.sh"

rounds=${ROUNDS:-5}
repetitions=${REPETITIONS:-3}
if [[ ${QUICK:-0} == 1 ]]; then
  rounds=1 repetitions=2
fi
results=$(mktemp)
trap 'rm -f "$results"; bench_cleanup' EXIT
if ! bench_build "${1:-build-bench}" ifpulse_refresh_benchmark; then
  echo "cannot build ifpulse_refresh_benchmark (it needs libbenchmark-dev)" >&2
  exit 1
fi
benchmark=$build/ifpulse_refresh_benchmark

for ((r = 0; r < rounds; r++)); do
  # Lines of "COUNT FREE CPU_MS" from the medians of this round.
  "$benchmark" --benchmark_filter='interfaces:(1000|4000)/' \
    --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
    --benchmark_format=csv 2>/dev/null |
    sed -n 's/^"bm_refresh\/interfaces:\([0-9]*\)\/one_free_fd:\([01]\)_median",[^,]*,[^,]*,\([^,]*\),ms,.*/\1 \2 \3/p' |
    awk -v round="$r" '{ cpu[$1, $2] = $3; n[$1] = 1 }
      END { for (c in n) print round, c, cpu[c, 0], cpu[c, 1], cpu[c, 1] / cpu[c, 0] }' >>"$results"
done
for count in 1000 4000; do
  plenty=$(awk -v c="$count" '$2 == c { print $3 }' "$results" | median)
  one=$(awk -v c="$count" '$2 == c { print $4 }' "$results" | median)
  ratio=$(awk -v c="$count" '$2 == c { print $5 }' "$results" | median)
  echo "cpu_ms_per_refresh_$count=$plenty (one descriptor free: $one)"
  echo "one_free_fd_ratio_$count=$(printf '%.3f' "$ratio") (median of $rounds rounds)"
done
