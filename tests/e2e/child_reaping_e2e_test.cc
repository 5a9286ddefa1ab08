// The real binary, on a fake /sys/class/net, with a child that it did not
// start itself but inherited, as a program executed by a shell's `exec` can:
// when the child ends, its SIGCHLD's line comes and the child is reaped,
// whichever process group it is in.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e/canned_trees.h"
#include "support/e2e/first_frame.h"
#include "support/e2e/monitor_process.h"
#include "support/proc_view.h"
#include "support/sysfs_redirect/fake_tree_way.h"
#include "support/test_labels.h"
#include "support/wait_status.h"

namespace ifpulse::testing {
namespace {

using std::chrono::milliseconds;

// For any one event of the monitor: generous, for a loaded machine or a
// sanitizer build.
constexpr milliseconds EVENT_TIMEOUT(10000);

// The line of each SIGCHLD, as the man page gives it.
constexpr std::string_view CHILD_LINE = "SIGCHLD received !\n";

// Leaves the monitor a child that waits until it is killed, and that dies
// with the monitor should the test not kill it; in a process group of its
// own when `own_group`.
void leave_a_child(bool own_group) {
  const pid_t child = ::fork();
  if (child < 0) ::_exit(127);
  if (child > 0) return;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Holds none of the descriptors through which the test follows the
  // monitor's start and output.
  ::close_range(STDOUT_FILENO, ~0U, 0);
  if (own_group) ::setpgid(0, 0);
  for (;;) ::pause();
}

void leave_a_child_in_the_group() { leave_a_child(false); }
void leave_a_child_in_its_own_group() { leave_a_child(true); }

// The children of `pid`, from /proc/PID/task/PID/children.
std::vector<pid_t> children_of(pid_t pid) {
  const std::string task = std::to_string(pid);
  std::istringstream children(proc_file(pid, "task/" + task + "/children"));
  std::vector<pid_t> found;
  for (pid_t child = 0; children >> child;) found.push_back(child);
  return found;
}

// The monitor's inherited child is killed while it pauses: by the time the
// line of its SIGCHLD comes, the child is gone, reaped, not a zombie, in
// the monitor's process group or in one of its own.
IFPULSE_TEST(ChildReaping, EndedChildOfAnyProcessGroupIsReaped,
             "mountns,proc_view") {
  IFPULSE_REQUIRE_FAKE_TREE();
  const struct {
    const char* what;
    void (*before_exec)();
  } cases[] = {
      {"a child in the monitor's process group", leave_a_child_in_the_group},
      {"a child in a process group of its own", leave_a_child_in_its_own_group},
  };
  QuietTree quiet;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Started started = quiet.start(c.before_exec);
    ASSERT_TRUE(started.monitor);
    ASSERT_EQ(started.first_frame, quiet.frame);
    std::optional<MonitorProcess>& monitor = started.monitor;
    ASSERT_TRUE(monitor->wait_for_pause(EVENT_TIMEOUT));
    const std::vector<pid_t> children = children_of(monitor->pid());
    ASSERT_EQ(children.size(), 1U);
    const pid_t child = children[0];
    ASSERT_EQ(::kill(child, SIGKILL), 0) << std::strerror(errno);
    EXPECT_EQ(monitor->read_exact(CHILD_LINE.size(), EVENT_TIMEOUT),
              CHILD_LINE);
    EXPECT_EQ(process_state(child), 0)
        << "the child is still there, in state " << process_state(child);
    monitor->send_signal(SIGTERM);
    EXPECT_TRUE(exited_zero(monitor->wait_exit(EVENT_TIMEOUT)));
  }
}

}  // namespace
}  // namespace ifpulse::testing
