# Sourced by the CI scripts: the one check of a test log for skipped tests.
#
# fail_if_skipped LOG WHAT: under CI=true, where the tests that need root
# must run, any test that LOG shows skipped or not run is printed and ends
# the script with an error naming WHAT. Elsewhere it does nothing.
fail_if_skipped() {
  [[ ${CI:-} == true ]] || return 0
  if grep -E '\*\*\*Skipped|Not Run|\[  SKIPPED \]' "$1" >&2; then
    echo "error: tests were skipped under CI=true: $2" >&2
    exit 1
  fi
}
