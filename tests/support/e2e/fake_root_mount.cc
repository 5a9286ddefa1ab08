/*
 * Enters the namespaces before it mounts, since the mount must land in the child's own mount
 * namespace and not in the one it shares with the test.
 */
#include "support/e2e/fake_root_mount.h"

#include <sched.h>
#include <sys/mount.h>

#include "support/exec_child.h"
#include "support/namespaces.h"

namespace ifpulse::testing {

void mount_fake_root(const void* context, int error_fd) {
  const auto& entry = *static_cast<const FakeRootEntry*>(context);
  // Null means success.
  if (const char* step =
          make_own_namespaces(CLONE_NEWNS, entry.own_user_namespace))
    child_fail(error_fd, step);
  if (::mount(entry.root.c_str(), "/sys/class/net", nullptr, MS_BIND,
              nullptr) != 0)
    child_fail(error_fd, "bind mount over /sys/class/net");
}

}  // namespace ifpulse::testing
