# shellcheck shell=bash
# Sourced by the CI scripts that run tests outside ctest, whose own runs
# check for skips by themselves (CTestCustom.cmake).
#
# fail_if_skipped LOG WHAT: lists every test that LOG shows skipped, with its
# reason, through the one check for skips, tests/list_skips.sh; under
# CI=true, where every test must run, any skip ends the script with an error
# naming WHAT.
fail_if_skipped() {
  sh "$(dirname "${BASH_SOURCE[0]}")/../tests/list_skips.sh" "$1" "$2" || exit 1
}
