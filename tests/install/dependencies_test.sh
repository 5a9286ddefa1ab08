#!/bin/sh
# The three places that name the packages the build and the tests need say
# the same: the README's requirements name exactly the packages that
# .ci/install-deps installs for its build and tests groups, and the Debian
# package's Build-Depends name each package of the tests group (but
# util-linux, which is essential) for its test profile, as "NAME <!nocheck>";
# and every package that a CI gate names for a missing tool ("need COMMAND
# PACKAGE ..." in .ci/, beside INSTALL_DEPS) is one that .ci/install-deps
# installs.
# Usage: dependencies_test.sh README INSTALL_DEPS DEBIAN_CONTROL
set -u
readme=$1
install_deps=$2
control=$3

status=0
for group in build tests; do
  # The README's item "- to build: `g++` ..." or "- to test: ...", up to
  # the next item or the end of the list; every `word` in it is a package.
  case $group in
    build) marker='- to build:' ;;
    tests) marker='- to test:' ;;
  esac
  named=$(awk -v marker="$marker" '
    index($0, marker) == 1 { inside = 1; print; next }
    inside && (/^- / || /^$/ || /^#/) { inside = 0 }
    inside { print }' "$readme" | grep -o "\`[^\`]*\`" | tr -d "\`" | sort)
  if [ -z "$named" ]; then
    echo "FAIL: $readme has no item starting '$marker' naming packages" >&2
    status=1
    continue
  fi
  installed=$(bash "$install_deps" --list "$group" | sort)
  if [ "$named" != "$installed" ]; then
    echo "FAIL: $readme names for '$group': $(echo "$named" | tr '\n' ' ')" >&2
    echo "      $install_deps installs: $(echo "$installed" | tr '\n' ' ')" >&2
    status=1
  fi
done

# Build-Depends, continuation lines included, one entry a line.
depends=$(sed -n '/^Build-Depends:/,/^[^ ]/p' "$control" |
  sed -e 's/^Build-Depends://' -e '/^[^ ]/d' | tr ',' '\n' |
  sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' -e '/^$/d')
for package in $(bash "$install_deps" --list tests); do
  [ "$package" = util-linux ] && continue
  if ! printf '%s\n' "$depends" | grep -qx "$package <!nocheck>"; then
    echo "FAIL: $control does not build-depend on '$package <!nocheck>'" >&2
    status=1
  fi
done

# need COMMAND PACKAGE [COMMAND PACKAGE...], one call a line: every second
# word is a package; need_package PACKAGE...: every word is; words made of
# variables come from tables that .ci/install-deps reads itself.
all=$(bash "$install_deps" --list build tests ci)
named=$(cat "$(dirname "$install_deps")"/* | awk '
  $1 == "need" { for (i = 3; i <= NF; i += 2) print $i }
  $1 == "need_package" { for (i = 2; i <= NF; i++) print $i }' | tr -d "\"'" |
  grep -v '\$' | sort -u)
if [ -z "$named" ]; then
  echo "FAIL: no CI gate names a package for a missing tool (need ...)" >&2
  status=1
fi
for package in $named; do
  if ! printf '%s\n' "$all" | grep -qxF "$package"; then
    echo "FAIL: a CI gate asks for '$package', which $install_deps does not install" >&2
    status=1
  fi
done
exit $status
