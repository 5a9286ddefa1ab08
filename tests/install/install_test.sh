#!/bin/sh
# A fresh install into an empty prefix puts the binary and the man page
# where a Debian system looks for them. Without man(1), whether man finds the
# page cannot be checked: after the other checks pass, it skips, saying so
# (exit status 77).
# Usage: install_test.sh CMAKE BUILD_DIR SOURCE_MAN_PAGE
set -u
cmake=$1
build=$2
source_page=$3

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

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
extra=$(cd "$prefix" && find . -type f ! -path ./bin/ifpulse \
  ! -path ./share/man/man1/ifpulse.1)
if [ -n "$extra" ]; then
  echo "FAIL: unexpected files installed:" >&2
  echo "$extra" >&2
  status=1
fi
if [ "$status" = 0 ] && [ -n "${unchecked:-}" ]; then
  echo "SKIPPED: $unchecked" >&2
  exit 77
fi
exit $status
