# shellcheck shell=bash
# Sourced by every CI gate, so that a gate run before its tools are
# installed says what to install instead of failing on "command not found".
#
# need COMMAND PACKAGE [COMMAND PACKAGE...]: returns when every COMMAND is
# found; otherwise ends the script with an error naming the Debian package
# of each missing one and the command that installs them all. Each call
# stands on one line, and every PACKAGE named there is one that
# .ci/install-deps installs: the dependencies test reads these lines.
need() {
  local commands=() packages=()
  while (($# >= 2)); do
    if ! command -v "$1" >/dev/null 2>&1; then
      commands+=("$1")
      [[ " ${packages[*]} " == *" $2 "* ]] || packages+=("$2")
    fi
    shift 2
  done
  ((${#commands[@]})) || return 0
  echo "error: .ci/$(basename "$0") needs ${commands[*]}: run" \
    "'apt-get install ${packages[*]}' as root, or '.ci/install-deps ci'" \
    "for every CI tool" >&2
  exit 1
}
