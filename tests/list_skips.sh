#!/bin/sh
# The one check for skipped tests: lists every test that a run skipped, with
# the reason it gave, and under CI=true, where every test must run, fails
# when there is any. ctest runs it after the tests of every build (see
# CTestCustom.cmake in the build directory), since ctest names a skipped
# test but not its reason; CI stages that run tests outside ctest give it
# their log.
#
# A skip is recognised in either form the tests use: GoogleTest's, a
# "file:line: Skipped" line followed by the reason and then "[  SKIPPED ]";
# and a script's, which prints "SKIPPED: reason" and exits with 77 (its
# test's SKIP_RETURN_CODE).
#
# Usage: list_skips.sh BUILD_DIR|LOG [WHAT]
#   BUILD_DIR: the log of the last ctest run there; LOG: any test output.
#   WHAT names the run in the error under CI=true, and a script's skip in a
#   log that is not ctest's.
set -u
where=$1
what=${2:-$1}

if [ -d "$where" ]; then
  # While ctest runs this, its log is still LastTest.log.tmp; ctest renames
  # it once it ends.
  log=$where/Testing/Temporary/LastTest.log
  if [ -f "$log.tmp" ]; then log=$log.tmp; fi
else
  log=$where
fi
if [ ! -f "$log" ]; then
  echo "error: no test log at $log" >&2
  exit 1
fi

skips=$(awk -v what="$what" '
  function report(name, reason) {
    if (reason == "") reason = "(it gave no reason)"
    print name ": " reason
    reported[name] = 1
  }
  # A test of ctest begins, in its own log.
  /^[0-9]+\/[0-9]+ Testing: / {
    test = substr($0, index($0, "Testing: ") + 9); gtest = ""; in_skip = 0
    next
  }
  /^\[ RUN      \] / { gtest = substr($0, 14); in_skip = 0; reason = ""; next }
  in_skip && /^\[  SKIPPED \] [^ ]+ \(/ { report(gtest, reason); in_skip = 0; next }
  in_skip {
    line = $0; gsub(/^[ \t]+|[ \t]+$/, "", line)
    if (line != "") reason = (reason == "" ? line : reason " " line)
    next
  }
  gtest != "" && /: Skipped$/ { in_skip = 1; next }
  /^SKIPPED: / { report(test == "" ? what : test, substr($0, 10)); next }
  # ctest skipped it on GoogleTest'"'"'s mark, but the reason was not found.
  /^Skip regular expression found in output/ {
    if (!(test in reported) && !(gtest in reported)) report(test, "")
  }
' "$log")

[ -z "$skips" ] && exit 0
echo "The following tests were skipped:"
printf '%s\n' "$skips" | sed 's/^/	/'
if [ "${CI:-}" = true ]; then
  echo "error: tests were skipped under CI=true, where every test must run: $what" >&2
  exit 1
fi
exit 0
