#include "base/posix.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace ifpulse {
namespace {

// A call that fails with EINTR its first `interruptions` runs, then
// returns 7; counts its runs.
struct Interrupted {
  int interruptions;
  int runs = 0;

  int operator()() {
    if (runs++ < interruptions) {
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

// The stop request is for the life of the process, so it is made in a
// child of its own; exits with status 0 when every step behaves.
void retry_through_a_stop() {
  Interrupted before_stop{2};
  check(retry(before_stop) == 7 && before_stop.runs == 3,
        "before a stop an interrupted call runs again");

  // A call that the request interrupts, as the handler's signal does.
  int runs = 0;
  bool first_request = false;
  errno = 0;
  const int cut_short = retry_unless_stopping([&] {
    ++runs;
    first_request = request_stop();
    errno = EINTR;
    return -1;
  });
  check(cut_short == -1 && errno == EINTR && runs == 1,
        "the interruption that brings a stop gives the call up");
  check(stop_requested(), "a stop is requested");
  check(first_request, "the first stop request counts");
  check(!request_stop(), "only the first stop request counts");

  Interrupted later{0};
  errno = 0;
  check(retry(later) == -1 && errno == EINTR && later.runs == 0,
        "after a stop a call fails without running, interrupted or not");

  int ends[2];
  check(::pipe(ends) == 0, "pipe");
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  guard_writes_against_stops(stop_signals);
  errno = 0;
  check(
      write_all(ends[1], "frame") == 0 && errno == EINTR,
      "after a stop a guarded write writes nothing, though the pipe has room");
  std::exit(0);
}

// An interrupted call is resumed until a stop has been requested; the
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
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    guard_writes_against_stops(stop_signals);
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

// Whole milliseconds of CLOCK_MONOTONIC, which the steady clock reads (its
// epoch is the clock's zero), the fraction dropped.
long long clock_ms() {
  static_assert(std::chrono::steady_clock::is_steady);
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The monotonic clock of the deadlines never runs backwards and keeps pace
// with CLOCK_MONOTONIC: each reading lies between readings of that clock
// taken just before and just after it, sampled over every millisecond of a
// second and across the turn of a second.
TEST(MonotonicMs, NeverRunsBackwardsAndKeepsPaceWithTheMonotonicClock) {
  const long long start = clock_ms();
  const long long first_second = start / 1000;
  long long previous = monotonic_ms();
  long long samples = 0;
  // Past the next turn of a second, and a whole second at least.
  while (clock_ms() / 1000 <= first_second || clock_ms() - start < 1000) {
    const long long before = clock_ms();
    const long long now = monotonic_ms();
    const long long after = clock_ms();
    ++samples;
    ASSERT_LE(before, now) << "sample " << samples;
    ASSERT_LE(now, after) << "sample " << samples;
    ASSERT_GE(now, previous) << "sample " << samples;
    previous = now;
  }
}

// Runs `body` in a child of its own, for a change of state that lasts as
// long as the process; true when the child exits with status 0 within ten
// seconds, a bound only for a body that never returns, which is then
// killed.
::testing::AssertionResult in_child(void (*body)()) {
  const pid_t child = ::fork();
  if (child < 0) return ::testing::AssertionFailure() << "fork";
  if (child == 0) {
    body();
    std::_Exit(0);
  }
  int status = 0;
  const bool ended = testing::poll_until(
      [&] { return ::waitpid(child, &status, WNOHANG) == child; },
      std::chrono::seconds(10));
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return ::testing::AssertionFailure() << "it did not return in 10 s";
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "wait status " << status;
}

// The descriptor that the child of the next test writes to: its body, a
// plain function, reaches it no other way.
int target = -1;

// Guarded writes to a descriptor that select can name, 0 included, and to
// one that it cannot, FD_SETSIZE (one past the last that an fd_set holds),
// reach their pipe whole; a guarded write to a descriptor that is not open
// fails with EBADF. None of them waits for ever.
TEST(GuardedWrites, AnyDescriptorWritesOrFailsAtOnce) {
  const struct {
    const char* what;
    int fd;
  } cases[] = {
      {"descriptor 0", 0},
      {"descriptor 1", 1},
      {"FD_SETSIZE", FD_SETSIZE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fd >= FD_SETSIZE) {
      rlimit files{};
      ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
      IFPULSE_REQUIRE_NO_REASON(
          files.rlim_max > static_cast<rlim_t>(c.fd)
              ? ""
              : "the hard limit on descriptors is at most FD_SETSIZE");
    }
    target = c.fd;
    EXPECT_TRUE(in_child([] {
      rlimit files{};
      ::getrlimit(RLIMIT_NOFILE, &files);
      files.rlim_cur = files.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &files);
      int ends[2];
      check(::pipe(ends) == 0, "pipe");
      check(::dup2(ends[1], target) == target, "dup2");
      sigset_t stop_signals;
      sigemptyset(&stop_signals);
      sigaddset(&stop_signals, SIGTERM);
      guard_writes_against_stops(stop_signals);
      check(write_all(target, "frame") == 5, "the write goes whole");
      char got[6] = {};
      check(::read(ends[0], got, 5) == 5 && std::string(got) == "frame",
            "the pipe holds it");
    }));
  }
  EXPECT_TRUE(in_child([] {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    guard_writes_against_stops(stop_signals);
    const int closed = ::open("/dev/null", O_WRONLY);
    check(closed >= 0 && ::close(closed) == 0, "a descriptor closed");
    errno = 0;
    check(write_all(closed, "frame") == 0 && errno == EBADF,
          "a write to a closed descriptor fails with EBADF");
  })) << "a closed descriptor";
}

}  // namespace
}  // namespace ifpulse
