# shellcheck shell=bash
# Sourced by the benchmark scripts: their build directory, how they make
# namespaces, and their median.
#
# bench_build DIR TARGET...: configures DIR (the scripts' default is
# build-bench/, apart from the tests' build/) with IFPULSE_BUILD_BENCHMARKS
# on, as a Release build when it is new and keeping its settings
# otherwise, and brings TARGET... up to date there; sets `build` to DIR's
# full path. Run as root in another user's clone, what it made there goes
# to that user when the script ends (bench_cleanup).
bench_build() {
  local dir=$1 source_dir
  shift
  source_dir=$(realpath "${BASH_SOURCE[0]%/*}/..")
  local type=()
  [[ -f $dir/CMakeCache.txt ]] || type=(-DCMAKE_BUILD_TYPE=Release)
  cmake -S "$source_dir" -B "$dir" "${type[@]}" -DIFPULSE_BUILD_BENCHMARKS=ON >/dev/null
  build=$(realpath "$dir")
  cmake --build "$build" -j"$(nproc)" --target "$@" >/dev/null
}

# bench_cleanup: to be called from the script's EXIT trap.
bench_cleanup() {
  [[ -z ${build:-} ]] || give_back "$build"
}
source "${BASH_SOURCE[0]%/*}/../.ci/give-back.sh"

# The namespaces are made as the tests make them: by root directly, by
# anyone else inside a user namespace of their own that maps only the
# caller, to root (unshare's options in `own_user`, nsenter's to enter it
# in `enter_user`).
own_user=()
enter_user=()
if [[ $(id -u) != 0 ]]; then
  own_user=(--user --map-root-user)
  enter_user=(--user --preserve-credentials)
fi

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
