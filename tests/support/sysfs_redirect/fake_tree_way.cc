#include "support/sysfs_redirect/fake_tree_way.h"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <type_traits>

#include <gtest/gtest.h>

#include "base/posix.h"
#include "support/e2e/monitor_command.h"
#include "support/e2e/require_namespaces.h"
#include "support/exec_array.h"
#include "support/exec_child.h"
#include "support/fake_tree.h"
#include "support/namespaces.h"
#include "support/retry.h"
#include "support/table_model.h"
#include "support/temp_dir.h"

namespace ifpulse::testing {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view TREE_VARIABLE = "IFPULSE_FAKE_SYS_CLASS_NET";
constexpr std::string_view PRELOAD_VARIABLE = "LD_PRELOAD";
constexpr std::string_view ASAN_VARIABLE = "ASAN_OPTIONS";

// True when the ELF file at `path` names a program interpreter, the
// dynamic linker, which is what reads LD_PRELOAD; false for a static
// binary or one that cannot be read as an ELF file of this machine's word
// size.
bool dynamically_linked(const std::string& path) {
  const unique_fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return false;
  using Header = std::conditional_t<sizeof(void*) == 8, Elf64_Ehdr, Elf32_Ehdr>;
  using Segment =
      std::conditional_t<sizeof(void*) == 8, Elf64_Phdr, Elf32_Phdr>;
  Header header{};
  if (::pread(file.get(), &header, sizeof header, 0) !=
          static_cast<ssize_t>(sizeof header) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] !=
          (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) ||
      header.e_phentsize != sizeof(Segment))
    return false;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Segment segment{};
    const auto at = static_cast<off_t>(header.e_phoff + i * sizeof segment);
    if (::pread(file.get(), &segment, sizeof segment, at) !=
        static_cast<ssize_t>(sizeof segment))
      return false;
    if (segment.p_type == PT_INTERP) return true;
  }
  return false;
}

// The variables that hand `fake_root` to the preload library, as
// "NAME=value": the library first in LD_PRELOAD, before any that this
// process was given. A binary built with AddressSanitizer checks that its
// runtime comes first among the libraries it starts with; the preload,
// built without the sanitizers, comes before it, so that check is left
// out there (any other program ignores the variable).
std::vector<std::string> preload_variables(const fs::path& fake_root) {
  // The variable `name` with `value` put before what this process was
  // given, if anything, joined by `separator`.
  const auto before_given = [](std::string_view name, std::string value,
                               char separator) {
    const char* given = std::getenv(std::string(name).c_str());
    if (given != nullptr && *given != '\0') {
      value += separator;
      value += given;
    }
    return std::string(name) + "=" + value;
  };
  return {before_given(PRELOAD_VARIABLE, IFPULSE_SYSFS_REDIRECT, ':'),
          before_given(ASAN_VARIABLE, "verify_asan_link_order=0", ':'),
          std::string(TREE_VARIABLE) + "=" + fake_root.string()};
}

// Starts `binary` on the preload way over a tree of one interface whose
// name no machine has, and checks its first frame: empty when it shows
// that tree, else what it showed instead.
std::string preload_probe(const std::string& binary) {
  const TempDir tree;
  constexpr std::string_view NAME = "ifpulse-probe";
  make_interface(tree.path(), NAME, {1, 2, 3, 4});
  const std::string expected = frame_of(shown_row(NAME));

  // Composed before the fork: the child of a threaded test must not
  // allocate.
  std::vector<std::string> environment = preload_environment(tree.path());
  const std::vector<char*> envp = exec_array(environment);
  std::vector<std::string> command = {binary};
  const std::vector<char*> argv = exec_array(command);
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0)
    return std::string("pipe: ") + std::strerror(errno);
  unique_fd reading(output[0]);
  unique_fd writing(output[1]);
  const pid_t child = ::fork();
  if (child < 0) return std::string("fork: ") + std::strerror(errno);
  if (child == 0) {
    const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0 || ::dup2(devnull, STDIN_FILENO) < 0 ||
        ::dup2(writing.get(), STDOUT_FILENO) < 0)
      ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  writing.reset();
  // Far longer than a first refresh of one interface takes on a loaded
  // machine.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  std::string got;
  while (got.size() < expected.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd ready{reading.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) break;
    std::array<char, 4096> buffer{};
    const ssize_t n = retry_on_eintr([&] {
      return ::read(reading.get(), buffer.data(),
                    std::min(buffer.size(), expected.size() - got.size()));
    });
    if (n <= 0) break;
    got.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::kill(child, SIGKILL);
  retry_on_eintr([&] { return ::waitpid(child, nullptr, 0); });
  if (got == expected) return {};
  return "a monitor started with the preload library did not draw the probe "
         "tree in its first frame, but " +
         ::testing::PrintToString(got);
}

}  // namespace

