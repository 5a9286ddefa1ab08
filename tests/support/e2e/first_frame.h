// Starts the monitor on a fake tree and reads its first frame, handing
// both to the test, which holds the frame against what it expects. The
// monitor has its handlers once its first frame has come.

#ifndef IFPULSE_TESTS_SUPPORT_E2E_FIRST_FRAME_H_
#define IFPULSE_TESTS_SUPPORT_E2E_FIRST_FRAME_H_

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "support/e2e/monitor_process.h"

namespace ifpulse::testing {

struct Started {
  // None, having reported a failure, when the monitor could not be started.
  std::optional<MonitorProcess> monitor;
  // What came of the first frame: `size` bytes, or fewer when the output
  // closed or nothing more came within a bound far longer than a first
  // refresh of a few thousand entries takes under the sanitizers.
  std::string first_frame;
};

// Starts the monitor on `fake_root`, as MonitorProcess::start does, and
// reads the `size` bytes of its first frame.
Started start_reading_first_frame(const std::filesystem::path& fake_root,
                                  std::size_t size,
                                  void (*before_exec)() = nullptr,
                                  const std::filesystem::path& error_log = {});

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_E2E_FIRST_FRAME_H_
