// Tells, without a clock, whether the monitor has begun a refresh since a
// given frame: every refresh opens the interface directory once, at its
// very start, before it reads anything else, and the kernel reports each
// open of a watched directory (inotify). With that count, a test can hold
// the monitor stopped between two refreshes and know that it did, or pick
// out the first frame whose refresh began after some change.
//
// Nothing but the monitor may open the directory while it is watched: the
// kernel folds an open into the one before it when nothing came between,
// so overlapping opens would count as one.

#ifndef IFPULSE_TESTS_SUPPORT_KERNEL_REFRESH_WATCH_H_
#define IFPULSE_TESTS_SUPPORT_KERNEL_REFRESH_WATCH_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "base/posix.h"
#include "support/e2e/monitor_process.h"

namespace ifpulse::testing {

class RefreshWatch {
 public:
  // Watches `net_class_dir`, the directory that the monitor lists, as seen
  // from the test. Make it before the monitor starts, so that every
  // refresh is counted. Reports a failure when the watch cannot be set.
  explicit RefreshWatch(const std::filesystem::path& net_class_dir);

  // The refreshes begun so far; none, having reported a failure, when the
  // count has been lost.
  std::optional<std::uint64_t> begun();

  // Runs `change` with `monitor` held between two refreshes: a tracer
  // attaches to it and lets it go on to its next entry to the pause
  // (pselect6), after the frame of every refresh begun so far and before
  // the next refresh reads anything, and lets it go again after `change`. A
  // signal that `change` sends is delivered in that pause. Sets `begun` to
  // the refreshes begun by the hold: the frames of those that the test has
  // not read yet predate the change. Fails only when the hold cannot be
  // had; a bound on each step guards against a hang. Needs the right to
  // trace the monitor (tracer.h).
  ::testing::AssertionResult while_paused(const MonitorProcess& monitor,
                                          std::uint64_t& begun,
                                          const std::function<void()>& change);

 private:
  unique_fd inotify_;
  std::uint64_t opens_ = 0;
  bool lost_ = false;
};

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_KERNEL_REFRESH_WATCH_H_
