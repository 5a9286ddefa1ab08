/*
 * Tries a real mount on an empty temporary directory once the namespace plan holds no refusal, and
 * turns a failure into a reason.
 */
#include "support/e2e/require_namespaces.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "support/e2e/fake_root_mount.h"
#include "support/namespaces.h"

namespace ifpulse::testing {

std::string namespaces_unavailable_reason() {
  const NamespacePlan& plan = namespace_plan();
  if (!plan.refusal.empty()) return plan.refusal;
  std::error_code error;
  // mkdtemp writes the chosen name over the X's in place, so this string must be mutable.
  std::string made =
      (std::filesystem::temp_directory_path(error) / "ifpulse-check-XXXXXX")
          .string();
  if (error || ::mkdtemp(made.data()) == nullptr)
    return "cannot make a directory to mount over /sys/class/net: " +
           std::string(std::strerror(errno));
  const FakeRootEntry entry{made, plan.own_user_namespace};
  // The child enters the namespaces, so this process keeps its own view of /sys/class/net.
  const std::string failure = failure_in_child(
      [&entry](int error_fd) { mount_fake_root(&entry, error_fd); });
  ::rmdir(made.c_str());
  if (!failure.empty())
    return "cannot mount a fake tree over /sys/class/net in a private mount "
           "namespace here: " +
           refusal_reason(failure);
  return {};
}

}  // namespace ifpulse::testing
