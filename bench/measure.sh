#!/usr/bin/env bash
# Measures the cost of one refresh of the real monitor on real veth
# interfaces, in private network and mount namespaces made for the purpose,
# and prints it as ratios to the reference loop, which does only the literal
# work of a refresh. Runs as anyone: a normal user's namespaces are made in
# user namespaces of their own, as the tests make them. Leaves nothing
# behind: each namespace, with every veth in it, dies with the process that
# holds it, which this script ends on exit.
#
# Both namespaces, 1,000 and 4,000 interfaces, exist side by side, and runs
# of the monitor and of the reference at both sizes alternate and are
# repeated; the medians are compared, so that other load on the machine
# weighs on every side alike.
#
# usage: bench/measure.sh [BUILD_DIR]   (default: build-bench; see
#        bench/setup.sh)
# environment: TRIALS (5), FRAMES (300 at 1,000 interfaces, a quarter of
#              that at 4,000), LONG_RUN_FRAMES (600, at 4,000),
#              CALLGRIND=1 to add instruction counts per refresh (valgrind),
#              QUICK=1 for a run of seconds that only shows that every step
#              works: one trial of a few refreshes at 10 and 40 interfaces
set -euo pipefail
source "$(dirname "$0")/setup.sh"

TRIALS=${TRIALS:-5}
FRAMES=${FRAMES:-300}
LONG_RUN_FRAMES=${LONG_RUN_FRAMES:-600}
CALLGRIND=${CALLGRIND:-0}
SIZES=(1000 4000)
if [[ ${QUICK:-0} == 1 ]]; then
  TRIALS=1 FRAMES=20 LONG_RUN_FRAMES=20
  SIZES=(10 40)
fi
small=${SIZES[0]} large=${SIZES[1]}

if [[ ${1:-} == --hold ]]; then
  # Runs as the first process of a fresh network and mount namespace: fills
  # it with veths, says so, and then only keeps the namespace alive.
  count=$2
  mount -t sysfs sysfs /sys
  # Nothing but the interfaces' own existence may move in here.
  echo 1 >/proc/sys/net/ipv6/conf/all/disable_ipv6
  echo 1 >/proc/sys/net/ipv6/conf/default/disable_ipv6
  for ((i = 0; i < count / 2; i++)); do
    printf 'link add name bv%05da type veth peer name bv%05db\n' "$i" "$i"
  done | ip -batch -
  echo ready
  exec sleep infinity
fi

trap bench_cleanup EXIT
bench_build "${1:-build-bench}" ifpulse ifpulse_reference_loop ifpulse_refresh_driver
valgrind=
if [[ $CALLGRIND == 1 ]]; then
  # The driver executes its program without searching PATH.
  valgrind=$(command -v valgrind) || { echo "CALLGRIND=1 needs valgrind" >&2; exit 1; }
fi
driver=$build/ifpulse_refresh_driver
self=$(realpath "$0")
work=$(mktemp -d)
declare -A holder
cleanup() {
  for pid in "${holder[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
  bench_cleanup
}
trap cleanup EXIT

field() { sed -n "s/.*\<$1=\([^ ]*\).*/\1/p"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
inside() { local count=$1; shift; nsenter -t "${holder[$count]}" "${enter_user[@]}" -n -m "$@"; }

declare -A lines frames ref_runs mon_runs hwm
for count in "${SIZES[@]}"; do
  unshare "${own_user[@]}" -n -m --propagation private bash "$self" --hold "$count" >"$work/ready.$count" &
  holder[$count]=$!
done
for count in "${SIZES[@]}"; do
  until grep -q ready "$work/ready.$count"; do
    kill -0 "${holder[$count]}" || { echo "cannot make $count veths" >&2; exit 1; }
    sleep 0.5
  done
  listed=$(inside "$count" ls -A /sys/class/net | wc -l)
  lines[$count]=$((2 + listed))
  frames[$count]=$((FRAMES * small / count))
  echo "# $count: $listed entries listed (veths and lo), ${frames[$count]} refreshes a run"
done

for ((t = 0; t < TRIALS; t++)); do
  for count in "${SIZES[@]}"; do
    n=${frames[$count]}
    ref=$(inside "$count" "$driver" reference "${lines[$count]}" "$n" \
      "$build/ifpulse_reference_loop" "$n" | field cpu_us_per_frame)
    out=$(inside "$count" "$driver" monitor "${lines[$count]}" "$n" "$build/ifpulse")
    mon=$(field cpu_us_per_frame <<<"$out")
    ref_runs[$count]+="$ref "
    mon_runs[$count]+="$mon "
    h=$(field hwm_kib <<<"$out")
    ((h > ${hwm[$count]:-0})) && hwm[$count]=$h
    echo "# trial $t, $count interfaces: reference $ref us, monitor $mon us, monitor peak $h KiB"
  done
done

declare -A ref_us mon_us
for count in "${SIZES[@]}"; do
  ref_us[$count]=$(tr ' ' '\n' <<<"${ref_runs[$count]}" | grep . | median)
  mon_us[$count]=$(tr ' ' '\n' <<<"${mon_runs[$count]}" | grep . | median)
done

out=$(inside "$large" "$driver" monitor "${lines[$large]}" "$LONG_RUN_FRAMES" "$build/ifpulse")
long_early=$(field hwm_early_kib <<<"$out")
long_late=$(field hwm_kib <<<"$out")

# Instructions that a program executes per refresh, from the difference of
# two runs, so that start-up and exit cancel out.
callgrind_per_frame() {
  local count=$1 mode=$2 program=$3 short=5 long=25 ir=() n
  for n in $short $long; do
    local file=$work/callgrind.$count.$mode.$n args=("$program")
    [[ $mode == reference ]] && args+=("$n")
    inside "$count" "$driver" "$mode" "${lines[$count]}" "$n" "$valgrind" \
      --tool=callgrind --callgrind-out-file="$file" "${args[@]}" >/dev/null 2>&1
    ir+=("$(sed -n 's/^summary: //p' "$file")")
  done
  echo $(((ir[1] - ir[0]) / (long - short)))
}

for count in "${SIZES[@]}"; do
  echo "cpu_us_per_refresh_$count=${mon_us[$count]} (reference ${ref_us[$count]})"
done
for count in "${SIZES[@]}"; do
  echo "cpu_ratio_$count=$(ratio "${mon_us[$count]}" "${ref_us[$count]}") (target <= 0.85)"
done
echo "scale_${large}_over_$small=$(ratio "${mon_us[$large]}" "${mon_us[$small]}") (target <= 4.4)"
echo "reference_scale_${large}_over_$small=$(ratio "${ref_us[$large]}" "${ref_us[$small]}")"
echo "peak_rss_kib_$large=${hwm[$large]} (target <= 8192)"
echo "peak_rss_kib_${large}_after_${LONG_RUN_FRAMES}_refreshes=$long_late (after 10: $long_early; target: flat)"
echo "rss_growth_long_run=$(ratio "$long_late" "$long_early") (target 1.000)"
if [[ $CALLGRIND == 1 ]]; then
  for count in "${SIZES[@]}"; do
    ir_ref=$(callgrind_per_frame "$count" reference "$build/ifpulse_reference_loop")
    ir_mon=$(callgrind_per_frame "$count" monitor "$build/ifpulse")
    echo "instructions_ratio_$count=$(ratio "$ir_mon" "$ir_ref") ($ir_mon / $ir_ref user-space instructions per refresh)"
  done
fi
