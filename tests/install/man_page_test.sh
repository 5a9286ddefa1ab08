#!/bin/sh
# The man page must format without a single groff warning and render through
# man(1). Without either tool it skips, saying so (exit status 77).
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
for section in NAME SYNOPSIS DESCRIPTION SIGNALS "EXIT STATUS" FILES EXAMPLES \
  "SEE ALSO"; do
  if ! printf '%s\n' "$rendered" | grep -qx "$section"; then
    echo "FAIL: the rendered page has no $section section" >&2
    status=1
  fi
done
exit $status
