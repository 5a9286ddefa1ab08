#include "support/kernel/refresh_watch.h"

#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "support/e2e/monitor_process.h"
#include "support/retry.h"
#include "support/tracer.h"

namespace ifpulse::testing {

namespace {

// How long the hold waits for each thing the monitor does on its way to
// the pause: only a guard against a hang, a refresh of a few thousand
// entries under the sanitizers on a loaded machine included.
constexpr std::chrono::milliseconds STEP_BOUND(20000);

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
    const MonitorProcess& monitor, std::uint64_t& begun,
    const std::function<void()>& change) {
  std::optional<Tracer> tracer = Tracer::attach(monitor.pid());
  if (!tracer)
    return ::testing::AssertionFailure() << "cannot trace the monitor";
  for (Tracer::Event event; !enters(event, SYS_pselect6);) {
    if (auto next = tracer->next(event, STEP_BOUND); !next)
      return ::testing::AssertionFailure()
             << "on the way to the pause: " << next.message();
    if (event.stop == Tracer::Stop::EXIT)
      return ::testing::AssertionFailure()
             << "the monitor ended on the way to the pause";
  }
  const std::optional<std::uint64_t> count = this->begun();
  if (!count) return ::testing::AssertionFailure() << "no refresh count";
  begun = *count;
  change();
  return ::testing::AssertionSuccess();
}

}  // namespace ifpulse::testing
