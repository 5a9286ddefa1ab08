/*
 * Keeps the frames read by the test in step with the refreshes counted by the watch, so that
 * frames from before a change are used up before the test looks for it.
 */
#include "support/kernel/monitor_inside.h"

namespace ifpulse::testing {

// Members are built in their declared order: the log's directory first, and the watch before the
// monitor, so that its first refresh is counted.
MonitorInside::MonitorInside(const NetNamespace& ns)
    : error_log(logs.path() / "stderr"),
      refreshes(ns.net_class_dir()),
      monitor(MonitorProcess::start_in_namespaces_of(ns.holder(), error_log)) {}

::testing::AssertionResult MonitorInside::read_frame(
    const std::vector<std::string>& names, std::vector<TableRow>& frame,
    std::chrono::milliseconds timeout) {
  auto read = ::ifpulse::testing::read_frame(*monitor, names, frame, timeout);
  if (read) ++frames_;
  return read;
}

::testing::AssertionResult MonitorInside::while_paused(
    const std::vector<std::string>& names, std::chrono::milliseconds timeout,
    const std::function<void()>& change) {
  std::uint64_t begun = 0;
  if (auto held = refreshes.while_paused(*monitor, begun, change); !held)
    return held;
  // Refreshes of its own began before the hold: whatever they read predates
  // the change, so their frames must show none.
  for (; frames_ < begun; ++frames_) {
    // With three refreshes begun and two frames read, one is read here; the next read_frame then
    // gets the first frame after the change.
    if (auto read = read_unchanged_frame(*monitor, names, timeout); !read)
      return ::testing::AssertionFailure()
             << "the frame of a refresh begun before the hold: "
             << read.message();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace ifpulse::testing
