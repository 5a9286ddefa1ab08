// The rate table that the monitor draws at every refresh: how a frame looks
// and what its rows show, with no reading and no writing of its own.
//
// A frame is the clear sequence ESC "[H" ESC "[J", a header, a separator of
// 86 '-' and one row per interface with the changes of its counters since
// the previous refresh. The changes are per refresh, not per measured
// second. Interface names are shown as display_name makes them safe.

#ifndef IFPULSE_MONITOR_RATE_TABLE_H_
#define IFPULSE_MONITOR_RATE_TABLE_H_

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
// their columns and whose name, as shown, is at most
// MAX_SHOWN_BYTES_PER_NAME_BYTE times as long as the name.
std::size_t frame_size_bound(const InterfaceEntry* list);

}  // namespace ifpulse

#endif  // IFPULSE_MONITOR_RATE_TABLE_H_
