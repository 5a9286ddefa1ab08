#include "support/table_model.h"

#include <cstdint>

namespace ifpulse::testing {

namespace {

// The name's column: a shorter name is padded with spaces to this many
// bytes, a longer one written whole.
constexpr std::size_t NAME_BYTES = PROMISED_NAME_WIDTH;

// `value` in decimal, right-aligned in `width` bytes after one space.
std::string column(std::uint32_t value, std::size_t width) {
  const std::string digits = std::to_string(value);
  // Appended, not added: g++ 12 at -O3 warns falsely (-Wrestrict) on a
  // literal added to a temporary string.
  std::string padded(1 + (width > digits.size() ? width - digits.size() : 0),
                     ' ');
  padded.append(digits);
  return padded;
}

// Bytes as kbit: times 8 bits, divided by 1,024 bits, whole kbit only.
std::uint64_t kbits(std::uint64_t bytes) { return bytes / (1024 / 8); }

}  // namespace

std::string header_lines() {
  return "Iface          In(kbit/s)  Out(kbit/s)   Sum(kbit/s)    In(pps)"
         "   Out(pps)    Sum(pps)\n"
         "------------------------------------------------------------------"
         "--------------------\n";
}

std::string shown_row(std::string_view shown, const RowValues& values) {
  std::string row(shown);
  if (row.size() < NAME_BYTES) row.append(NAME_BYTES - row.size(), ' ');
  return row + column(values.in_kbits, 12) + column(values.out_kbits, 12) +
         column(values.sum_kbits, 13) + column(values.in_pps, 10) +
         column(values.out_pps, 10) + column(values.sum_pps, 11) + "\n";
}

std::string shown_rows(const std::vector<std::string>& names) {
  std::string rows;
  for (const std::string& name : names) rows += shown_row(name);
  return rows;
}

std::string frame_of(const std::string& rows) {
  return std::string(CLEAR_BYTES) + header_lines() + rows;
}

RowValues shown_change(const CounterSet& before, const CounterSet& after) {
  const std::uint64_t rx_bytes = after.rx_bytes - before.rx_bytes;
  const std::uint64_t tx_bytes = after.tx_bytes - before.tx_bytes;
  const auto rx_packets =
      static_cast<std::uint32_t>(after.rx_packets - before.rx_packets);
  const auto tx_packets =
      static_cast<std::uint32_t>(after.tx_packets - before.tx_packets);
  return {static_cast<std::uint32_t>(kbits(rx_bytes)),
          static_cast<std::uint32_t>(kbits(tx_bytes)),
          static_cast<std::uint32_t>(kbits(rx_bytes + tx_bytes)),
          rx_packets,
          tx_packets,
          static_cast<std::uint32_t>(rx_packets + tx_packets)};
}

}  // namespace ifpulse::testing
