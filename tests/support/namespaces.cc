#include "support/namespaces.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/posix.h"
#include "support/test_util.h"

namespace ifpulse::testing {

namespace {

namespace fs = std::filesystem;

// The first line of a file of /proc/sys, or none when there is no such
// file.
std::optional<std::string> setting(const char* path) {
  std::ifstream in(path);
  std::string value;
  // An empty file also gives none. None compares unequal to "0" and "1", so a kernel without the
  // setting adds no reason in refusal_reason.
  if (!std::getline(in, value)) return std::nullopt;
  return value;
}

// The mount points that /proc/self/mountinfo lists.
std::vector<std::string> mount_points() {
  std::vector<std::string> found;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string point;
    // Each word overwrites the last, leaving the fifth, the mount point. The kernel writes a space
    // inside a path as \040, so splitting at blanks cannot cut one. A line with fewer words fails
    // the stream and is left out.
    for (int field = 0; field < 5 && words >> point; ++field) {
    }
    if (words) found.push_back(point);
  }
  return found;
}

bool is_mount_point(const std::vector<std::string>& all,
                    std::string_view path) {
  return std::ranges::find(all, path) != all.end();
}

// Tries a user namespace of its own first, even for root, and falls back to plain root privileges
// only when that is refused.
NamespacePlan decide_plan() {
  const auto try_way = [](bool own_user_namespace) {
    return failure_in_child([own_user_namespace](int error_fd) {
      if (const char* step =
              make_own_namespaces(CLONE_NEWNS, own_user_namespace))
        child_fail(error_fd, step);
    });
  };
  NamespacePlan plan;
  const std::string in_user_namespace = try_way(true);
  if (in_user_namespace.empty()) {
    plan.own_user_namespace = true;
    return plan;
  }
  // Without a user namespace, a new mount namespace takes privileges that a normal user lacks, so
  // there is no second way to try.
  if (::geteuid() != 0) {
    plan.refusal =
        "cannot make a user namespace of its own with a mount namespace "
        "inside: " +
        refusal_reason(in_user_namespace);
    return plan;
  }
  // When this succeeds, no refusal is recorded, although the first way failed.
  const std::string as_root = try_way(false);
  if (!as_root.empty())
    plan.refusal = "cannot make a private mount namespace as root: " +
                   refusal_reason(as_root) +
                   "; nor inside a user namespace of its own: " +
                   refusal_reason(in_user_namespace);
  return plan;
}

}  // namespace

const NamespacePlan& namespace_plan() {
  // Decided at the first call and then kept, so the children run once and a later change of the
  // kernel's settings goes unnoticed.
  static const NamespacePlan plan = decide_plan();
  return plan;
}

// Every descriptor is opened before the first namespace is entered, because the /proc paths are to
// be looked up from where the caller stands now. The order after that is user namespace first, for
// the privileges that entering the others takes.
const char* enter_namespaces_of(pid_t holder, bool with_mounts) {
  std::array<char, 64> path{};
  const auto open_of = [&](const char* what, int flags) {
    std::snprintf(path.data(), path.size(), "/proc/%d/%s",
                  static_cast<int>(holder), what);
    return unique_fd(::open(path.data(), flags | O_CLOEXEC));
  };
  const unique_fd user = open_of("ns/user", O_RDONLY);
  const unique_fd own_user(::open("/proc/self/ns/user", O_RDONLY | O_CLOEXEC));
  const unique_fd net = open_of("ns/net", O_RDONLY);
  const unique_fd mnt = with_mounts ? open_of("ns/mnt", O_RDONLY) : unique_fd();
  // The holder's root directory, which entering its mount namespace would
  // replace by that namespace's own root, outside any chroot.
  const unique_fd root =
      with_mounts ? open_of("root", O_RDONLY | O_DIRECTORY) : unique_fd();
  if (!user.valid() || !own_user.valid() || !net.valid() ||
      (with_mounts && (!mnt.valid() || !root.valid())))
    return "open the held namespaces";
  // Two such files denote the same namespace exactly when device and inode both agree. They do
  // when the holder was made without a user namespace of its own, and then that step is left out.
  struct stat held {};
  struct stat own {};
  if (::fstat(user.get(), &held) != 0 || ::fstat(own_user.get(), &own) != 0)
    return "tell the held user namespace";
  // A process cannot enter the user namespace that it is in.
  if ((held.st_dev != own.st_dev || held.st_ino != own.st_ino) &&
      ::setns(user.get(), CLONE_NEWUSER) != 0)
    return "enter the held user namespace";
  if (::setns(net.get(), CLONE_NEWNET) != 0)
    return "enter the held network namespace";
  if (with_mounts) {
    if (::setns(mnt.get(), CLONE_NEWNS) != 0)
      return "enter the held mount namespace";
    // The descriptor still leads to the holder's root after the switch, when path names resolve
    // elsewhere. Hence fchdir and chroot("."), and then chdir("/") to start from the new root.
    if (::fchdir(root.get()) != 0 || ::chroot(".") != 0 || ::chdir("/") != 0)
      return "keep the held root directory";
  }
  return nullptr;
}

