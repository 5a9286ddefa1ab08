/*
 * Steps the traced monitor from event to event, passes over what comes before the stop's delivery,
 * then records pauses, polls and kicks in the caller's End. Success means only that the following
 * ended, at the exit or at one kick too many, so callers must check the fields.
 */
#include "support/e2e/stop_follow.h"

#include <signal.h>
#include <sys/syscall.h>
#include <time.h>

#include "support/proc_view.h"

namespace ifpulse::testing {

namespace {

// A poll's timeout in milliseconds, as the call was entered.
std::optional<long long> poll_timeout_ms(const Tracer& tracer,
                                         const Tracer::Event& entry) {
  if (POLL_CALL == SYS_ppoll) {
    timespec wait{};
    if (entry.args[2] == 0) return -1;
    if (!tracer.read_memory(entry.args[2], &wait, sizeof wait))
      return std::nullopt;
    // Rounds down: 1 s and 500000000 ns give 1500, while 999999 ns alone give 0.
    return wait.tv_sec * 1000LL + wait.tv_nsec / 1000000;
  }
  // Plain poll takes an int, so the cast turns a register value of 0xffffffff back into -1.
  return static_cast<int>(entry.args[2]);
}

}  // namespace

int kick_signal() { return SIGRTMIN; }

::testing::AssertionResult follow_to_the_end(
    Tracer& tracer, int stop_signal, End& end,
    std::chrono::milliseconds event_bound,
    const std::function<void(int kick)>& at_kick) {
  bool leaving_stop = false;
  for (;;) {
    Tracer::Event event;
    const auto got = tracer.next(event, event_bound);
    if (!got) {
      ::testing::AssertionResult failure = got;
      return failure << (end.stop_seen ? ", after the stop" : "");
    }
    // The time of resuming from the stop comes with the event after it, so it is stored one round
    // later.
    if (leaving_stop) {
      end.stop_left = event.resumed;
      leaving_stop = false;
    }
    // An exit before the stop succeeds too, with stop_seen still false.
    if (event.stop == Tracer::Stop::EXIT) {
      end.exit_status = event.exit_status;
      end.exit_seen = event.seen;
      return ::testing::AssertionSuccess();
    }
    if (!end.stop_seen) {
      end.stop_seen = delivers(event, stop_signal);
      leaving_stop = end.stop_seen;
      continue;
    }
    if (enters(event, SYS_pselect6)) ++end.pauses;
    if (enters(event, POLL_CALL))
      end.poll_timeouts.push_back(poll_timeout_ms(tracer, event).value_or(-2));
    if (delivers(event, kick_signal())) {
      end.kicks.push_back(event);
      if (at_kick) at_kick(static_cast<int>(end.kicks.size()));
      // One kick past the bound is all the test needs to see.
      if (static_cast<int>(end.kicks.size()) > KICKS_WITHIN_BOUND)
        return ::testing::AssertionSuccess();
    }
  }
}

}  // namespace ifpulse::testing
