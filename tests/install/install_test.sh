#!/bin/sh
# The README's install from source, run as it is written there (without its
# sudo) with the prefix it says to add, puts the binary and the man page
# into an empty prefix where a Debian system looks for them, and nothing
# else; the README's command that undoes it, run likewise, leaves no file
# behind. Both run on a copy of the build directory's install script, so
# that the build directory's manifest stays the one of the last real
# install. Without man(1), whether man finds the page cannot be checked:
# after the other checks pass, it skips, saying so (exit status 77).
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

# readme_command WHAT PATTERN: the README's one indented command line that
# matches PATTERN, without a leading sudo.
readme_command() {
  found=$(sed -n "s/^    \(sudo \)\{0,1\}\($2\)\$/\2/p" "$readme")
  if [ -z "$found" ] || [ "$(printf '%s\n' "$found" | wc -l)" != 1 ]; then
    echo "FAIL: $readme has not exactly one indented command that $1:" \
      "'$found'" >&2
    return 1
  fi
  printf '%s\n' "$found"
}
install=$(readme_command installs 'cmake --install build') || exit 1
uninstall=$(readme_command "reads the install manifest" \
  '.*install_manifest\.txt.*') || exit 1

# The commands name the build directory as "build", relative to where they
# run: they run where "build" is a copy of this build directory's install
# script, with this cmake. The copy writes its manifest beside itself, so
# that the build directory's own, which the README's uninstall reads after
# a real install, is left as it was (and a manifest that root wrote there
# does not fail the test).
mkdir "$scratch/build"
manifest_write="file(WRITE \"$build/\${CMAKE_INSTALL_MANIFEST}\""
if ! grep -qF "$manifest_write" "$build/cmake_install.cmake"; then
  echo "FAIL: $build/cmake_install.cmake does not write its manifest as" \
    "'$manifest_write'" >&2
  exit 1
fi
awk -v from="$manifest_write" \
  -v to="file(WRITE \"$scratch/build/\${CMAKE_INSTALL_MANIFEST}\"" '
  index($0, from) == 1 { $0 = to substr($0, length(from) + 1) } { print }' \
  "$build/cmake_install.cmake" >"$scratch/build/cmake_install.cmake"
manifest_before=$(cksum <"$build/install_manifest.txt" 2>/dev/null || echo none)
cmake_dir=$(dirname "$cmake")
if ! (cd "$scratch" && PATH="$cmake_dir:$PATH" &&
  sh -c "$install --prefix \"\$1\"" sh "$prefix" >/dev/null); then
  echo "FAIL: the README's '$install --prefix PREFIX' failed" >&2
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

if [ "$(cksum <"$build/install_manifest.txt" 2>/dev/null || echo none)" \
  != "$manifest_before" ]; then
  echo "FAIL: the install changed $build/install_manifest.txt" >&2
  status=1
fi

if [ "$status" = 0 ] && [ -n "${unchecked:-}" ]; then
  echo "SKIPPED: $unchecked" >&2
  exit 77
fi
exit $status
