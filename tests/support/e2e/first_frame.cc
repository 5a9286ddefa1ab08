/*
 * Starts the monitor and waits up to 20 seconds for the given number of bytes before it hands over
 * both.
 */
#include "support/e2e/first_frame.h"

#include <chrono>

#include "support/e2e/monitor_command.h"

namespace ifpulse::testing {

Started start_reading_first_frame(const std::filesystem::path& fake_root,
                                  std::size_t size, void (*before_exec)(),
                                  const std::filesystem::path& error_log) {
  Started started;
  auto monitor = MonitorProcess::start(fake_root, monitor_binary(), before_exec,
                                       error_log);
  if (!monitor) return started;
  started.first_frame = monitor->read_exact(size, std::chrono::seconds(20));
  // The move leaves the local object nothing to kill, so the monitor outlives this function.
  started.monitor.emplace(std::move(*monitor));
  return started;
}

}  // namespace ifpulse::testing
