#!/bin/sh
# Writes src/monitor/replaced_ranges.h, the code points that display_name
# shows escaped, from the Unicode Character Database: the controls (Cc), the
# line and paragraph separators (Zl, Zp), every space separator but the
# ASCII space (Zs), and every Default_Ignorable_Code_Point. Debian's
# unicode-data package installs the database in /usr/share/unicode.
# Only POSIX sh and awk are used, so any build machine can run it.
# Usage: tools/generate_replaced_ranges.sh [UNICODE_DIR [OUTPUT]]
set -eu

ucd=${1:-/usr/share/unicode}
out=${2:-$(dirname "$0")/../src/monitor/replaced_ranges.h}
core=$ucd/DerivedCoreProperties.txt
categories=$ucd/extracted/DerivedGeneralCategory.txt
for f in "$core" "$categories"; do
  if [ ! -r "$f" ]; then
    echo "$0: cannot read $f (install unicode-data)" >&2
    exit 1
  fi
done

tmp=$out.tmp.$$
trap 'rm -f "$tmp"' EXIT
awk '
function fail(message) {
  print "generate_replaced_ranges: " message > "/dev/stderr"
  failed = 1
  exit 1
}
function hex(text,    i, digit, value) {
  value = 0
  for (i = 1; i <= length(text); i++) {
    digit = index("0123456789ABCDEF", substr(text, i, 1))
    if (digit == 0) fail("not a code point: " text)
    value = value * 16 + digit - 1
  }
  return value
}
function trim(text) {
  gsub(/^[ \t]+|[ \t]+$/, "", text)
  return text
}
function add(first, last, label) {
  count++
  firsts[count] = first
  lasts[count] = last
  labels[count] = label
}
# Each data file names its Unicode version in its first line, as in
# "# DerivedCoreProperties-15.0.0.txt".
FNR == 1 {
  version = $0
  sub(/^# [A-Za-z]+-/, "", version)
  sub(/\.txt[ \t\r]*$/, "", version)
  if (version !~ /^[0-9]+\.[0-9]+\.[0-9]+$/)
    fail(FILENAME ": no Unicode version in its first line")
  if (unicode_version != "" && version != unicode_version)
    fail("the files are of Unicode " unicode_version " and " version)
  unicode_version = version
}
/^[0-9A-F]/ {
  split($0, field, "#")
  split(field[1], part, ";")
  property = trim(part[2])
  if (FILENAME ~ /DerivedCoreProperties/) {
    if (property != "Default_Ignorable_Code_Point") next
  } else if (property !~ /^(Cc|Zl|Zp|Zs)$/) {
    next
  }
  span = trim(part[1])
  dots = index(span, "..")
  first = hex(dots ? substr(span, 1, dots - 1) : span)
  last = dots ? hex(substr(span, dots + 2)) : first
  # The ASCII space is the one space separator a name shows as it is.
  if (property == "Zs" && first <= 32 && last >= 32) {
    if (first < 32) add(first, 31, property)
    if (last > 32) add(33, last, property)
    next
  }
  add(first, last, property)
}
END {
  if (failed) exit 1
  if (count == 0) fail("no ranges found")
  # A handful of ranges: an insertion sort by first code point is enough.
  for (i = 2; i <= count; i++) {
    f = firsts[i]; l = lasts[i]; b = labels[i]
    for (j = i - 1; j >= 1 && firsts[j] > f; j--) {
      firsts[j + 1] = firsts[j]; lasts[j + 1] = lasts[j]
      labels[j + 1] = labels[j]
    }
    firsts[j + 1] = f; lasts[j + 1] = l; labels[j + 1] = b
  }
  # Overlapping and adjacent ranges become one, keeping what each came from.
  merged = 0
  for (i = 1; i <= count; i++) {
    if (merged > 0 && firsts[i] <= out_last[merged] + 1) {
      if (lasts[i] > out_last[merged]) out_last[merged] = lasts[i]
      if (index(", " out_label[merged] ", ", ", " labels[i] ", ") == 0)
        out_label[merged] = out_label[merged] ", " labels[i]
      continue
    }
    merged++
    out_first[merged] = firsts[i]
    out_last[merged] = lasts[i]
    out_label[merged] = labels[i]
  }
  # The comments stand in one column, as clang-format would align them.
  width = 0
  for (i = 1; i <= merged; i++) {
    entry[i] = sprintf("{0x%04X, 0x%04X},", out_first[i], out_last[i])
    if (length(entry[i]) > width) width = length(entry[i])
  }

  print "// The code points that display_name shows escaped, each of their bytes as"
  print "// \\xNN, as sorted ranges."
  print "//"
  print "// They are the characters that a terminal obeys rather than shows, or"
  print "// that reorder, hide or pad the text around them: the controls (General"
  print "// Category Cc), the line and paragraph separators (Zl, Zp), every space"
  print "// separator but the ASCII space (Zs) and every Default_Ignorable_Code_Point"
  print "// of the Unicode Character Database. The ranges are sorted, disjoint and"
  print "// never adjacent, so that a binary search finds the one that holds a code"
  print "// point, if any does."
  print "//"
  print "// Generated from Unicode " unicode_version " by tools/generate_replaced_ranges.sh;"
  print "// run it again rather than editing this file."
  print ""
  print "#ifndef IFPULSE_MONITOR_REPLACED_RANGES_H_"
  print "#define IFPULSE_MONITOR_REPLACED_RANGES_H_"
  print ""
  print "#include <cstdint>"
  print "#include <string_view>"
  print ""
  print "namespace ifpulse {"
  print ""
  print "struct CodePointRange {"
  print "  std::uint32_t first;"
  print "  std::uint32_t last;"
  print "};"
  print ""
  print "// The version of the Unicode Character Database the ranges come from."
  print "inline constexpr std::string_view REPLACED_RANGES_UNICODE_VERSION = \"" unicode_version "\";"
  print ""
  print "inline constexpr CodePointRange REPLACED_RANGES[] = {"
  for (i = 1; i <= merged; i++)
    printf "    %-" width "s  // %s\n", entry[i], out_label[i]
  print "};"
  print ""
  print "}  // namespace ifpulse"
  print ""
  print "#endif  // IFPULSE_MONITOR_REPLACED_RANGES_H_"
}
' "$core" "$categories" >"$tmp"
mv "$tmp" "$out"
trap - EXIT
