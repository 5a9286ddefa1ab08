#!/bin/sh
# A fresh install into an empty prefix puts the binary and the man page
# where a Debian system looks for them, and the README's command that undoes
# an install from source, run as it is written there (without its sudo),
# leaves no file of it behind. Without man(1), whether man finds the page
# cannot be checked: after the other checks pass, it skips, saying so (exit
# status 77).
# Usage: install_test.sh CMAKE BUILD_DIR SOURCE_MAN_PAGE README
set -u
cmake=$1
build=$2
source_page=$3
readme=$4

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# A blank in the prefix, as a user's directory may have, so that a command
# that splits the manifest's lines at blanks leaves files behind.
prefix="$scratch/a prefix"
mkdir "$prefix"

# The README's uninstall command: its one indented line that reads the
# install manifest.
uninstall=$(sed -n 's/^    \(sudo \)\{0,1\}\(.*install_manifest\.txt.*\)$/\2/p' "$readme")
if [ -z "$uninstall" ] || [ "$(printf '%s\n' "$uninstall" | wc -l)" != 1 ]; then
  echo "FAIL: $readme has not exactly one indented command that reads" \
    "install_manifest.txt: '$uninstall'" >&2
  exit 1
fi

if ! "$cmake" --install "$build" --prefix "$prefix" >/dev/null; then
  echo "FAIL: cmake --install failed" >&2
  exit 1
fi

status=0
if [ ! -x "$prefix/bin/ifpulse" ] || [ -d "$prefix/bin/ifpulse" ]; then
  echo "FAIL: no executable $prefix/bin/ifpulse" >&2
  status=1
fi
page="$prefix/share/man/man1/ifpulse.1"
if ! cmp -s "$source_page" "$page"; then
  echo "FAIL: $page is missing or differs from $source_page" >&2
  status=1
fi
# man(1) itself finds the page under the prefix, so the section is right.
if command -v man >/dev/null 2>&1; then
  found=$(MANPATH="$prefix/share/man" man -w ifpulse 2>/dev/null)
  if [ "$found" != "$page" ]; then
    echo "FAIL: man -w ifpulse under the prefix found '$found'" >&2
    status=1
  fi
else
  unchecked="man is not installed, so whether man finds the installed page is not checked"
fi
# Nothing else is installed: no library, no headers.
extra=$(cd "$prefix" && find . ! -type d ! -path ./bin/ifpulse \
  ! -path ./share/man/man1/ifpulse.1)
if [ -n "$extra" ]; then
  echo "FAIL: unexpected files installed:" >&2
  echo "$extra" >&2
  status=1
fi

# The command names the build directory as "build", relative to where it
# runs: run it where "build" is this build directory.
ln -s "$build" "$scratch/build"
if ! (cd "$scratch" && sh -c "$uninstall"); then
  echo "FAIL: the README's '$uninstall' failed" >&2
  status=1
fi
left=$(cd "$prefix" && find . ! -type d)
if [ -n "$left" ]; then
  echo "FAIL: after '$uninstall' the prefix still holds:" >&2
  echo "$left" >&2
  status=1
fi

if [ "$status" = 0 ] && [ -n "${unchecked:-}" ]; then
  echo "SKIPPED: $unchecked" >&2
  exit 77
fi
exit $status
