#include "monitor/monitor.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "base/posix.h"
#include "monitor/rate_table.h"
#include "monitor/signals.h"
#include "stats/interfaces.h"

namespace ifpulse {

namespace {

// Acts on what report_signals found: the loop goes on, or the program ends
// in order, with the last words, the release of the interface list and
// status 0.
void act_on(SignalReport report) {
  if (report == SignalReport::GO_ON) return;
  write_last_words();
  release_interfaces();
  std::exit(0);
}

}  // namespace

void run_monitor() {
  claim_standard_descriptors();
  install_signal_handlers();
  for (;;) {
    end_if_output_lost(refresh_once());
    // A delivery during the refresh is handled now, so the pause after it
    // is whole; one during the pause ends it, and the next refresh follows
    // at once.
    act_on(report_signals());
    pause_for_signal(REFRESH_INTERVAL_SECONDS);
    act_on(report_signals());
  }
}

int refresh_once(std::string_view net_class_dir, int output_fd) {
  std::optional<std::unique_ptr<InterfaceEntry>> list =
      build_interface_list(net_class_dir);
  if (!list) return 0;
  std::string frame;
  try {
    frame.reserve(frame_size_bound(list->get()));
  } catch (const std::bad_alloc&) {
    return 0;
  }
  replace_interfaces(std::move(*list));
  if (!sample_and_append_frame(frame, net_class_dir)) return 0;
  if (write_all(output_fd, frame) == frame.size()) return 0;
  return errno;
}

bool sample_and_append_frame(std::string& frame,
                             std::string_view net_class_dir) {
  frame.append(CLEAR_SEQUENCE);
  append_header(frame);
  for (InterfaceEntry* entry = interface_list.get(); entry != nullptr;
       entry = entry->next_entry.get()) {
    if (stop_requested()) return false;
    const CounterChange change = sample_interface(*entry, net_class_dir);
    const std::size_t row_start = frame.size();
    try {
      append_row(frame, slot_name(entry->name),
                 compute_row(change.baseline, change.sample));
    } catch (const std::bad_alloc&) {
      // Shrinking allocates nothing.
      frame.resize(row_start);
    }
  }
  return true;
}

}  // namespace ifpulse
