#!/usr/bin/env bash
# Measures how long the real monitor takes to end after SIGTERM that comes in
# the middle of a refresh of many interfaces, while its output is never read:
# the time from the signal to its exit, which must stay within the bound of
# one second whatever the number of interfaces. Runs as anyone: a normal
# user's mount namespace is made in a user namespace of its own, as the
# tests make it. Leaves nothing behind.
#
# The monitor runs in a private mount namespace on a fake /sys/class/net of
# INTERFACES interfaces, with its output on a FIFO that this script holds
# open and never reads; the frame of that many interfaces is many times
# what a pipe holds. The counter file rx_packets of the interface in the
# middle is a FIFO too, a gate: the script gives it its value, and sends
# SIGTERM as soon as the monitor has taken it. The first refresh reads every
# interface twice, once for its baseline, so the gate is met in the scan
# ("scan": half of the baselines, all of the rows and the frame's write
# still to come) and then in the drawing ("drawing": half of the rows and
# the write still to come). Each trial starts a monitor afresh.
#
# usage: bench/stop_time.sh [BUILD_DIR]   (default: build-bench; see
#        bench/setup.sh)
# environment: INTERFACES (20000), TRIALS (10), SIGPENDING=0 to run the
#              monitor under prlimit --sigpending=0, where it cannot make
#              its stop timer; IFPULSE to measure another binary; QUICK=1
#              for a run of seconds that only shows that every step works:
#              one trial at 200 interfaces
set -euo pipefail
source "$(dirname "$0")/setup.sh"

INTERFACES=${INTERFACES:-20000}
TRIALS=${TRIALS:-10}
SIGPENDING=${SIGPENDING:-}
if [[ ${QUICK:-0} == 1 ]]; then
  INTERFACES=200 TRIALS=1
fi

if [[ -z ${IFPULSE:-} ]]; then
  trap bench_cleanup EXIT
  bench_build "${1:-build-bench}" ifpulse
  IFPULSE=$build/ifpulse
fi
limit=()
[[ -n $SIGPENDING ]] && limit=(prlimit "--sigpending=$SIGPENDING")

work=$(mktemp -d)
monitor=
cleanup() {
  if [[ -n $monitor ]]; then
    kill -KILL "$monitor" 2>/dev/null || true
    wait "$monitor" 2>/dev/null || true
  fi
  rm -rf "$work"
  bench_cleanup
}
trap cleanup EXIT

# The tree: if00000 ... with four counter files each, all 0.
tree=$work/net
mkdir "$tree"
for ((i = 0; i < INTERFACES; i++)); do
  printf '%s/if%05d/statistics\n' "$tree" "$i"
done | xargs mkdir -p
for ((i = 0; i < INTERFACES; i++)); do
  stats=$(printf '%s/if%05d/statistics' "$tree" "$i")
  for file in tx_bytes rx_bytes tx_packets rx_packets; do
    echo 0 >"$stats/$file"
  done
done
gate=$(printf '%s/if%05d/statistics/rx_packets' "$tree" $((INTERFACES / 2)))
rm "$gate"
mkfifo "$gate"

maximum() { sort -g | tail -n 1; }
now_us() { echo "${EPOCHREALTIME/./}"; }

# One trial: starts the monitor, lets it through the gate `passes` times,
# sends SIGTERM and prints the milliseconds until it has ended.
trial() {
  local passes=$1 out=$work/out sent ended status
  rm -f "$out"
  mkfifo "$out"
  # Opened for reading and writing, so that the open does not wait; never
  # read.
  exec {held}<>"$out"
  unshare "${own_user[@]}" --mount --propagation private sh -c \
    'mount --bind "$1" /sys/class/net && shift && exec "$@"' \
    sh "$tree" "${limit[@]}" "$IFPULSE" >"$out" &
  monitor=$!
  for ((p = 0; p < passes; p++)); do
    # Waits for the monitor to open the gate, gives the value, closes.
    printf 0 >"$gate"
  done
  sent=$(now_us)
  kill -TERM "$monitor"
  status=0
  wait "$monitor" || status=$?
  ended=$(now_us)
  monitor=
  exec {held}>&-
  if [[ $status != 0 ]]; then
    echo "the monitor ended with status $status" >&2
    exit 1
  fi
  awk -v us=$((ended - sent)) 'BEGIN { printf "%.1f\n", us / 1000 }'
}

echo "# $INTERFACES interfaces, $TRIALS trials, binary $IFPULSE${limit:+, ${limit[*]}}"
declare -A runs
for ((t = 0; t < TRIALS; t++)); do
  for phase in scan drawing; do
    passes=1
    [[ $phase == drawing ]] && passes=2
    ms=$(trial "$passes")
    runs[$phase]+="$ms "
    echo "# trial $t, SIGTERM in the $phase: ended in $ms ms"
  done
done
for phase in scan drawing; do
  values=$(tr ' ' '\n' <<<"${runs[$phase]}" | grep .)
  echo "stop_ms_${phase}_$INTERFACES=$(median <<<"$values") (max $(maximum <<<"$values"); bound 1000)"
done
