// The tests' own model of what the monitor draws, written from the man
// page, not from the program's code: the bytes of a frame (the clear
// sequence, the header and the separator, written out), of each row (the
// name padded to 12 bytes, then six columns of right-aligned decimals),
// and what a row shows for a change of counters (1 kbit = 1,024 bits).

#ifndef IFPULSE_TESTS_SUPPORT_TABLE_MODEL_H_
#define IFPULSE_TESTS_SUPPORT_TABLE_MODEL_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/rate_table.h"
#include "stats/counter_reader.h"
#include "support/promised_numbers.h"
#include "support/promised_text.h"

namespace ifpulse::testing {

// The header line and the separator line, 86 bytes each and a newline,
// that follow the clear sequence.
std::string header_lines();

// The bytes of a row whose name fits its column: 86 and a newline.
inline constexpr std::size_t FITTING_ROW_BYTES = PROMISED_TABLE_WIDTH + 1;

// One row as the table writes it, newline included, of a name that shows
// as `shown`.
std::string shown_row(std::string_view shown, const RowValues& values = {});

// The rows a refresh draws of `names`, in that order, each with no change.
std::string shown_rows(const std::vector<std::string>& names);

// The bytes of one frame: CLEAR_BYTES, header_lines, then `rows` (each one row
// as the table writes it, newline included).
std::string frame_of(const std::string& rows);

// What a row shows when the counters went from `before` to `after`: each
// change modulo 2^64; bytes as kbit, times 8 and divided by 1,024, the sum
// of the two byte changes taken before that division; each value cut to
// its low 32 bits, the packet sum of the two cut values.
RowValues shown_change(const CounterSet& before, const CounterSet& after);

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_TABLE_MODEL_H_
