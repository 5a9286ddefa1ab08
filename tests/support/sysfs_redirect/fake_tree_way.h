// How a test hands the real monitor a fake /sys/class/net, decided once
// per process. The first way, wherever the kernel allows it, binds the
// fake tree over /sys/class/net in a private mount namespace (see
// namespaces.h): it proves the binary with real mounts. Where the kernel
// refuses that (a normal user in a chroot(2), as a package builder's
// unshare and schroot modes build, where every namespace is refused), the
// tree is handed over by the tests' preload library (library/preload.cc),
// which rewrites the paths under /sys/class/net that the monitor opens and
// nothing else. That way is never taken where a preload cannot reach the
// binary: a static binary, or one that runs under a user-mode emulator,
// which ignores the host's preload. Where it is taken, it is taken only
// once a monitor started that way on a probe tree has drawn the probe
// tree's names in its first frame, so that no test can pass on the host's
// own interfaces.
//
// What the tests assert is the same either way; what only a namespace
// gives (a PID namespace, a file system of a test's own) is asked for
// apart, and each such reason names the kernel's refusal.

#ifndef IFPULSE_TESTS_SUPPORT_SYSFS_REDIRECT_FAKE_TREE_WAY_H_
#define IFPULSE_TESTS_SUPPORT_SYSFS_REDIRECT_FAKE_TREE_WAY_H_

#include <filesystem>
#include <string>
#include <vector>

#include "support/skip.h"

namespace ifpulse::testing {

enum class FakeTreeWay {
  // No way works here: FakeTreePlan::refusal says why.
  NONE,
  // Bound over /sys/class/net in a private mount namespace.
  MOUNT,
  // Rewritten by the preload library.
  PRELOAD,
};

struct FakeTreePlan {
  FakeTreeWay way = FakeTreeWay::NONE;
  // The mount way makes its namespaces inside a user namespace of its own.
  bool own_user_namespace = false;
  // Why the mount way cannot be taken here; empty when it is taken.
  std::string mount_refusal;
  // Why no way works here; empty when one does.
  std::string refusal;
};

// The way of this process, decided at its first call.
const FakeTreePlan& fake_tree_plan();

// Why no fake tree can be handed to the monitor here, or empty.
std::string fake_tree_unavailable_reason();

// Skips the current test, or fails it under CI=true, unless the monitor
// can be given a fake tree here. Use at the top of a test body.
#define IFPULSE_REQUIRE_FAKE_TREE() \
  IFPULSE_REQUIRE_NO_REASON(::ifpulse::testing::fake_tree_unavailable_reason())

// Why the preload way cannot be taken with the monitor's binary here, or
// empty: the binary runs under an emulator, is static, or, started with the
// library on a probe tree, did not draw that tree in its first frame.
// Asked whichever way the plan takes.
std::string preload_unavailable_reason();

// Why a test cannot mount a file system of its own where the monitor sees
// it (in the monitor's mount namespace), or empty: only the mount way
// gives the monitor a mount namespace.
std::string own_mounts_unavailable_reason();

// Why a monitor over a fake tree cannot be the first process of a PID
// namespace here (StartOptions::first_in_pid_namespace), or empty.
std::string pid_namespace_unavailable_reason();

// The environment of an exec on the preload way: this process's own, with
// the preload library first in LD_PRELOAD and `fake_root` as the tree that
// it redirects /sys/class/net to, as "NAME=value" entries.
std::vector<std::string> preload_environment(
    const std::filesystem::path& fake_root);

// The command line that runs `command` (its words follow) with `fake_root`
// as its /sys/class/net, the way the plan says: under util-linux's unshare
// and mount (fake_root_command) or under env with the preload's variables.
// REQUIRES: fake_tree_plan().way is not NONE.
std::vector<std::string> fake_tree_command(
    const std::filesystem::path& fake_root,
    const std::vector<std::string>& command);

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_SYSFS_REDIRECT_FAKE_TREE_WAY_H_
