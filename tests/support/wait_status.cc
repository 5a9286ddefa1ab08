/*
 * Decodes a wait status with the sys/wait.h macros, testing for none before any dereference.
 */
#include "support/wait_status.h"

#include <string.h>
#include <sys/wait.h>

namespace ifpulse::testing {

bool exited_zero(std::optional<int> status) {
  // WIFEXITED has to come first: a status of 9, killed by SIGKILL, also gives WEXITSTATUS 0.
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

std::string describe_status(std::optional<int> status) {
  if (!status) return "still running";
  if (WIFEXITED(*status))
    return "exit status " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status))
    return std::string("killed by ") + strsignal(WTERMSIG(*status));
  return "wait status " + std::to_string(*status);
}

}  // namespace ifpulse::testing
