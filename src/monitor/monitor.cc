#include "monitor/monitor.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "base/posix.h"
#include "base/stop.h"
#include "monitor/lost_output.h"
#include "monitor/output.h"
#include "monitor/rate_table.h"
#include "monitor/signals.h"
#include "stats/interfaces.h"

namespace ifpulse {

void run_monitor() {
  claim_standard_descriptors();
  install_signal_handlers();
  // Every step gives up what it waits for once a stop is requested; the
  // loop looks after each whether one was. A delivery during the refresh is
  // handled at once, so the pause after it is whole; one during the pause
  // ends it, and the next refresh follows at once.
  for (;;) {
    end_if_output_lost(refresh_once());
    if (stop_requested()) break;
    report_signals();
    if (stop_requested()) break;
    pause_for_signal(REFRESH_INTERVAL_SECONDS);
    if (stop_requested()) break;
    report_signals();
    if (stop_requested()) break;
  }
  write_last_words();
  release_interfaces();
  std::exit(0);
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
  sample_and_append_frame(frame, net_class_dir);
  if (write_output(output_fd, frame) == frame.size()) return 0;
  return errno;
}

void sample_and_append_frame(std::string& frame,
                             std::string_view net_class_dir) {
  frame.append(CLEAR_SEQUENCE);
  append_header(frame);
  for (InterfaceEntry* entry = interface_list.get(); entry != nullptr;
       entry = entry->next_entry.get()) {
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
}

}  // namespace ifpulse
