// The rate table that the monitor draws at every refresh.
//
// Every refresh rescans the interfaces, then draws one frame: the clear
// sequence ESC "[H" ESC "[J", a header, a separator of 86 '-' and one row per
// interface in list order with the changes of its counters since the
// previous refresh. The changes are per refresh, not per measured second.
// A frame is built whole in memory and handed to the output in one piece, so
// a terminal never shows half a table and a pipe receives every frame as it
// is drawn. Interface names are shown as display_name makes them safe.
//
// A stop request (base/posix.h) abandons the refresh in progress before the
// next interface's reads, in the scan's baselines and in the drawing
// alike: no further counter is opened and nothing of its frame is written.
//
// When memory runs out, a refresh draws a whole frame or nothing: a
// listing, or a frame, that cannot be held leaves the old list and its
// baselines in place and writes nothing; an entry, or the shown form of a
// name, that cannot be allocated leaves out its row. No allocation failure
// escapes, and the next refresh tries again.

#ifndef IFPULSE_MONITOR_RATE_TABLE_H_
#define IFPULSE_MONITOR_RATE_TABLE_H_

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "stats/counter_reader.h"
#include "stats/interfaces.h"

namespace ifpulse {

inline constexpr std::size_t SEPARATOR_WIDTH = 86;

inline constexpr std::string_view CLEAR_SEQUENCE = "\x1b[H\x1b[J";

// The six values of one row, each cut to its low 32 bits.
struct RowValues {
  std::uint32_t in_kbits = 0;
  std::uint32_t out_kbits = 0;
  std::uint32_t sum_kbits = 0;
  std::uint32_t in_pps = 0;
  std::uint32_t out_pps = 0;
  std::uint32_t sum_pps = 0;

  friend bool operator==(const RowValues&, const RowValues&) = default;
};

// The changes from `baseline` to `sample`, modulo 2^64: a counter that went
// down shows a wrapped change for one refresh. Byte changes are shifted
// right by 7 (divided by 128), the byte sum before its shift.
RowValues compute_row(const CounterSet& baseline, const CounterSet& sample);

// Appends the header line and the separator line.
void append_header(std::string& frame);

// Appends one row: display_name(name) left-aligned in 12 bytes, counted as
// "%-12s" counts them (a longer name is written whole), then the six values.
void append_row(std::string& frame, std::string_view name,
                const RowValues& values);

// The most bytes that the frame of `list` can take: the clear sequence, the
// header, the separator and one row per entry, whose values always fill
// their columns and whose name, as shown, is never longer than the name.
std::size_t frame_size_bound(const InterfaceEntry* list);

// Appends the whole frame for the current `interface_list`, each row the
// change that sample_interface gives for its entry: a counter that cannot be
// read, a counter read for the first time, and every counter of a name that
// now stands for another device show no change. A row that cannot be
// appended for want of memory is left out whole, its sample taken all the
// same. False when a stop was requested before every entry was sampled: the
// frame is then not whole, and is not to be written.
bool append_frame(std::string& frame,
                  std::string_view net_class_dir = NET_CLASS_DIR);

// One refresh without the pause: scan, then draw the frame on `output_fd`.
// The frame's room is taken before the new list replaces the old one, so
// that a frame that cannot be held leaves the old list in place. Returns 0,
// or the error with which the write of the frame failed, as write_all
// reports it (EINTR when a stop gave the write up).
int refresh_once(std::string_view net_class_dir = NET_CLASS_DIR,
                 int output_fd = STDOUT_FILENO);

}  // namespace ifpulse

#endif  // IFPULSE_MONITOR_RATE_TABLE_H_
