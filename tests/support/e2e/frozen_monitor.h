// Holds a monitor stopped (SIGSTOP) for as long as the holder lives, then
// lets it go on (SIGCONT), so that whatever a test changes meanwhile falls
// between two of its refreshes.

#ifndef IFPULSE_TESTS_SUPPORT_E2E_FROZEN_MONITOR_H_
#define IFPULSE_TESTS_SUPPORT_E2E_FROZEN_MONITOR_H_

#include "support/e2e/monitor_process.h"

namespace ifpulse::testing {

// Make one only after a frame has come and while the monitor pauses; a
// signal sent while it is held acts when it goes on.
class FrozenMonitor {
 public:
  explicit FrozenMonitor(const MonitorProcess& monitor);
  FrozenMonitor(const FrozenMonitor&) = delete;
  FrozenMonitor& operator=(const FrozenMonitor&) = delete;
  ~FrozenMonitor();

 private:
  bool stopped() const;

  const MonitorProcess& monitor_;
};

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_E2E_FROZEN_MONITOR_H_
