// The real binary run inside the namespaces of a NetNamespace, watched from
// its start: every refresh it begins is counted, its standard error is kept
// in a file of its own, and its frames are read as rows of the interfaces
// that the test expects, each frame counted as it is read. With both
// counts, a change can be made between two refreshes and shown whole by the
// next one.

#ifndef IFPULSE_TESTS_SUPPORT_KERNEL_MONITOR_INSIDE_H_
#define IFPULSE_TESTS_SUPPORT_KERNEL_MONITOR_INSIDE_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e/monitor_process.h"
#include "support/kernel/net_namespace.h"
#include "support/kernel/refresh_watch.h"
#include "support/table_frames.h"
#include "support/temp_dir.h"

namespace ifpulse::testing {

class MonitorInside {
 public:
  // Watches the directory that lists the interfaces inside `ns`, then
  // starts the monitor there; `monitor` stays empty, a failure reported,
  // when it cannot start.
  explicit MonitorInside(const NetNamespace& ns);

  // Reads the next frame, which must list `names`, into `frame`.
  ::testing::AssertionResult read_frame(const std::vector<std::string>& names,
                                        std::vector<TableRow>& frame,
                                        std::chrono::milliseconds timeout);

  // Runs `change` with the monitor held between two refreshes, as
  // RefreshWatch::while_paused does, then reads the frame of each refresh of
  // its own that began before the hold; fails unless each lists `names` and
  // shows no change.
  ::testing::AssertionResult while_paused(const std::vector<std::string>& names,
                                          std::chrono::milliseconds timeout,
                                          const std::function<void()>& change);

  TempDir logs;
  const std::filesystem::path error_log;
  RefreshWatch refreshes;
  std::optional<MonitorProcess> monitor;

 private:
  std::uint64_t frames_ = 0;
};

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_KERNEL_MONITOR_INSIDE_H_
