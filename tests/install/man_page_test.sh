#!/bin/sh
# The man page must format without a single groff warning and render through
# man(1) with the usual sections in the usual order. Without either tool it skips, saying so (exit status 77).
# Usage: man_page_test.sh PAGE
set -u
page=$1

skip() {
  echo "SKIPPED: $1" >&2
  exit 77
}
command -v groff >/dev/null 2>&1 || skip "groff is not installed"
command -v man >/dev/null 2>&1 || skip "man is not installed"

status=0

# groff with every warning enabled: any output at all is a finding.
warnings=$(groff -man -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
  echo "FAIL: groff -man -ww -z reports:" >&2
  echo "$warnings" >&2
  status=1
fi

# man -l renders the page with its sections and complains about nothing.
err=$(mktemp)
trap 'rm -f "$err"' EXIT
rendered=$(MANPAGER=cat MANWIDTH=80 LC_ALL=C.UTF-8 man -l -P cat "$page" 2>"$err")
if [ -s "$err" ]; then
  echo "FAIL: man -l wrote to standard error:" >&2
  cat "$err" >&2
  status=1
fi
# The sections, in the order a reader looks for them, and no others: a
# section that is missing, out of place or added is a finding.
expected="NAME SYNOPSIS DESCRIPTION OUTPUT INTERFACE_NAMES SIGNALS EXIT_STATUS FILES
NOTES EXAMPLES SEE_ALSO"
found=$(printf '%s\n' "$rendered" | grep -E '^[A-Z][A-Z ]*[A-Z]$' | tr ' ' _)
if [ "$(echo $found)" != "$(echo $expected)" ]; then
  echo "FAIL: the rendered page's sections are: $(echo $found)" >&2
  echo "      expected, in this order: $(echo $expected)" >&2
  status=1
fi
exit $status
