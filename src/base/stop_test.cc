#include "base/stop.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/posix.h"

namespace ifpulse {
namespace {

// A call that fails with EINTR its first `interruptions` runs, then
// returns 7; counts its runs. Each interruption comes with a delivery of
// one of the program's signals, as its handler notes it, when `delivered`;
// without, it is an EINTR that no signal caused.
struct Interrupted {
  int interruptions;
  bool delivered = true;
  int runs = 0;

  int operator()() {
    if (runs++ < interruptions) {
      if (delivered) note_delivery();
      errno = EINTR;
      return -1;
    }
    return 7;
  }
};

// The retry takes its call by value; the runs are counted in `call`.
int retry(Interrupted& call) {
  return retry_unless_stopping([&] { return call(); });
}

// Exits with status 1, saying which check failed, when `held` is false.
void check(bool held, const char* what) {
  if (held) return;
  std::fprintf(stderr, "failed: %s\n", what);
  std::exit(1);
}

// Guards the writes against SIGTERM as prepare_stop does where the stop
// timer cannot be made: with no room for a queued signal.
void guard_writes() {
  const rlimit none{0, 0};
  check(::setrlimit(RLIMIT_SIGPENDING, &none) == 0, "setrlimit");
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  check(
      prepare_stop(stop_signals, SIGRTMIN, 200) == StopReach::GUARDED_WRITES &&
          writes_guarded(),
      "without room for a queued signal the writes are guarded");
}

// The stop request is for the life of the process, so it is made in a
// child of its own; exits with status 0 when every step behaves.
void retry_through_a_stop() {
  Interrupted before_stop{2};
  check(retry(before_stop) == 7 && before_stop.runs == 3,
        "before a stop an interrupted call runs again");
  Interrupted by_nothing{2, false};
  errno = 0;
  check(retry(by_nothing) == -1 && errno == EINTR && by_nothing.runs == 1,
        "an EINTR that no signal of the program caused is a failure");

  // A call that the request interrupts, as the handler's signal does.
  int runs = 0;
  errno = 0;
  const int cut_short = retry_unless_stopping([&] {
    ++runs;
    note_delivery();
    request_stop();
    errno = EINTR;
    return -1;
  });
  check(cut_short == -1 && errno == EINTR && runs == 1,
        "the interruption that brings a stop gives the call up");
  check(stop_requested(), "a stop is requested");
  check(!request_stop(), "only the first stop request counts");

  Interrupted later{0};
  errno = 0;
  check(retry(later) == -1 && errno == EINTR && later.runs == 0,
        "after a stop a call fails without running, interrupted or not");

  int ends[2];
  check(::pipe(ends) == 0, "pipe");
  guard_writes();
  errno = 0;
  check(
      write_all(ends[1], "frame") == 0 && errno == EINTR,
      "after a stop a guarded write writes nothing, though the pipe has room");
  std::exit(0);
}

// An interrupted call is resumed until a stop has been requested, when one
// of the program's signals interrupted it, and fails at once otherwise; the
// interruption that brings the stop gives the call up, and from then on
// every call fails with EINTR at once, a guarded write included.
TEST(RetryUnlessStopping, GivesUpForGoodOnceAStopIsRequested) {
  EXPECT_EXIT(retry_through_a_stop(), ::testing::ExitedWithCode(0), "");
}

// Writes guarded against stops, before any stop: data of many times
// PIPE_BUF, written in pieces, reaches a reader whole and in order, and a
// reader that has gone makes the write fail with EPIPE, which the caller
// then sees.
TEST(GuardedWrites, ArriveWholeAndReportTheirError) {
  const auto guarded_writes = [] {
    guard_writes();
    int ends[2];
    check(::pipe(ends) == 0, "pipe");
    std::string data;
    for (int i = 0; data.size() < 40000; ++i) data += std::to_string(i) + ",";
    check(write_all(ends[1], data) == data.size(), "all of it is written");
    std::string got(data.size(), '\0');
    std::size_t have = 0;
    while (have < got.size()) {
      const ssize_t n = ::read(ends[0], got.data() + have, got.size() - have);
      check(n > 0, "read");
      have += static_cast<std::size_t>(n);
    }
    check(got == data, "it arrives whole and in order");
    ::signal(SIGPIPE, SIG_IGN);
    ::close(ends[0]);
    errno = 0;
    check(write_all(ends[1], data) == 0 && errno == EPIPE,
          "a reader that has gone fails the write with EPIPE");
    std::exit(0);
  };
  EXPECT_EXIT(guarded_writes(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ifpulse