std::string preload_unavailable_reason() {
  const std::string binary = monitor_binary();
  if (const std::vector<std::string> command = monitor_command(binary);
      command.size() > 1)
    return "the binary runs under the emulator " + command.front() +
           " (IFPULSE_TEST_EMULATOR), which ignores the host's preload";
  if (::access(IFPULSE_SYSFS_REDIRECT, R_OK) != 0)
    return std::string("the preload library ") + IFPULSE_SYSFS_REDIRECT +
           " cannot be read: " + std::strerror(errno);
  if (!dynamically_linked(binary))
    return binary +
           " is not a dynamically linked program of this machine, so no "
           "preload reaches it";
  return preload_probe(binary);
}

namespace {

FakeTreePlan decide_plan() {
  const NamespacePlan& namespaces = namespace_plan();
  FakeTreePlan plan;
  plan.own_user_namespace = namespaces.own_user_namespace;
  plan.mount_refusal = namespaces_unavailable_reason();
  if (plan.mount_refusal.empty()) {
    plan.way = FakeTreeWay::MOUNT;
    return plan;
  }
  const std::string preload = preload_unavailable_reason();
  if (preload.empty()) {
    plan.way = FakeTreeWay::PRELOAD;
    return plan;
  }
  plan.refusal = plan.mount_refusal +
                 "; nor can the tests' preload library hand a fake tree to "
                 "the monitor: " +
                 preload;
  return plan;
}

}  // namespace

const FakeTreePlan& fake_tree_plan() {
  static const FakeTreePlan plan = decide_plan();
  return plan;
}

std::string fake_tree_unavailable_reason() { return fake_tree_plan().refusal; }

std::string own_mounts_unavailable_reason() {
  const FakeTreePlan& plan = fake_tree_plan();
  if (plan.way == FakeTreeWay::MOUNT) return {};
  return "needs a mount namespace of its own for the monitor, to mount a "
         "file system there: " +
         plan.mount_refusal;
}

std::string pid_namespace_unavailable_reason() {
  const FakeTreePlan& plan = fake_tree_plan();
  if (plan.way == FakeTreeWay::NONE) return plan.refusal;
  const bool own_user_namespace = plan.own_user_namespace;
  const bool mounts = plan.way == FakeTreeWay::MOUNT;
  // The steps of a start over a fake tree that asks for a PID namespace.
  const std::string failure =
      failure_in_child([mounts, own_user_namespace](int error_fd) {
        if (mounts) {
          if (const char* step =
                  make_own_namespaces(CLONE_NEWNS, own_user_namespace))
            child_fail(error_fd, step);
        }
        if (::unshare(CLONE_NEWPID) != 0) child_fail(error_fd, "unshare PID");
      });
  if (failure.empty()) return {};
  const std::string said =
      "cannot make the monitor the first process of a PID namespace here: ";
  // Without a user namespace of its own, a normal user has no capability
  // to make one: what refused that explains this too.
  if (!mounts && ::geteuid() != 0)
    return said + explain_child_failure(failure) +
           ", since no user namespace can be made for it: " +
           plan.mount_refusal;
  return said + refusal_reason(failure);
}

std::vector<std::string> preload_environment(const fs::path& fake_root) {
  std::vector<std::string> environment;
  const auto named = [](std::string_view entry, std::string_view name) {
    return entry.starts_with(name) && entry.size() > name.size() &&
           entry[name.size()] == '=';
  };
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (!named(text, PRELOAD_VARIABLE) && !named(text, ASAN_VARIABLE) &&
        !named(text, TREE_VARIABLE))
      environment.emplace_back(text);
  }
  const std::vector<std::string> variables = preload_variables(fake_root);
  environment.insert(environment.end(), variables.begin(), variables.end());
  return environment;
}

std::vector<std::string> fake_tree_command(
    const fs::path& fake_root, const std::vector<std::string>& command) {
  if (fake_tree_plan().way != FakeTreeWay::PRELOAD)
    return fake_root_command(fake_root, command);
  std::vector<std::string> line = preload_variables(fake_root);
  line.insert(line.begin(), "env");
  line.insert(line.end(), command.begin(), command.end());
  return line;
}

}  // namespace ifpulse::testing
