# shellcheck shell=bash
# Sourced by every step that runs as root in a contributor's clone
# (.ci/run, .ci/cross, .ci/fresh-root, .ci/sbuild and the benchmarks in
# bench/), each of which makes its files in directories of its own, never
# in build/.
#
# give_back PATH...: run as root in a clone whose top directory another
# user owns, gives what root made under each PATH (the files whose owner is
# still root) to that user and group, so that whoever owns the clone can
# build there again and remove it; otherwise does nothing. The clone's git
# index, which root's `git status` rewrites, goes back too. Call it from
# the step's EXIT trap, so that it happens however the step ends.
give_back() {
  [[ $(id -u) == 0 ]] || return 0
  local top owner path index
  top=$(realpath "${BASH_SOURCE[0]%/*}/..")
  owner=$(stat -c %u:%g "$top")
  [[ $owner != 0:* ]] || return 0
  index=$(git -c safe.directory="$top" -C "$top" rev-parse --path-format=absolute \
    --git-path index 2>/dev/null) || index=
  for path in "$@" ${index:+"$index"}; do
    [[ -e $path ]] || continue
    chown -R -h --from=0 "$owner" "$path" ||
      echo "error: cannot give $path back to $owner, who owns $top" >&2
  done
}
