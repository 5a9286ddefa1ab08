# shellcheck shell=bash
# Sourced by every CI gate, so that a gate run before its tools are
# installed says what to install instead of failing on "command not found".
#
# need COMMAND PACKAGE [COMMAND PACKAGE...]: returns when every COMMAND is
# found; otherwise ends the script with an error naming the Debian package
# of each missing one and the command that installs them all. Each call
# stands on one line, and every PACKAGE named there (and by need_package,
# below) is one that .ci/install-deps installs: the dependencies test reads
# these lines.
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
  need_report "${commands[*]}" "${packages[@]}"
}

# need_package PACKAGE [PACKAGE...]: the same for packages that bring no
# command to look for (a library, a runtime), by whether dpkg has them
# installed.
need_package() {
  local packages=() p
  for p; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
      packages+=("$p")
  done
  ((${#packages[@]})) || return 0
  need_report "${packages[*]}" "${packages[@]}"
}

# need_report WHAT PACKAGE...: the error, and the end of the script.
need_report() {
  local what=$1
  shift
  echo "error: .ci/$(basename "$0") needs $what: run" \
    "'apt-get install $*' as root, or '.ci/install-deps ci'" \
    "for every CI tool" >&2
  exit 1
}
