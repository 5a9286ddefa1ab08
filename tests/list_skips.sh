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
# Usage: [IFPULSE_EXPECTED_SKIPS='NAME...'] list_skips.sh BUILD_DIR|LOG [WHAT]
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

# A run that cannot give some tests what they need by design (a stage that
# proves the tests where the kernel refuses every namespace) names them in
# IFPULSE_EXPECTED_SKIPS, test names separated by white space: under
# CI=true those, and only those, must skip. A declared test that does not
# skip fails the run too: the run then lacks the conditions that it
# declares, and proves nothing of them.
# undeclared_and_missing: prints "undeclared NAME" for each skip that is not
# declared and "missing NAME" for each declared name that did not skip.
undeclared_and_missing() {
  printf '%s\n' "$skips" | awk -v expected="${IFPULSE_EXPECTED_SKIPS:-}" '
    BEGIN { n = split(expected, names, /[ \t\n]+/)
            for (i = 1; i <= n; i++) if (names[i] != "") declared[names[i]] = 1 }
    NF == 0 { next }
    { name = substr($0, 1, index($0, ": ") - 1); skipped[name] = 1
      if (!(name in declared)) print "undeclared " name }
    END { for (name in declared) if (!(name in skipped)) print "missing " name }'
}

if [ -z "$skips" ] && [ -z "${IFPULSE_EXPECTED_SKIPS:-}" ]; then exit 0; fi
if [ -n "$skips" ]; then
  echo "The following tests were skipped:"
  printf '%s\n' "$skips" | sed 's/^/	/'
fi
[ "${CI:-}" = true ] || exit 0
if [ -z "${IFPULSE_EXPECTED_SKIPS:-}" ]; then
  echo "error: tests were skipped under CI=true, where every test must run: $what" >&2
  exit 1
fi
found=$(undeclared_and_missing)
if [ -z "$found" ]; then
  echo "Every skip was declared in IFPULSE_EXPECTED_SKIPS, and every declared test skipped: $what"
  exit 0
fi
printf '%s\n' "$found" | sed -n 's/^undeclared /error: skipped under CI=true but not declared in IFPULSE_EXPECTED_SKIPS: /p' >&2
printf '%s\n' "$found" | sed -n 's/^missing /error: declared in IFPULSE_EXPECTED_SKIPS but not skipped: /p' >&2
echo "error: the skips under CI=true are not the declared ones: $what" >&2
exit 1