// Runs `steps` in a forked child and returns what it wrote to `error_fd`, or an empty string when
// it wrote nothing and exited with zero.
std::string failure_in_child(const std::function<void(int error_fd)>& steps) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    return std::string("pipe: ") + std::strerror(errno);
  unique_fd reading(report[0]);
  unique_fd writing(report[1]);
  const pid_t child = ::fork();
  if (child < 0) return std::string("fork: ") + std::strerror(errno);
  if (child == 0) {
    // A return from `steps` means success. _exit skips exit handlers and does not flush stdio
    // buffers copied from the parent, which would print their text twice.
    steps(writing.get());
    ::_exit(0);
  }
  // While the parent held a writing end, the loop below would never see the end of the pipe.
  writing.reset();
  std::string said;
  std::array<char, 256> buffer{};
  // The pipe is drained before the wait: a child with more to say than the pipe holds would
  // otherwise block in its write while the parent waited for it.
  for (ssize_t n; (n = retry_on_eintr([&] {
                     return ::read(reading.get(), buffer.data(), buffer.size());
                   })) > 0;)
    said.append(buffer.data(), static_cast<std::size_t>(n));
  int status = 0;
  retry_on_eintr([&] { return ::waitpid(child, &status, 0); });
  if (!said.empty()) return said;
  // Catches a child that died silently, by a signal for instance, which an empty report alone
  // would pass off as success.
  if (!exited_zero(status))
    return "the child ended with wait status " + std::to_string(status);
  return {};
}

