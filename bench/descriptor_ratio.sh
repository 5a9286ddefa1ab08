#!/usr/bin/env bash
# Prints what a refresh costs with one descriptor free, as under
# `ulimit -n 4`, as a ratio to the same refresh with descriptors to spare:
# the CPU time per refresh of the refresh benchmark's two cases at 1,000
# and 4,000 interfaces (real veths when run as root, else a fake tree). The
# benchmark measures the two cases of one count one after the other; it
# runs ROUNDS times, and the median of the rounds' ratios is printed, so
# that other load on the machine weighs on both cases alike.
#
# usage: bench/descriptor_ratio.sh [BUILD_DIR]   (default: build; configured
#        with IFPULSE_BUILD_BENCHMARKS=ON and built as needed)
# environment: ROUNDS (5), REPETITIONS (3, the median of which is a round's)
set -euo pipefail

rounds=${ROUNDS:-5}
repetitions=${REPETITIONS:-3}
# The benchmark is built only when asked for: the build directory is
# configured with it (its other settings are kept) and it is brought up to
# date.
source_dir=$(realpath "$(dirname "$0")/..")
cmake -S "$source_dir" -B "${1:-build}" -DIFPULSE_BUILD_BENCHMARKS=ON >/dev/null
build=$(realpath "${1:-build}")
benchmark=$build/ifpulse_refresh_benchmark
if ! cmake --build "$build" --target ifpulse_refresh_benchmark >/dev/null; then
  echo "cannot build $benchmark (it needs libbenchmark-dev)" >&2
  exit 1
fi

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

results=$(mktemp)
trap 'rm -f "$results"' EXIT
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
