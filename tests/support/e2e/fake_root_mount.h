// The step of a forked child that puts a test's fake tree where the
// monitor looks: a private mount namespace, inside a user namespace of its
// own where the plan says so (see namespaces.h), and the tree bind-mounted
// over /sys/class/net.

#ifndef IFPULSE_TESTS_SUPPORT_E2E_FAKE_ROOT_MOUNT_H_
#define IFPULSE_TESTS_SUPPORT_E2E_FAKE_ROOT_MOUNT_H_

#include <string>

namespace ifpulse::testing {

// What a child that mounts a fake tree is handed.
struct FakeRootEntry {
  std::string root;
  bool own_user_namespace = false;
};

// Mounts `context`, a FakeRootEntry, over /sys/class/net in namespaces of
// the calling child's own. On failure ends the child through child_fail,
// with the step that failed written to `error_fd`. Allocates nothing, so
// it may run in the child of a threaded test.
void mount_fake_root(const void* context, int error_fd);

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_E2E_FAKE_ROOT_MOUNT_H_
