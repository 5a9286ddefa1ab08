/*
 * Stops the monitor on construction and resumes it on destruction; it keeps only a reference, so
 * the monitor must outlive it.
 */
#include "support/e2e/frozen_monitor.h"

#include <signal.h>

#include <chrono>

#include <gtest/gtest.h>

#include "support/poll_until.h"
#include "support/proc_view.h"

namespace ifpulse::testing {

FrozenMonitor::FrozenMonitor(const MonitorProcess& monitor)
    : monitor_(monitor) {
  monitor_.send_signal(SIGSTOP);
  // Sending the signal does not wait for the stop, so the state is polled.
  EXPECT_TRUE(poll_until([&] { return stopped(); }, std::chrono::seconds(5)))
      << "the monitor did not stop";
}

FrozenMonitor::~FrozenMonitor() { monitor_.send_signal(SIGCONT); }

bool FrozenMonitor::stopped() const {
  return process_state(monitor_.pid()) == 'T';
}

}  // namespace ifpulse::testing
