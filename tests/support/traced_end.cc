/*
 * Steps a stopped process through the tracer up to its exit, appending its system call entries and
 * signals to a TracedEnd, from which calls_to counts afterwards.
 */
#include "support/traced_end.h"

#include <algorithm>

namespace ifpulse::testing {

long long TracedEnd::calls_to(long number) const {
  return std::count_if(
      entries.begin(), entries.end(),
      [number](const Tracer::Event& entry) { return entry.syscall == number; });
}

::testing::AssertionResult follow_until_exit(Tracer& tracer, TracedEnd& end,
                                             std::chrono::milliseconds limit) {
  const auto deadline = Tracer::Clock::now() + limit;
  for (;;) {
    Tracer::Event event;
    if (auto got = tracer.next(event, limit); !got) return got;
    switch (event.stop) {
      case Tracer::Stop::SYSCALL_ENTRY:
        end.entries.push_back(event);
        break;
      case Tracer::Stop::SIGNAL:
        end.deliveries.push_back(event);
        break;
      case Tracer::Stop::EXIT:
        end.exit_status = event.exit_status;
        return ::testing::AssertionSuccess();
      case Tracer::Stop::SYSCALL_EXIT:
        break;
    }
    // `next` gets the full `limit` afresh each time, so it bounds only a silence; this check ends
    // the wait for a process that stays busy. With 1000 ms, an event at 900 passes and the
    // following one may take until about 1900. An exit seen late has already returned success.
    if (event.seen > deadline)
      return ::testing::AssertionFailure()
             << "the process has not ended " << limit.count()
             << " ms on, after " << end.entries.size() << " system calls and "
             << end.deliveries.size() << " signals";
  }
}

}  // namespace ifpulse::testing
