// The real binary, on a fake /sys/class/net, under a seccomp filter that
// refuses some of its calls, as a sandbox may: a wait that is refused
// still waits, through another; a call that fails with EINTR or EAGAIN
// for no signal of the program's own is not tried again at once, for
// ever; and the last words are still written where poll is refused. The
// monitor is traced, so that what it does is read from its own calls and
// their times, which load can only stretch.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "monitor/signals.h"
#include "support/e2e/canned_trees.h"
#include "support/e2e/monitor_command.h"
#include "support/e2e/monitor_process.h"
#include "support/end_bound.h"
#include "support/files.h"
#include "support/poll_until.h"
#include "support/proc_view.h"
#include "support/promised_numbers.h"
#include "support/seccomp_refusal.h"
#include "support/skip.h"
#include "support/sysfs_redirect/fake_tree_way.h"
#include "support/table_frames.h"
#include "support/temp_dir.h"
#include "support/test_labels.h"
#include "support/tracer.h"
#include "support/wait_status.h"

namespace ifpulse::testing {
namespace {

using std::chrono::milliseconds;
using Clock = Tracer::Clock;
using Which = Refusal::Which;

constexpr milliseconds EVENT_TIMEOUT(10000);
// More calls than two refreshes of the quiet tree make, retries included,
// many times over: a monitor that makes more spins.
constexpr int MAX_EVENTS = 20000;

// The entries of the call that the pause and the guarded write wait in,
// and of the pause's fallback: on a 32-bit target glibc tries the entry with
// 64-bit times first, and falls back on the other where it is refused.
const std::vector<long> PSELECT_CALLS = {
    SYS_pselect6,
#ifdef SYS_pselect6_time64
    SYS_pselect6_time64,
#endif
};
const std::vector<long> SIGTIMEDWAIT_CALLS = {
    SYS_rt_sigtimedwait,
#ifdef SYS_rt_sigtimedwait_time64
    SYS_rt_sigtimedwait_time64,
#endif
};

// Each of `calls` refused with `error`.
std::vector<Refusal> refuse(const std::vector<long>& calls, int error) {
  std::vector<Refusal> refusals(calls.size());
  std::transform(calls.begin(), calls.end(), refusals.begin(),
                 [error](long call) {
                   return Refusal{call, error};
                 });
  return refusals;
}

std::vector<Refusal> refuse_pselect(int error) {
  return refuse(PSELECT_CALLS, error);
}

std::vector<Refusal> joined(std::vector<Refusal> a,
                            const std::vector<Refusal>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What the before_exec hook does beyond the refusals; a plain function has
// no other way to reach it.
bool no_timer_for_child = false;
std::string output_file_for_child;

// Leaves no room for the stop timer's queued signal where asked, puts the
// output on a file where asked, and installs the refusals.
void refused() {
  if (no_timer_for_child) {
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_SIGPENDING, &none) != 0) ::_exit(127);
  }
  if (!output_file_for_child.empty()) {
    const int fd = ::open(output_file_for_child.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(127);
  }
  refuse_calls_before_exec();
}

// As `refused`, and makes the test the monitor's tracer from its exec on.
void refused_and_traced() {
  refused();
  trace_from_exec();
}

// One try to write to the output, as the tracer saw its entry: the
// monitor entered the call after `resumed` and before `seen`.
struct WriteTry {
  Clock::time_point resumed;
  Clock::time_point seen;
};

bool opens_counter_file(const Tracer::Event& event) {
  // Counter files are opened relative to their directory, never to the
  // working directory as the program's loader opens its libraries.
  return enters(event, SYS_openat) &&
         static_cast<std::int32_t>(event.args[0]) != AT_FDCWD;
}

// Follows the traced monitor through its first refresh and into its second,
// up to the second's first try to write: the tries to write to the output
// of each, a refresh beginning with the first counter file it opens.
::testing::AssertionResult follow_two_refreshes(
    Tracer& tracer, std::vector<std::vector<WriteTry>>& refreshes) {
  refreshes.assign(1, {});
  for (int events = 0; events < MAX_EVENTS; ++events) {
    Tracer::Event event;
    const auto got = tracer.next(event, EVENT_TIMEOUT);
    if (!got) return got;
    if (event.stop == Tracer::Stop::EXIT)
      return ::testing::AssertionFailure() << "the monitor ended";
    if (opens_counter_file(event) && !refreshes.back().empty())
      refreshes.emplace_back();
    if (enters(event, SYS_write) && event.args[0] == STDOUT_FILENO) {
      refreshes.back().push_back({event.resumed, event.seen});
      if (refreshes.size() == 2) return ::testing::AssertionSuccess();
    }
  }
  return ::testing::AssertionFailure()
         << MAX_EVENTS << " calls and no second refresh has tried to write; "
         << "tries in the first: " << refreshes.front().size();
}

long long ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<milliseconds>(to - from).count();
}

// Under each filter the monitor still pauses a second between refreshes,
// tries each frame's write as often as its output allows and no more, and
// SIGTERM still ends it with status 0: a refused pselect (ENOSYS, EPERM, or
// an EINTR that no signal caused), with or without the stop timer, and
// with sigtimedwait refused too; writes that fail with EINTR, tried once a
// refresh; writes that fail with EAGAIN although poll says the output is
// writable, tried again no sooner than every 10 ms and given up once a
// second has passed; counter files whose opens fail with EINTR, which
// show no change.
IFPULSE_TEST(RefusedCalls, NoWaitSpinsAndNoFailureIsRetriedForEver,
             "mountns,proc_view,seccomp") {
  IFPULSE_REQUIRE_FAKE_TREE();
  IFPULSE_REQUIRE_NO_REASON(tracing_forbidden_reason());
  IFPULSE_REQUIRE_NO_REASON(seccomp_unavailable_reason());
  enum class Output { FRAMES, NOTHING };
  const Refusal write_fails_with_eintr{SYS_write, EINTR, Which::FIRST_IS,
                                       STDOUT_FILENO};
  const Refusal write_fails_with_eagain{SYS_write, EAGAIN, Which::FIRST_IS,
                                        STDOUT_FILENO};
  const Refusal open_fails_with_eintr{SYS_openat, EINTR, Which::FIRST_IS_NOT,
                                      AT_FDCWD};
  const struct {
    const char* what;
    std::vector<Refusal> refusals;
    bool no_timer;
    std::size_t min_tries;
    std::size_t max_tries;
    Output output;
  } cases[] = {
      {"pselect refused with ENOSYS", refuse_pselect(ENOSYS), false, 1, 1,
       Output::FRAMES},
      {"pselect refused with EPERM", refuse_pselect(EPERM), false, 1, 1,
       Output::FRAMES},
      {"pselect failing with EINTR", refuse_pselect(EINTR), false, 1, 1,
       Output::FRAMES},
      {"pselect refused, no room for the stop timer", refuse_pselect(ENOSYS),
       true, 1, 1, Output::FRAMES},
      {"pselect and sigtimedwait refused",
       joined(refuse_pselect(ENOSYS), refuse(SIGTIMEDWAIT_CALLS, ENOSYS)),
       false, 1, 1, Output::FRAMES},
      {"writes failing with EINTR",
       {write_fails_with_eintr},
       false,
       1,
       1,
       Output::NOTHING},
      {"writes failing with EAGAIN",
       {write_fails_with_eagain},
       false,
       3,
       PROMISED_REFUSED_WRITE_GIVE_UP / PROMISED_REFUSED_WRITE_RETRY + 2,
       Output::NOTHING},
      {"counter opens failing with EINTR",
       {open_fails_with_eintr},
       false,
       1,
       1,
       Output::FRAMES},
  };
  QuietTree quiet;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_refusals_for_exec(c.refusals);
    no_timer_for_child = c.no_timer;
    output_file_for_child.clear();
    auto monitor = MonitorProcess::start(quiet.tree.path(), monitor_binary(),
                                         refused_and_traced);
    ASSERT_TRUE(monitor);
    auto tracer = Tracer::adopt(monitor->pid(), EVENT_TIMEOUT);
    ASSERT_TRUE(tracer);
    std::vector<std::vector<WriteTry>> refreshes;
    ASSERT_TRUE(follow_two_refreshes(*tracer, refreshes));
    const std::vector<WriteTry>& first = refreshes.front();
    EXPECT_GE(first.size(), c.min_tries);
    EXPECT_LE(first.size(), c.max_tries);
    // The first try follows no wait: the second, after poll said writable,
    // is the first that the output refuses against its word.
    for (std::size_t i = 2; i < first.size(); ++i) {
      EXPECT_GE(ms_between(first[i - 1].resumed, first[i].seen),
                PROMISED_REFUSED_WRITE_RETRY.count() - 1)
          << "try " << i + 1 << " of the frame's write";
    }
    // A whole second between the two refreshes' writes, in whole
    // milliseconds of the monitor's clock.
    EXPECT_GE(ms_between(first.back().resumed, refreshes[1].front().seen),
              PROMISED_REFRESH_INTERVAL.count() - 1)
        << "between the last try of the first refresh and the second's";
    tracer.reset();
    monitor->send_signal(SIGTERM);
    EXPECT_TRUE(exited_zero(monitor->wait_exit(END_BOUND)));
    const std::string output = monitor->read_to_eof(EVENT_TIMEOUT);
    if (c.output == Output::NOTHING) {
      EXPECT_EQ(output, "");
      continue;
    }
    const Transcript t = read_transcript(output, quiet.frame);
    EXPECT_TRUE(t.whole) << output;
    EXPECT_GE(t.frames.size(), 2U);
    EXPECT_TRUE(t.ends_with_exit_line);
    EXPECT_EQ(t.exit_lines, 1);
  }
}

