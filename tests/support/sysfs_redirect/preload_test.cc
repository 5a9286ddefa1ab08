// The tests' preload library, preloaded into programs of this machine
// whatever way the other tests take: it hands over the fake tree at
// /sys/class/net and nothing else, and leaves each call as the caller made
// it, its errno, its signal mask and its descriptors.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/end_bound.h"
#include "support/exec_array.h"
#include "support/fake_tree.h"
#include "support/files.h"
#include "support/poll_until.h"
#include "support/proc_view.h"
#include "support/sysfs_redirect/fake_tree_way.h"
#include "support/temp_dir.h"
#include "support/test_labels.h"
#include "support/wait_status.h"

namespace ifpulse::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr milliseconds EVENT_TIMEOUT(10000);

// A program of this machine started with the preload library and `tree`
// as its /sys/class/net (or without them), in the C locale, its standard
// output and error in files of its own, and its signal mask empty.
class Preloaded {
 public:
  Preloaded(const fs::path& tree, std::vector<std::string> command,
            bool preload = true)
      : command_(std::move(command)) {
    std::vector<std::string> environment =
        preload ? preload_environment(tree) : std::vector<std::string>{};
    environment.emplace_back("LC_ALL=C");
    if (!preload) environment.emplace_back("PATH=/usr/bin:/bin");
    const std::vector<char*> envp = exec_array(environment);
    const std::vector<char*> argv = exec_array(command_);
    const std::string out_path = (files_.path() / "out").string();
    const std::string err_path = (files_.path() / "err").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int in = ::open("/dev/null", O_RDONLY);
      const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT, 0600);
      const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT, 0600);
      sigset_t none;
      sigemptyset(&none);
      if (in < 0 || out_fd < 0 || err_fd < 0 || ::dup2(in, 0) < 0 ||
          ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0 ||
          ::sigprocmask(SIG_SETMASK, &none, nullptr) != 0 ||
          ::close_range(3, ~0U, 0) != 0)
        ::_exit(127);
      // Found in PATH, as a shell finds it.
      ::execvpe(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  Preloaded(const Preloaded&) = delete;
  Preloaded& operator=(const Preloaded&) = delete;
  ~Preloaded() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // The wait status once the program has ended, or none if it is still
  // running after `limit`.
  std::optional<int> wait(milliseconds limit) {
    poll_until(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
          return status_.has_value();
        },
        limit);
    return status_;
  }

  std::string out() const { return file_content(files_.path() / "out"); }
  std::string err() const { return file_content(files_.path() / "err"); }

 private:
  std::vector<std::string> command_;
  TempDir files_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Opens and listings at and under /sys/class/net reach the fake tree: the
// file's content, and the directory's names.
IFPULSE_TEST(PreloadRedirect, OpensAndListingsReachTheFakeTree, "preload") {
  TempDir tree;
  make_interface(tree.path(), "ifpulse-fake0", {1, 2, 3, 4});
  make_interface(tree.path(), "ifpulse-fake1", {5, 6, 7, 8});
  const fs::path counter = tree.path() / "ifpulse-fake1/statistics/rx_bytes";

  Preloaded read(tree.path(),
                 {"cat", "/sys/class/net/ifpulse-fake1/statistics/rx_bytes"});
  EXPECT_TRUE(exited_zero(read.wait(EVENT_TIMEOUT))) << read.err();
  EXPECT_EQ(read.out(), file_content(counter));

  Preloaded list(tree.path(), {"ls", "-1", "/sys/class/net"});
  EXPECT_TRUE(exited_zero(list.wait(EVENT_TIMEOUT))) << list.err();
  EXPECT_EQ(list.out(), "ifpulse-fake0\nifpulse-fake1\n");
}

// A name that only begins like /sys/class/net is not under it, and a path
// elsewhere is left alone: /proc reads as /proc.
IFPULSE_TEST(PreloadRedirect, OtherPathsAreLeftAlone, "preload") {
  TempDir tree;
  make_interface(tree.path(), "ifpulse-fake0", {1, 2, 3, 4});
  // Where a rewrite of the bare prefix would lead.
  const fs::path next_to_tree = tree.path().string() + "s";
  write_file(next_to_tree, "next door\n");
  Preloaded next_door(tree.path(), {"cat", "/sys/class/nets"});
  EXPECT_FALSE(exited_zero(next_door.wait(EVENT_TIMEOUT)));
  EXPECT_NE(next_door.err().find(std::strerror(ENOENT)), std::string::npos)
      << next_door.err();
  fs::remove(next_to_tree);

  Preloaded elsewhere(tree.path(), {"cat", "/proc/self/comm"});
  EXPECT_TRUE(exited_zero(elsewhere.wait(EVENT_TIMEOUT))) << elsewhere.err();
  EXPECT_EQ(elsewhere.out(), "cat\n");
}

