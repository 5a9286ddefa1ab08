#include "monitor/monitor.h"

#include "base/posix.h"
#include "monitor/rate_table.h"
#include "monitor/signals.h"

namespace ifpulse {

void run_monitor() {
  claim_standard_descriptors();
  install_signal_handlers();
  for (;;) {
    end_if_output_lost(refresh_once());
    // A delivery during the refresh is handled now, so the pause after it
    // is whole; one during the pause ends it, and the next refresh follows
    // at once.
    if (!report_signals()) exit_on_stop();
    pause_for_signal(REFRESH_INTERVAL_SECONDS);
    if (!report_signals()) exit_on_stop();
  }
}

}  // namespace ifpulse
