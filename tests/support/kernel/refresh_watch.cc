#include "support/kernel/refresh_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>

#include "support/e2e/frozen_monitor.h"
#include "support/e2e/monitor_process.h"
#include "support/retry.h"

namespace ifpulse::testing {

namespace {

// Tries before giving up on holding the monitor in a pause: each try that
// fails has seen a refresh of the monitor's own begin, a second of pause
// after the one before, so more than a few mean something else is wrong.
constexpr int HOLD_TRIES = 10;

}  // namespace

RefreshWatch::RefreshWatch(const std::filesystem::path& net_class_dir)
    : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  // Closes are watched too, only so that two opens in a row are never
  // folded into one.
  if (!inotify_.valid() ||
      ::inotify_add_watch(inotify_.get(), net_class_dir.c_str(),
                          IN_OPEN | IN_CLOSE_NOWRITE | IN_ONLYDIR) < 0) {
    ADD_FAILURE() << "cannot watch " << net_class_dir << ": "
                  << std::strerror(errno);
    lost_ = true;
  }
}

std::optional<std::uint64_t> RefreshWatch::begun() {
  if (lost_) return std::nullopt;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = retry_on_eintr(
        [&] { return ::read(inotify_.get(), buffer, sizeof buffer); });
    if (n < 0 && errno == EAGAIN) return opens_;
    if (n <= 0) {
      ADD_FAILURE() << "reading the directory's watch: "
                    << std::strerror(errno);
      lost_ = true;
      return std::nullopt;
    }
    for (ssize_t at = 0; at < n;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      at += static_cast<ssize_t>(sizeof event + event.len);
      if ((event.mask & IN_Q_OVERFLOW) != 0) {
        ADD_FAILURE() << "the directory's watch overflowed";
        lost_ = true;
        return std::nullopt;
      }
      // Events named after an entry are about the entry, not the
      // directory itself.
      if ((event.mask & IN_OPEN) != 0 && event.len == 0) ++opens_;
    }
  }
}

::testing::AssertionResult RefreshWatch::while_paused(
    const MonitorProcess& monitor, std::uint64_t& frames,
    const std::function<::testing::AssertionResult()>& read_frame,
    const std::function<void()>& change) {
  for (int attempt = 0; attempt < HOLD_TRIES; ++attempt) {
    std::optional<std::uint64_t> count;
    {
      const FrozenMonitor frozen(monitor);
      count = begun();
      if (!count) return ::testing::AssertionFailure() << "no refresh count";
      if (*count < frames)
        return ::testing::AssertionFailure()
               << frames << " frames came from " << *count << " refreshes";
      if (*count == frames) {
        change();
        return ::testing::AssertionSuccess();
      }
    }
    // Refreshes of its own began before the stop: whatever they read
    // predates the change, so their frames must show none, and the hold
    // starts over.
    for (; frames < *count; ++frames) {
      if (auto read = read_frame(); !read)
        return ::testing::AssertionFailure()
               << "the frame of a refresh begun before the hold: "
               << read.message();
    }
  }
  return ::testing::AssertionFailure()
         << "the monitor's own refresh began before every one of " << HOLD_TRIES
         << " holds";
}

}  // namespace ifpulse::testing
