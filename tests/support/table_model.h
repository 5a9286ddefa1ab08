// The tests' own model of what the monitor draws: the bytes of a frame,
// its clear sequence, header and separator, and of each row.

#ifndef IFPULSE_TESTS_SUPPORT_TABLE_MODEL_H_
#define IFPULSE_TESTS_SUPPORT_TABLE_MODEL_H_

#include <string>
#include <string_view>
#include <vector>

#include "monitor/rate_table.h"

namespace ifpulse::testing {

// One row as the table writes it, newline included.
std::string shown_row(std::string_view name, const RowValues& values = {});

// The rows a refresh draws of `names`, in that order, each with no change.
std::string shown_rows(const std::vector<std::string>& names);

// The bytes of one frame: clear sequence, header, separator, then `rows`
// (each one row as the table writes it, newline included).
std::string frame_of(const std::string& rows);

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_TABLE_MODEL_H_
