/*
 * Marks descriptors from 3 up close-on-exec rather than closing them, so they stay usable until
 * the exec.
 */
#include "support/e2e/one_free_descriptor.h"

#include <linux/close_range.h>
#include <sys/resource.h>
#include <unistd.h>

namespace ifpulse::testing {

void leave_one_free_descriptor() {
  const rlimit four{4, 4};
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0 ||
      ::setrlimit(RLIMIT_NOFILE, &four) != 0)
    ::_exit(127);
}

}  // namespace ifpulse::testing
