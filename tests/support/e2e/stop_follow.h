// A traced monitor followed from the delivery of a stop to its exit: what
// it did meanwhile, as the tracer saw it (the stop timer's kicks, the
// pauses and the polls it entered, its exit status and the times of the
// stop and the exit), for the test to hold against the bound on its end.
// The kicks measure that bound without a wall clock: a loaded machine can
// only merge kicks (an expiry while one is pending adds to its overrun),
// never add any.

#ifndef IFPULSE_TESTS_SUPPORT_E2E_STOP_FOLLOW_H_
#define IFPULSE_TESTS_SUPPORT_E2E_STOP_FOLLOW_H_

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "monitor/signals.h"
#include "support/promised_numbers.h"
#include "support/tracer.h"

namespace ifpulse::testing {

// The kicks of the stop timer that can come between a stop and the end
// within the man page's second; the kick interval is the program's own
// setting, which the man page does not state.
inline constexpr int KICKS_WITHIN_BOUND =
    PROMISED_STOP_BOUND / std::chrono::milliseconds(STOP_KICK_INTERVAL_MS);

// The signal of the stop timer's kicks.
int kick_signal();

// What the monitor did from the delivery of a stop until its exit.
struct End {
  bool stop_seen = false;
  // The stop timer's kicks after the stop.
  std::vector<Tracer::Event> kicks;
  // Entries to pselect6, which the pause waits in, after the stop.
  int pauses = 0;
  // The timeouts of the polls entered after the stop, the exit line's
  // wait; -1 for none, -2 for one that could not be read.
  std::vector<long long> poll_timeouts;
  // None when the monitor had not ended after more kicks than the bound
  // allows, where the following stops, leaving the monitor there.
  std::optional<int> exit_status;
  // When the tracer let the monitor go on from the stop's delivery: the
  // timer is armed after it.
  Tracer::Clock::time_point stop_left;
  // When the tracer saw the monitor exit.
  Tracer::Clock::time_point exit_seen;
};

// Follows the monitor, stopped by `tracer`, to its exit, after
// `stop_signal` has been sent to it (it is delivered when it goes on), and
// records in `end` what it did. `at_kick`, if given, runs at each kick's
// stop with the kick's number. Fails only when the tracer loses the
// monitor, or sees nothing of it for `event_bound`, a guard against a hang.
::testing::AssertionResult follow_to_the_end(
    Tracer& tracer, int stop_signal, End& end,
    std::chrono::milliseconds event_bound,
    const std::function<void(int kick)>& at_kick = {});

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_E2E_STOP_FOLLOW_H_
