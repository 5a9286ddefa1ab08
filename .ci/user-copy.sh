# shellcheck shell=bash
# Sourced by the stages that stand for a contributor or a package builder
# (.ci/as-user, .ci/contributor), run as root from the top of the tree.
#
# make_user_copy: makes a copy of this clone that nobody (group nogroup)
# owns, since git refuses a repository of another owner, with a home and a
# TMPDIR beside it, in a scratch directory under /tmp, which every user
# can reach, whatever the path to this clone. The copy holds the committed
# HEAD and the uncommitted changes to tracked files, not untracked files
# nor build directories. Sets `copy`, `scratch`, `user` and `group`; the
# scratch directory goes when the script ends, whatever the result.
make_user_copy() {
  if [[ $(id -u) != 0 ]]; then
    echo "error: only root can run a command as nobody" >&2
    exit 1
  fi
  user=nobody
  group=$(id -gn "$user")
  scratch=$(mktemp -d /tmp/ifpulse-as-user.XXXXXX)
  trap 'rm -rf --one-file-system "$scratch"' EXIT
  copy=$scratch/ifpulse
  # Without hard links: the copy's files are given to the user below, and a
  # hard link would give this clone's objects away with them.
  git clone -q --no-hardlinks --no-checkout "$PWD" "$copy"
  git -C "$copy" checkout -q --detach "$(git rev-parse HEAD)"
  if ! git diff --quiet HEAD; then
    echo "as-user: the copy has the uncommitted changes to tracked files"
    git diff --binary HEAD | git -C "$copy" apply --index
  fi
  mkdir "$scratch/home" "$scratch/tmp"
  chown -R "$user:$group" "$scratch"
}

# as_user COMMAND...: runs COMMAND as the copy's owner, with no
# supplementary groups, HOME and TMPDIR in the scratch directory, in the
# current directory; its status is the function's.
as_user() {
  setpriv --reuid="$user" --regid="$group" --clear-groups \
    env -u XDG_RUNTIME_DIR -u SUDO_USER -u SUDO_UID -u SUDO_GID \
    HOME="$scratch/home" USER="$user" LOGNAME="$user" TMPDIR="$scratch/tmp" \
    "$@"
}
