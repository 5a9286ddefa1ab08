#!/usr/bin/env bash
# Measures the cost of one refresh of the real monitor on real veth
# interfaces, in private network and mount namespaces made for the purpose,
# and prints it as ratios to the reference loop, which does only the literal
# work of a refresh. Needs root. Leaves nothing behind: each namespace, and
# every veth in it, dies with the shell that made it.
#
# Runs of the monitor and of the reference alternate and are repeated, and
# the medians are compared, so that other load on the machine weighs on
# both sides alike.
#
# usage: bench/measure.sh [BUILD_DIR]   (default: build)
# environment: TRIALS (5), FRAMES (300 at 1,000 interfaces, a quarter of
#              that at 4,000), LONG_RUN_FRAMES (600, at 4,000),
#              CALLGRIND=1 to add instruction counts per refresh (valgrind)
set -euo pipefail

TRIALS=${TRIALS:-5}
FRAMES=${FRAMES:-300}
LONG_RUN_FRAMES=${LONG_RUN_FRAMES:-600}
CALLGRIND=${CALLGRIND:-0}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
field() { sed -n "s/.*\<$1=\([^ ]*\).*/\1/p"; }

# Instructions that `program` executes per refresh, from the difference of
# two runs so that start-up and exit cancel out.
callgrind_per_frame() {
  local mode=$1 lines=$2 program=$3 short=5 long=25 ir=() frames
  for frames in $short $long; do
    local out=$TMPDIR_MEASURE/callgrind.$mode.$frames
    local args=("$program")
    [[ $mode == reference ]] && args+=("$frames")
    "$driver" "$mode" "$lines" "$frames" "$(command -v valgrind)" \
      --tool=callgrind --callgrind-out-file="$out" "${args[@]}" \
      >/dev/null 2>&1
    ir+=("$(sed -n 's/^summary: //p' "$out")")
  done
  echo $(((ir[1] - ir[0]) / (long - short)))
}

if [[ ${1:-} == --inside ]]; then
  count=$2 build=$3 long=${4:-}
  mount -t sysfs sysfs /sys
  # Nothing but the interfaces' own existence may move in here.
  echo 1 >/proc/sys/net/ipv6/conf/all/disable_ipv6
  echo 1 >/proc/sys/net/ipv6/conf/default/disable_ipv6
  for ((i = 0; i < count / 2; i++)); do
    printf 'link add name bv%05da type veth peer name bv%05db\n' "$i" "$i"
  done | ip -batch -
  listed=$(ls -A /sys/class/net | wc -l)
  lines=$((2 + listed))
  driver=$build/ifpulse_refresh_driver
  frames=$((FRAMES * 1000 / count))
  ref_runs=() mon_runs=() hwm_runs=()
  for ((t = 0; t < TRIALS; t++)); do
    ref_runs+=("$("$driver" reference "$lines" "$frames" \
      "$build/ifpulse_reference_loop" "$frames" | field cpu_us_per_frame)")
    out=$("$driver" monitor "$lines" "$frames" "$build/ifpulse")
    mon_runs+=("$(field cpu_us_per_frame <<<"$out")")
    hwm_runs+=("$(field hwm_kib <<<"$out")")
  done
  echo "interfaces=$((listed - 1)) frames=$frames" \
    "ref_us=$(printf '%s\n' "${ref_runs[@]}" | median)" \
    "mon_us=$(printf '%s\n' "${mon_runs[@]}" | median)" \
    "hwm_kib=$(printf '%s\n' "${hwm_runs[@]}" | sort -g | tail -n1)" \
    "ref_all=$(IFS=,; echo "${ref_runs[*]}") mon_all=$(IFS=,; echo "${mon_runs[*]}")"
  if [[ $long == long ]]; then
    out=$("$driver" monitor "$lines" "$LONG_RUN_FRAMES" "$build/ifpulse")
    echo "long_frames=$LONG_RUN_FRAMES long_early_kib=$(field hwm_early_kib <<<"$out")" \
      "long_kib=$(field hwm_kib <<<"$out")"
  fi
  if [[ $CALLGRIND == 1 ]]; then
    TMPDIR_MEASURE=$(mktemp -d)
    echo "ir_ref=$(callgrind_per_frame reference "$lines" "$build/ifpulse_reference_loop")" \
      "ir_mon=$(callgrind_per_frame monitor "$lines" "$build/ifpulse")"
    rm -rf "$TMPDIR_MEASURE"
  fi
  exit 0
fi

build=$(realpath "${1:-build}")
if [[ $(id -u) != 0 ]]; then
  echo "measure.sh needs root to make network namespaces and veth pairs" >&2
  exit 1
fi
for program in ifpulse ifpulse_reference_loop ifpulse_refresh_driver; do
  [[ -x $build/$program ]] || { echo "missing $build/$program: build first" >&2; exit 1; }
done
if [[ $CALLGRIND == 1 ]] && ! command -v valgrind >/dev/null; then
  echo "CALLGRIND=1 needs valgrind" >&2
  exit 1
fi

self=$(realpath "$0")
export TRIALS FRAMES LONG_RUN_FRAMES CALLGRIND
report=$(
  for count in 1000 4000; do
    extra=
    [[ $count == 4000 ]] && extra=long
    unshare -n -m --propagation private bash "$self" --inside "$count" "$build" $extra |
      sed "s/^/n$count /"
  done
)
echo "$report" | sed 's/^/# /'

get() { awk -v n="n$1" -v k="$2" '$1 == n { for (i = 2; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) print kv[2] } }' <<<"$report"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

echo "cpu_us_per_refresh_1000=$(get 1000 mon_us) (reference $(get 1000 ref_us))"
echo "cpu_us_per_refresh_4000=$(get 4000 mon_us) (reference $(get 4000 ref_us))"
echo "cpu_ratio_1000=$(ratio "$(get 1000 mon_us)" "$(get 1000 ref_us)") (target <= 0.85)"
echo "cpu_ratio_4000=$(ratio "$(get 4000 mon_us)" "$(get 4000 ref_us)") (target <= 0.85)"
echo "scale_4000_over_1000=$(ratio "$(get 4000 mon_us)" "$(get 1000 mon_us)") (target <= 4.4)"
echo "reference_scale_4000_over_1000=$(ratio "$(get 4000 ref_us)" "$(get 1000 ref_us)")"
echo "peak_rss_kib_4000=$(get 4000 hwm_kib) (target <= 8192)"
echo "peak_rss_kib_4000_after_$(get 4000 long_frames)_refreshes=$(get 4000 long_kib)" \
  "(after 10: $(get 4000 long_early_kib); target: flat)"
echo "rss_growth_long_run=$(ratio "$(get 4000 long_kib)" "$(get 4000 long_early_kib)") (target 1.000)"
if [[ $CALLGRIND == 1 ]]; then
  for count in 1000 4000; do
    echo "instructions_ratio_$count=$(ratio "$(get $count ir_mon)" "$(get $count ir_ref)")" \
      "($(get $count ir_mon) / $(get $count ir_ref) user-space instructions per refresh)"
  done
fi
