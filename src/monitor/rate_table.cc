#include "monitor/rate_table.h"

#include <array>
#include <cstdio>

#include "base/posix.h"
#include "monitor/signals.h"

namespace ifpulse {

namespace {

constexpr std::size_t NAME_WIDTH = 12;

bool in_range(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

// The length of the well-formed UTF-8 sequence that starts `text`, or 0 when
// its first byte does not start one.
std::size_t utf8_sequence_length(std::string_view text) {
  const auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  if (in_range(lead, 0xC2, 0xDF)) {
    length = 2;
  } else if (in_range(lead, 0xE0, 0xEF)) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;  // no UTF-16 surrogates
  } else if (in_range(lead, 0xF0, 0xF4)) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  if (!in_range(byte(1), second_low, second_high)) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!in_range(byte(i), 0x80, 0xBF)) return 0;
  }
  return length;
}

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

std::string display_name(std::string_view name) {
  std::string shown;
  shown.reserve(name.size());
  while (!name.empty()) {
    const auto lead = static_cast<unsigned char>(name.front());
    if (lead < 0x80) {
      shown.push_back(lead < 0x20 || lead == 0x7F ? '?' : name.front());
      name.remove_prefix(1);
      continue;
    }
    const std::size_t length = utf8_sequence_length(name);
    if (length == 0) {
      shown.push_back('?');
      name.remove_prefix(1);
      continue;
    }
    const bool c1_control =
        lead == 0xC2 && static_cast<unsigned char>(name[1]) <= 0x9F;
    if (c1_control) {
      shown.push_back('?');
    } else {
      shown.append(name.substr(0, length));
    }
    name.remove_prefix(length);
  }
  return shown;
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
    read_counter_set(slot_name(entry->name), sample, net_class_dir);
    append_row(frame, slot_name(entry->name),
               compute_row(entry->counters, sample));
    entry->counters = sample;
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