// A file made in the fake tree gets the mode that its creator asked for,
// less the umask, as anywhere else.
IFPULSE_TEST(PreloadRedirect, CreateKeepsItsMode, "preload") {
  TempDir tree;
  Preloaded made(tree.path(),
                 {"sh", "-c", "umask 022 && : >/sys/class/net/ifpulse-made"});
  EXPECT_TRUE(exited_zero(made.wait(EVENT_TIMEOUT))) << made.err();
  struct stat status {};
  ASSERT_EQ(::stat((tree.path() / "ifpulse-made").c_str(), &status), 0)
      << std::strerror(errno);
  EXPECT_EQ(status.st_mode & 07777, 0644U);
}

// An open that the fake tree refuses fails as the kernel's own does, with
// its errno: a missing file, and a directory opened for writing.
IFPULSE_TEST(PreloadRedirect, FailuresKeepTheirErrno, "preload") {
  TempDir tree;
  make_interface(tree.path(), "ifpulse-fake0", {1, 2, 3, 4});
  Preloaded missing(tree.path(), {"cat", "/sys/class/net/ifpulse-none"});
  EXPECT_FALSE(exited_zero(missing.wait(EVENT_TIMEOUT)));
  EXPECT_NE(missing.err().find(std::strerror(ENOENT)), std::string::npos)
      << missing.err();

  Preloaded directory(tree.path(),
                      {"sh", "-c", "exec 3>/sys/class/net/ifpulse-fake0"});
  EXPECT_FALSE(exited_zero(directory.wait(EVENT_TIMEOUT)));
  EXPECT_NE(directory.err().find(std::strerror(EISDIR)), std::string::npos)
      << directory.err();
}

// A program that waits in the open of a FIFO of the fake tree waits with
// the signal mask that it was given, none blocked, and SIGTERM ends it
// there: the library blocks nothing around the call.
IFPULSE_TEST(PreloadRedirect, OpenThatWaitsKeepsTheSignalMask, "preload") {
  TempDir tree;
  ASSERT_EQ(::mkfifo((tree.path() / "gate").c_str(), 0600), 0)
      << std::strerror(errno);
  Preloaded held(tree.path(), {"cat", "/sys/class/net/gate"});
  ASSERT_TRUE(poll_until([&] { return blocked_in(held.pid(), SYS_openat); },
                         EVENT_TIMEOUT))
      << "cat did not come to wait in its open of the FIFO";
  EXPECT_EQ(status_field(held.pid(), "SigBlk", 16), 0U);
  ::kill(held.pid(), SIGTERM);
  const std::optional<int> status = held.wait(END_BOUND);
  ASSERT_TRUE(status) << "SIGTERM did not end cat in its open";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM)
      << "wait status " << *status;
}

// The library keeps no descriptor of its own: a program sees the same
// descriptors with it as without it.
IFPULSE_TEST(PreloadRedirect, AddsNoDescriptor, "preload") {
  TempDir tree;
  Preloaded with(tree.path(), {"ls", "-1", "/proc/self/fd"});
  Preloaded without(tree.path(), {"ls", "-1", "/proc/self/fd"}, false);
  EXPECT_TRUE(exited_zero(with.wait(EVENT_TIMEOUT))) << with.err();
  EXPECT_TRUE(exited_zero(without.wait(EVENT_TIMEOUT))) << without.err();
  EXPECT_EQ(with.out(), without.out());
}

// The monitor itself, started with the library on a probe tree, draws that
// tree in its first frame: the check that the preload way passes before it
// is taken, made here on every machine, whichever way the other tests take.
IFPULSE_TEST(PreloadRedirect, MonitorDrawsTheFakeTree, "preload") {
  EXPECT_EQ(preload_unavailable_reason(), "");
}

}  // namespace
}  // namespace ifpulse::testing
