// The tests' own model of what the monitor draws: the bytes of a frame,
// its clear sequence, header and separator, and of each row.

#ifndef IFPULSE_TESTS_SUPPORT_TABLE_MODEL_H_
#define IFPULSE_TESTS_SUPPORT_TABLE_MODEL_H_

#include <string>
#include <string_view>
#include <vector>

#include "monitor/rate_table.h"

namespace ifpulse::testing {

// The row of an interface whose name shows as `shown_name`, as the man page
// promises it, newline included: the name left-aligned in 12 bytes, as
// "%-12s" pads it, then the six values in their columns. A plain name, of
// letters, digits, '_', '-' and '.', shows as it is.
std::string shown_row(std::string_view shown_name,
                      const RowValues& values = {});

// The rows a refresh draws of `names`, in that order, each with no change.
std::string shown_rows(const std::vector<std::string>& names);

// The bytes of one frame: clear sequence, header, separator, then `rows`
// (each one row as the table writes it, newline included).
std::string frame_of(const std::string& rows);

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_TABLE_MODEL_H_
