#include "base/stop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/posix.h"
#include "support/poll_until.h"
#include "support/skip.h"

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
  bool first_request = false;
  errno = 0;
  const int cut_short = retry_unless_stopping([&] {
    ++runs;
    note_delivery();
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
      guard_writes();
      check(write_all(target, "frame") == 5, "the write goes whole");
      char got[6] = {};
      check(::read(ends[0], got, 5) == 5 && std::string(got) == "frame",
            "the pipe holds it");
    }));
  }
  EXPECT_TRUE(in_child([] {
    guard_writes();
    const int closed = ::open("/dev/null", O_WRONLY);
    check(closed >= 0 && ::close(closed) == 0, "a descriptor closed");
    errno = 0;
    check(write_all(closed, "frame") == 0 && errno == EBADF,
          "a write to a closed descriptor fails with EBADF");
  })) << "a closed descriptor";
}

}  // namespace
}  // namespace ifpulse
