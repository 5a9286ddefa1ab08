#include "support/poll_until.h"

#include <thread>

namespace ifpulse::testing {

namespace {

// How often a wait that has no event to block on looks again.
constexpr std::chrono::milliseconds POLL_INTERVAL(1);

}  // namespace

bool poll_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return done();
    // The interval of the asking, not a wait for anything.
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
}

}  // namespace ifpulse::testing
