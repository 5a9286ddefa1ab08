#include "monitor/rate_table.h"

#include <array>
#include <cstdio>

#include "base/posix.h"
#include "monitor/display_name.h"
#include "monitor/signals.h"

namespace ifpulse {

namespace {

constexpr std::size_t NAME_WIDTH = 12;

void append_formatted(std::string& frame, const char* format,
                      const RowValues& v) {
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
  values.sum_kbits = static_cast<std::uint32_t>((rx_bytes + tx_bytes) >> 7);
  values.in_pps = static_cast<std::uint32_t>(rx_packets);
  values.out_pps = static_cast<std::uint32_t>(tx_packets);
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
  const std::string shown = display_name(name);
  frame.append(shown);
  if (shown.size() < NAME_WIDTH) frame.append(NAME_WIDTH - shown.size(), ' ');
  append_formatted(frame, " %12u %12u %13u %10u %10u %11u\n", values);
}

void append_frame(std::string& frame, CounterSet& sample,
                  std::string_view net_class_dir) {
  frame.append(CLEAR_SEQUENCE);
  append_header(frame);
  for (InterfaceEntry* entry = interface_list.get(); entry != nullptr;
       entry = entry->next_entry.get()) {
    sample = entry->counters;
    const CounterSetRead read =
        read_counter_set(slot_name(entry->name), sample, net_class_dir);
    const CounterSet baseline = take_sample(*entry, sample, read);
    append_row(frame, slot_name(entry->name), compute_row(baseline, sample));
  }
}

void refresh_once(CounterSet& sample, std::string_view net_class_dir,
                  int output_fd) {
  scan_interfaces(net_class_dir);
  std::string frame;
  append_frame(frame, sample, net_class_dir);
  write_all(output_fd, frame);
}

void run_monitor() {
  claim_standard_descriptors();
  CounterSet sample{};
  install_signal_handlers();
  for (;;) {
    refresh_once(sample);
    // A delivery during the refresh is handled now, so the pause after it
    // is whole; one during the pause ends it, and the next refresh follows
    // at once.
    drain_signals();
    pause_for_signal(REFRESH_INTERVAL_SECONDS);
    drain_signals();
  }
}

}  // namespace ifpulse
