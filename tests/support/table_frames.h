// The monitor's output read back as frames of rows, against the tests' own
// model of a frame (table_model.h).
//
// Parsing is strict: output is whole only when it is a run of frames, each
// the clear sequence, the header and the separator followed by rows, and at
// most the exit line at its very end. A row is taken only when writing its
// name and six values again gives back the very same bytes, so a column out
// of place, a missing field or a frame cut short all count as not whole.
// Names must not contain spaces.

#ifndef IFPULSE_TESTS_SUPPORT_TABLE_FRAMES_H_
#define IFPULSE_TESTS_SUPPORT_TABLE_FRAMES_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "monitor/rate_table.h"
#include "stats/counter_reader.h"
#include "support/e2e/monitor_process.h"
#include "support/table_model.h"

namespace ifpulse::testing {

struct TableRow {
  std::string name;
  RowValues values;
};

// The monitor's output read back, in one of two views. parse_output, the
// strict one, takes frames of any rows and at most the exit line at the
// end, and nothing else: a signal's line in the output is not whole.
// read_transcript takes copies of one known frame and the signal lines
// between and after them, and counts each.
struct Transcript {
  // Each frame's rows, in the order the frames came.
  std::vector<std::vector<TableRow>> frames;
  int alarm_lines = 0;
  int child_lines = 0;
  int exit_lines = 0;
  // Nothing but what the view takes, and nothing cut short.
  bool whole = true;
  bool ends_with_exit_line = false;
};

// Parses `output` into `transcript`; fails, saying where, unless it is whole.
::testing::AssertionResult parse_output(std::string_view output,
                                        Transcript& transcript);

// Splits `output` into copies of `frame`, the SIGALRM and SIGCHLD lines and
// exit lines; anything else, or a piece cut short, makes it not whole.
Transcript read_transcript(std::string_view output, std::string_view frame);

// The bytes of a frame of `rows` rows whose names fit the name column.
std::size_t frame_size(std::size_t rows);

// The names of a frame's rows, in the order shown.
std::vector<std::string> names_of(const std::vector<TableRow>& rows);

// A row as the table writes it, for messages.
std::string row_text(const TableRow& row);

// Succeeds when every row of `rows` shows no change at all; otherwise
// fails, naming the first row that does.
::testing::AssertionResult shows_no_change(const std::vector<TableRow>& rows);

// Reads one frame from `monitor` whose rows are those of `names`, in that
// order, within `timeout`, and parses it into `frame`; fails saying what
// came instead.
::testing::AssertionResult read_frame(MonitorProcess& monitor,
                                      const std::vector<std::string>& names,
                                      std::vector<TableRow>& frame,
                                      std::chrono::milliseconds timeout);

// Reads, as read_frame does, a frame that must show no change at all.
::testing::AssertionResult read_unchanged_frame(
    MonitorProcess& monitor, const std::vector<std::string>& names,
    std::chrono::milliseconds timeout);

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_TABLE_FRAMES_H_
