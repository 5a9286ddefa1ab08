/*
 * Turns pairs of counter samples into the text of table rows and works out the room a frame needs.
 * The values from compute_row are laid out by append_row under the columns of append_header, both
 * adding to the caller's string. frame_size_bound sums the same widths without formatting, so the
 * format strings and width constants must change together. No state is kept between calls.
 */
#include "monitor/rate_table.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "monitor/display_name.h"

namespace ifpulse {

namespace {

constexpr std::size_t NAME_WIDTH = 12;
// A row's values, with the spaces before them and its newline: every value
// fits its column, so they fill the row to the separator's width.
constexpr std::size_t ROW_VALUES_SIZE = SEPARATOR_WIDTH - NAME_WIDTH + 1;

void append_formatted(std::string& frame, const char* format,
                      const RowValues& v) {
  // The values take 75 bytes at most, as a 32-bit number has up to 10 digits. A longer format
  // needs a larger buffer: snprintf returns the untruncated length, which the append trusts.
  std::array<char, 128> buffer;
  const int length =
      std::snprintf(buffer.data(), buffer.size(), format, v.in_kbits,
                    v.out_kbits, v.sum_kbits, v.in_pps, v.out_pps, v.sum_pps);
  if (length > 0) frame.append(buffer.data(), static_cast<std::size_t>(length));
}

}  // namespace

RowValues compute_row(const CounterSet& baseline, const CounterSet& sample) {
  const std::uint64_t rx_bytes = sample.rx_bytes - baseline.rx_bytes;
  const std::uint64_t tx_bytes = sample.tx_bytes - baseline.tx_bytes;
  const std::uint64_t rx_packets = sample.rx_packets - baseline.rx_packets;
  const std::uint64_t tx_packets = sample.tx_packets - baseline.tx_packets;
  RowValues values;
  values.in_kbits = static_cast<std::uint32_t>(rx_bytes >> 7);
  values.out_kbits = static_cast<std::uint32_t>(tx_bytes >> 7);
  // Shifting the sum keeps what each part loses: 100 bytes each way show 0 and 0, but 200 >> 7
  // gives 1.
  values.sum_kbits = static_cast<std::uint32_t>((rx_bytes + tx_bytes) >> 7);
  values.in_pps = static_cast<std::uint32_t>(rx_packets);
  values.out_pps = static_cast<std::uint32_t>(tx_packets);
  // Wraps modulo 2^32, so a fall of 5 plus a rise of 10 still gives 5.
  values.sum_pps = values.in_pps + values.out_pps;
  return values;
}

void append_header(std::string& frame) {
  std::array<char, 128> buffer;
  const int length = std::snprintf(
      buffer.data(), buffer.size(), "%-12s %12s %12s %13s %10s %10s %11s\n",
      "Iface", "In(kbit/s)", "Out(kbit/s)", "Sum(kbit/s)", "In(pps)",
      "Out(pps)", "Sum(pps)");
  if (length > 0) frame.append(buffer.data(), static_cast<std::size_t>(length));
  frame.append(SEPARATOR_WIDTH, '-');
  frame.push_back('\n');
}

void append_row(std::string& frame, std::string_view name,
                const RowValues& values) {
  // Made before the frame is touched, so a failed allocation here leaves no partial row.
  const std::string shown = display_name(name);
  frame.append(shown);
  // Without the test, a longer name would wrap the unsigned subtraction.
  if (shown.size() < NAME_WIDTH) frame.append(NAME_WIDTH - shown.size(), ' ');
  append_formatted(frame, " %12u %12u %13u %10u %10u %11u\n", values);
}

std::size_t frame_size_bound(const InterfaceEntry* list) {
  // Counts the clear sequence too, which append_header does not write.
  std::size_t size = CLEAR_SEQUENCE.size() + 2 * (SEPARATOR_WIDTH + 1);
  for (const InterfaceEntry* entry = list; entry != nullptr;
       entry = entry->next_entry.get()) {
    const std::size_t shown_most =
        MAX_SHOWN_BYTES_PER_NAME_BYTE * slot_name(entry->name).size();
    // Short names are padded, so they count as 12 bytes.
    size += std::max(NAME_WIDTH, shown_most) + ROW_VALUES_SIZE;
  }
  return size;
}

}  // namespace ifpulse
