// How a test gets namespaces of its own, whoever runs it. A normal user
// first makes a user namespace that maps exactly its own uid and gid to 0
// (setgroups denied, no other ids), then the mount namespace, and the
// network namespace where one is asked for, inside it: what it mounts there
// are copies that never reach the host, and every file made inside still
// belongs to the caller. Root does the same wherever the kernel lets it.
// Where it does not, for a reason that no setting changes (a chroot(2),
// where the kernel refuses a user namespace to every process, or a process
// with threads, as under a user-mode emulator), root makes the namespaces
// without one.
//
// Either way only the mounts that a test mounts on or under, /sys and those
// below it, are made private, and then checked in /proc/self/mountinfo not
// to be shared any more: the mount that holds a chroot's root directory need
// not be a mount point of the chroot, cannot be made private from inside
// it, and whatever is mounted on it reaches the host and stays.
//
// The way is decided once per process, by trying it in a child. Where no
// way works, the reason names the step that failed and its errno, then
// whatever here explains it: a setting, a seccomp filter, a chroot, threads,
// or a read-only or masked /sys.

#ifndef IFPULSE_TESTS_SUPPORT_NAMESPACES_H_
#define IFPULSE_TESTS_SUPPORT_NAMESPACES_H_

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/own_namespaces.h"

namespace ifpulse::testing {

struct NamespacePlan {
  // The namespaces are made inside a user namespace of their own.
  bool own_user_namespace = false;
  // Why no namespaces can be made here; empty when they can.
  std::string refusal;
};

// The way this process makes namespaces, decided at its first call.
const NamespacePlan& namespace_plan();

// Enters the namespaces of `holder`: its user namespace where that is not
// the caller's own, its network namespace, and its mount namespace too when
// `with_mounts`, keeping the root directory that `holder` has (a chroot's,
// say) instead of the one that entering a mount namespace gives. Everything
// is opened before anything is entered, so that the paths resolve in the
// view that the caller started in. Returns the step that failed (errno
// set), or null. Allocates nothing, as make_own_namespaces. Only a
// single-threaded process can enter a user namespace.
const char* enter_namespaces_of(pid_t holder, bool with_mounts);

// Forks a child that runs `steps`, which end it through child_fail (see
// test_util.h) when one fails, and waits for it. Returns what it reported,
// or a line on how it ended when that was not with status 0; empty when
// every step went through.
std::string failure_in_child(const std::function<void(int error_fd)>& steps);

// A child's report of a failed step ("step: errno N", as child_fail writes
// it) with the meaning of the number and what here explains the failure.
std::string refusal_reason(std::string_view report);

// The command line that runs `command` (its words follow) with `fake_root`
// bound over /sys/class/net in namespaces of its own made as
// make_own_namespaces makes them, through util-linux's unshare and mount.
std::vector<std::string> fake_root_command(
    const std::filesystem::path& fake_root,
    const std::vector<std::string>& command);

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_NAMESPACES_H_
