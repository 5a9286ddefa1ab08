/*
 * Runs the monitor in the namespaces of a holder and hands its refresh watch the monitor, the
 * number of frames read so far and a frame reader, so that a change can be fitted between two
 * refreshes.
 */
#include "support/kernel/monitor_inside.h"

namespace ifpulse::testing {

MonitorInside::MonitorInside(const NetNamespace& ns)
    : error_log(logs.path() / "stderr"),
      refreshes(ns.net_class_dir()),
      monitor(MonitorProcess::start_in_namespaces_of(ns.holder(), error_log)) {}

::testing::AssertionResult MonitorInside::read_frame(
    const std::vector<std::string>& names, std::vector<TableRow>& frame,
    std::chrono::milliseconds timeout) {
  auto read = ::ifpulse::testing::read_frame(*monitor, names, frame, timeout);
  // A failed read leaves the count alone.
  if (read) ++frames_;
  return read;
}

::testing::AssertionResult MonitorInside::while_paused(
    const std::vector<std::string>& names, std::chrono::milliseconds timeout,
    const std::function<void()>& change) {
  return refreshes.while_paused(
      *monitor, frames_,
      [&] { return read_unchanged_frame(*monitor, names, timeout); }, change);
}

}  // namespace ifpulse::testing
