#!/bin/sh
# Every place outside CMake that names the version names CMake's project
# version: the newest entry of the Debian changelog, which is the package's
# version and, for a native package, must carry no Debian revision, and the
# footer of the man page.
# Usage: version_test.sh PROJECT_VERSION DEBIAN_CHANGELOG MAN_PAGE
set -u
version=$1
changelog=$2
page=$3

status=0
check() { # WHERE FOUND
  if [ "$2" != "$version" ]; then
    echo "FAIL: $1 names version '$2', CMake's project version is '$version'" >&2
    status=1
  fi
}

# The first line: "ifpulse (VERSION) DISTRIBUTION; urgency=...".
first=$(head -n 1 "$changelog")
package=${first%% *}
if [ "$package" != ifpulse ]; then
  echo "FAIL: $changelog is for '$package', not ifpulse" >&2
  status=1
fi
check "$changelog" "$(printf '%s\n' "$first" | sed -n 's/^[^ ]* (\([^)]*\)).*/\1/p')"

# .TH IFPULSE 1 DATE "ifpulse VERSION" "User Commands"
check "$page" "$(sed -n 's/^\.TH .* "ifpulse \([^"]*\)".*/\1/p' "$page")"
exit $status