std::string refusal_reason(std::string_view report) {
  constexpr std::string_view MARK = ": errno ";
  const std::size_t at = report.rfind(MARK);
  const std::string_view step =
      at == std::string_view::npos ? report : report.substr(0, at);
  int error = 0;
  if (at != std::string_view::npos) {
    const std::string_view digits = report.substr(at + MARK.size());
    std::from_chars(digits.data(), digits.data() + digits.size(), error);
  }
  std::vector<std::string> why;
  if (setting("/proc/sys/user/max_user_namespaces") == "0")
    why.emplace_back("user.max_user_namespaces is 0");
  if (setting("/proc/sys/kernel/unprivileged_userns_clone") == "0")
    why.emplace_back("kernel.unprivileged_userns_clone is 0");
  if (setting("/proc/sys/kernel/apparmor_restrict_unprivileged_userns") == "1")
    why.emplace_back(
        "kernel.apparmor_restrict_unprivileged_userns is 1, so AppArmor "
        "leaves a user namespace that a program without a profile makes no "
        "capabilities");
  if (status_field(::getpid(), "Seccomp") == 2)
    why.emplace_back(
        "a seccomp filter is in force here (Seccomp: 2 in /proc/self/status), "
        "which may refuse the call");
  const std::vector<std::string> all = mount_points();
  // The kernel refuses a user namespace to a process in a chroot(2), and
  // without one a normal user gets no namespace at all. Where the root is
  // a mount point the chroot cannot be told from inside, but nothing else
  // refuses with EPERM once the settings and filters above are ruled out.
  if (error == EPERM && step.find("CLONE_NEWUSER") != std::string_view::npos &&
      (!is_mount_point(all, "/") || why.empty()))
    why.emplace_back(
        std::string(!is_mount_point(all, "/")
                        ? "this process is in a chroot(2) (its / is not a "
                          "mount point)"
                        : "nothing else refuses so, so this process is most "
                          "likely in a chroot(2)") +
        ", where the kernel makes no user namespace, and so a normal user "
        "no namespace of any kind: only a root entered with pivot_root in a "
        "mount namespace of its own allows them, and pivot_root needs "
        "CAP_SYS_ADMIN, which a package build does not have; the tests that "
        "need a namespace for their own sake skip there, and the others run");
  if (error == EINVAL && step.find("unshare") != std::string_view::npos) {
    const auto threads = status_field(::getpid(), "Threads");
    if (threads && *threads > 1)
      why.emplace_back("this process has " + std::to_string(*threads) +
                       " threads (as under a user-mode emulator), and only a "
                       "single-threaded process can make a user namespace");
    if (!fs::exists("/proc/self/ns/user"))
      why.emplace_back("the kernel has no user namespaces (CONFIG_USER_NS)");
  }
  if (step.find("/sys") != std::string_view::npos) {
    struct statvfs sys {};
    if (!is_mount_point(all, "/sys"))
      why.emplace_back(
          "/sys is not a mount point here: mount sysfs on it (in a chroot, "
          "mount -t sysfs sysfs on the chroot's /sys before entering it)");
    else if (::statvfs("/sys", &sys) == 0 && (sys.f_flag & ST_RDONLY) != 0)
      why.emplace_back("/sys is read-only here, as in a container");
    if (error == EPERM && step.find("sysfs") != std::string_view::npos) {
      std::string covered;
      for (const std::string& point : all)
        if (point.starts_with("/sys/"))
          covered += (covered.empty() ? "" : ", ") + point;
      if (!covered.empty())
        why.push_back(
            "/sys is masked here, by mounts on " + covered +
            ", and the kernel lets a user namespace mount sysfs only where "
            "the whole of it is visible");
    }
  }
  std::string reason = explain_child_failure(report);
  if (why.empty()) return reason + "; nothing here explains it";
  for (const std::string& line : why) reason += "; " + line;
  return reason;
}

// Only builds the argument list; nothing is mounted until the caller runs it. The final exec lets
// the command take over the shell's process, so its pid and exit status are the command's own.
std::vector<std::string> fake_root_command(
    const fs::path& fake_root, const std::vector<std::string>& command) {
  // The steps of make_own_namespaces and of a start over a fake tree.
  static constexpr const char* SCRIPT =
      "root=$1 && shift && mount --make-rprivate /sys && "
      "awk '$5 == \"/sys\" || index($5, \"/sys/\") == 1 {"
      " for (i = 7; $i != \"-\"; i++) if ($i ~ /^shared:/) {"
      " print \"still shared: \" $5 > \"/dev/stderr\"; bad = 1 } }"
      " END { exit bad }' /proc/self/mountinfo && "
      "mount --bind \"$root\" /sys/class/net && exec \"$@\"";
  std::vector<std::string> line = {"unshare"};
  if (namespace_plan().own_user_namespace)
    line.insert(line.end(), {"--user", "--map-root-user"});
  // unshare would by default make every mount private, so "unchanged" leaves that to the script,
  // for /sys alone. The second "sh" becomes $0 and the fake root $1; after the shift, "$@" is the
  // command. Passed as an argument, the path needs no quoting.
  line.insert(line.end(), {"--mount", "--propagation", "unchanged", "sh", "-c",
                           SCRIPT, "sh", fake_root.string()});
  line.insert(line.end(), command.begin(), command.end());
  return line;
}

}  // namespace ifpulse::testing
