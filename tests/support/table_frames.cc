/*
 * Turns monitor output back into rows and checks it against the bytes that the table model writes.
 * parse_output walks the output frame by frame through parse_frames and parse_row. The other
 * readers build on it: read_transcript parses its one known frame that way before it matches
 * copies byte by byte, and read_frame reads as many bytes as the wanted rows take and then parses
 * them. Results go into objects that the caller owns, so no call depends on an earlier one.
 */
#include "support/table_frames.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>

#include "support/promised_text.h"

namespace ifpulse::testing {

namespace {

// One line, newline excluded, as a row; false unless it is written exactly
// as the table writes rows.
bool parse_row(std::string_view line, TableRow& row) {
  // Runs of spaces give no fields, so a field is found whatever its padding; the padding itself is
  // judged at the end, when the row is written again.
  std::vector<std::string_view> fields;
  for (std::size_t start = 0; start < line.size();) {
    const std::size_t space = line.find(' ', start);
    const std::size_t end =
        space == std::string_view::npos ? line.size() : space;
    if (end > start) fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  if (fields.size() != 7) return false;
  row.name = std::string(fields[0]);
  // In the order of the columns that shown_row writes; in another order, a good row would not come
  // back the same.
  std::uint32_t* const values[] = {&row.values.in_kbits,  &row.values.out_kbits,
                                   &row.values.sum_kbits, &row.values.in_pps,
                                   &row.values.out_pps,   &row.values.sum_pps};
  for (int i = 0; i < 6; ++i) {
    const std::string_view field = fields[i + 1];
    const auto [end, error] =
        std::from_chars(field.data(), field.data() + field.size(), *values[i]);
    // from_chars stops at the first byte that is not a digit, so "12x" is caught by the end check,
    // and 4294967296, one past 32 bits, by the error.
    if (error != std::errc() || end != field.data() + field.size())
      return false;
  }
  // Catches what the number parse lets through: "007" reads as 7 but is written back with spaces
  // for the zeros. The rewritten row ends in a newline that `line` lacks, hence the 1.
  const std::string again = shown_row(row.name, row.values);
  return again.size() == line.size() + 1 &&
         std::string_view(again).substr(0, line.size()) == line;
}

// The strict view of `output` (see parse_output), into `transcript`.
::testing::AssertionResult parse_frames(std::string_view output,
                                        Transcript& transcript) {
  const std::string header = header_lines();
  std::size_t at = 0;
  while (at < output.size()) {
    // Compared with all that remains, so an exit line with anything after it is taken for a bad
    // frame instead.
    if (output.substr(at) == PROMISED_EXIT_LINE) {
      transcript.ends_with_exit_line = true;
      break;
    }
    const std::size_t frame_number = transcript.frames.size() + 1;
    // The order matters: once the clear sequence has matched, the second substr starts within the
    // output, and substr throws when it starts past the end.
    if (output.substr(at, CLEAR_BYTES.size()) != CLEAR_BYTES ||
        output.substr(at + CLEAR_BYTES.size(), header.size()) != header) {
      return ::testing::AssertionFailure()
             << "frame " << frame_number << " at byte " << at
             << " does not begin with the clear sequence, header and "
                "separator: "
             << ::testing::PrintToString(std::string(output.substr(at, 200)));
    }
    at += CLEAR_BYTES.size() + header.size();
    // Added before its rows are read: a frame without rows counts, and after a failure the
    // transcript still holds the rows read so far.
    auto& rows = transcript.frames.emplace_back();
    while (at < output.size() &&
           output.substr(at, CLEAR_BYTES.size()) != CLEAR_BYTES &&
           output.substr(at) != PROMISED_EXIT_LINE) {
      const std::size_t newline = output.find('\n', at);
      if (newline == std::string_view::npos) {
        return ::testing::AssertionFailure()
               << "frame " << frame_number << " ends in a cut line: "
               << ::testing::PrintToString(std::string(output.substr(at)));
      }
      const std::string_view line = output.substr(at, newline - at);
      at = newline + 1;
      TableRow row;
      if (!parse_row(line, row)) {
        return ::testing::AssertionFailure()
               << "frame " << frame_number << " row " << rows.size() + 1
               << " is not a whole row: "
               << ::testing::PrintToString(std::string(line));
      }
      rows.push_back(std::move(row));
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

::testing::AssertionResult parse_output(std::string_view output,
                                        Transcript& transcript) {
  // Empty output passes as whole with no frames, so a caller that needs a frame has to check the
  // count.
  transcript = {};
  const ::testing::AssertionResult parsed = parse_frames(output, transcript);
  transcript.whole = parsed;
  if (transcript.ends_with_exit_line) transcript.exit_lines = 1;
  return parsed;
}

Transcript read_transcript(std::string_view output, std::string_view frame) {
  Transcript t;
  Transcript known;
  // An empty `frame` parses but holds no frame, so it is refused here; in the loop below it would
  // match forever without using up any output.
  if (!parse_output(frame, known) || known.frames.size() != 1 ||
      known.ends_with_exit_line) {
    t.whole = false;
    return t;
  }
  while (!output.empty()) {
    const auto take = [&](std::string_view piece) {
      if (output.substr(0, piece.size()) != piece) return false;
      output.remove_prefix(piece.size());
      // Set again by each piece taken, so it tells of the last one: an exit line followed by a
      // frame leaves it false.
      t.ends_with_exit_line = piece == PROMISED_EXIT_LINE;
      return true;
    };
    // A frame with one row more than `frame` matches here as a prefix; the extra row then matches
    // no piece, and the transcript is not whole.
    if (take(frame)) {
      t.frames.push_back(known.frames[0]);
    } else if (take(PROMISED_SIGALRM_LINE)) {
      ++t.alarm_lines;
    } else if (take(PROMISED_SIGCHLD_LINE)) {
      ++t.child_lines;
    } else if (take(PROMISED_EXIT_LINE)) {
      ++t.exit_lines;
    } else {
      t.whole = false;
      break;
    }
  }
  return t;
}

std::size_t frame_size(std::size_t rows) {
  // Three rows take the clear sequence, 2 * 87 bytes of header and separator, and 3 * 87 of rows.
  // Values cannot widen a row, since the largest has 10 digits and the narrowest column holds 10,
  // but a name over 12 bytes does.
  return CLEAR_BYTES.size() + header_lines().size() + rows * FITTING_ROW_BYTES;
}

std::vector<std::string> names_of(const std::vector<TableRow>& rows) {
  std::vector<std::string> names;
  names.reserve(rows.size());
  std::transform(rows.begin(), rows.end(), std::back_inserter(names),
                 [](const TableRow& row) { return row.name; });
  return names;
}

std::string row_text(const TableRow& row) {
  return shown_row(row.name, row.values);
}

::testing::AssertionResult shows_no_change(const std::vector<TableRow>& rows) {
  const auto changed =
      std::find_if(rows.begin(), rows.end(), [](const auto& row) {
        // The same name with all values zero, so the two texts can differ only in the values.
        return row_text(row) != row_text({row.name, {}});
      });
  if (changed == rows.end()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "a change with nothing changed: " << row_text(*changed);
}

::testing::AssertionResult read_frame(MonitorProcess& monitor,
                                      const std::vector<std::string>& names,
                                      std::vector<TableRow>& frame,
                                      std::chrono::milliseconds timeout) {
  const std::string text =
      monitor.read_exact(frame_size(names.size()), timeout);
  Transcript transcript;
  if (auto parsed = parse_output(text, transcript); !parsed) return parsed;
  // Text cut off right after a row still parses, so the names are compared too. The count comes
  // first, as frames[0] needs a frame to exist.
  if (transcript.frames.size() != 1 || transcript.ends_with_exit_line ||
      names_of(transcript.frames[0]) != names) {
    // A frame of thousands of rows says enough in its first few hundred
    // bytes.
    return ::testing::AssertionFailure()
           << "wanted one frame of " << names.size() << " rows, "
           << ::testing::PrintToString(std::vector<std::string>(
                  names.begin(),
                  names.begin() + static_cast<std::ptrdiff_t>(
                                      std::min<std::size_t>(names.size(), 10))))
           << " first; got " << transcript.frames.size() << " frames in "
           << text.size()
           << " bytes: " << ::testing::PrintToString(text.substr(0, 600));
  }
  // Reached only on success; a failed read leaves the caller's `frame` as it was.
  frame = std::move(transcript.frames[0]);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult read_unchanged_frame(
    MonitorProcess& monitor, const std::vector<std::string>& names,
    std::chrono::milliseconds timeout) {
  std::vector<TableRow> frame;
  if (auto read = read_frame(monitor, names, frame, timeout); !read)
    return read;
  return shows_no_change(frame);
}

}  // namespace ifpulse::testing