// Where poll is refused the last words are still written and the status
// is 0: with the stop timer, whose kicks cut a write that would wait, also
// where pselect is refused too, on a pipe; without the timer, through
// pselect; and without either, on a regular file, which never holds up a
// write.
IFPULSE_TEST(RefusedCalls, ExitLineWherePollIsRefused, "mountns,seccomp") {
  IFPULSE_REQUIRE_FAKE_TREE();
  IFPULSE_REQUIRE_NO_REASON(seccomp_unavailable_reason());
  const std::vector<Refusal> poll_and_pselect =
      joined(refuse({POLL_CALL}, ENOSYS), refuse_pselect(ENOSYS));
  const struct {
    const char* what;
    std::vector<Refusal> refusals;
    bool no_timer;
    bool to_file;
  } cases[] = {
      {"poll refused, a file", refuse({POLL_CALL}, ENOSYS), false, true},
      {"poll and pselect refused, a pipe", poll_and_pselect, false, false},
      {"poll refused, no room for the stop timer, a pipe",
       refuse({POLL_CALL}, ENOSYS), true, false},
      {"poll and pselect refused, no room for the stop timer, a file",
       poll_and_pselect, true, true},
  };
  QuietTree quiet;
  TempDir files;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_refusals_for_exec(c.refusals);
    no_timer_for_child = c.no_timer;
    const std::string file = (files.path() / "output").string();
    output_file_for_child = c.to_file ? file : "";
    auto monitor =
        MonitorProcess::start(quiet.tree.path(), monitor_binary(), refused);
    ASSERT_TRUE(monitor);
    std::string output;
    if (c.to_file) {
      ASSERT_TRUE(poll_until(
          [&] { return file_content(file).size() >= quiet.frame.size(); },
          EVENT_TIMEOUT))
          << "no frame in the output file";
    } else {
      output = monitor->read_exact(quiet.frame.size(), EVENT_TIMEOUT);
    }
    monitor->send_signal(SIGTERM);
    EXPECT_TRUE(exited_zero(monitor->wait_exit(END_BOUND)));
    if (c.to_file)
      output = file_content(file);
    else
      output += monitor->read_to_eof(EVENT_TIMEOUT);
    const Transcript t = read_transcript(output, quiet.frame);
    EXPECT_TRUE(t.whole) << output;
    EXPECT_GE(t.frames.size(), 1U);
    EXPECT_TRUE(t.ends_with_exit_line) << output;
  }
}

}  // namespace
}  // namespace ifpulse::testing
