// How an interface name is shown on the terminal.
//
// A name is any bytes the kernel accepts, so it may hold what a terminal
// would obey or what would make its row lie: control characters that move
// the cursor or start an escape sequence, characters that reorder the text
// around them (the bidirectional embeddings, overrides, isolates and marks),
// characters that a terminal draws as nothing (zero-width characters,
// variation selectors, fillers, tags), spaces that pad a name invisibly,
// line and paragraph separators, and bytes that are not UTF-8 at all.
// display_name writes each byte of these as \xNN, two lower-case hex
// digits, the name's own backslash as \\, and every other character as
// it stands. What it returns is well-formed UTF-8 that reads back to exactly
// the name's bytes, so no two names are shown as the same bytes.

#ifndef IFPULSE_MONITOR_DISPLAY_NAME_H_
#define IFPULSE_MONITOR_DISPLAY_NAME_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace ifpulse {

// A shown form takes at most this many bytes per byte of its name: \xNN
// for a replaced byte.
inline constexpr std::size_t MAX_SHOWN_BYTES_PER_NAME_BYTE = 4;

// `name` as it may reach a terminal. Each byte of these is written as \x
// and its value in two lower-case hex digits:
// - a control character (General Category Cc): 0x00-0x1F, 0x7F and
//   U+0080-U+009F;
// - a line or paragraph separator, U+2028 and U+2029, and every space
//   separator but the ASCII space (Zs: U+00A0, U+1680, U+2000-U+200A,
//   U+202F, U+205F, U+3000);
// - every Default_Ignorable_Code_Point of Unicode, among them the
//   bidirectional controls U+061C, U+200E, U+200F, U+202A-U+202E and
//   U+2066-U+2069, the zero-width characters U+200B-U+200D, U+2060 and
//   U+FEFF, U+00AD, U+034F, U+2061-U+2064, the fillers U+115F, U+1160,
//   U+3164 and U+FFA0, the variation selectors and the tags;
// - each byte that is not part of a well-formed UTF-8 sequence (an overlong
//   form, a surrogate, a value past U+10FFFF, a truncated sequence).
// A replaced character of several bytes gives one \xNN per byte, so
// U+200B shows as \xe2\x80\x8b. A backslash is written as \\, so
// that no text of the name itself reads as an escape. The characters
// come from the Unicode Character Database, as listed in
// monitor/replaced_ranges.h. The result is at most
// MAX_SHOWN_BYTES_PER_NAME_BYTE times as long as `name`.
std::string display_name(std::string_view name);

}  // namespace ifpulse

#endif  // IFPULSE_MONITOR_DISPLAY_NAME_H_
