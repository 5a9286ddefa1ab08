// Two fake trees that many tests start the monitor on, each with the frame
// that the monitor draws of it: a quiet one, whose every frame is the same,
// and a large one, whose frame is more than a pipe holds.

#ifndef IFPULSE_TESTS_SUPPORT_E2E_CANNED_TREES_H_
#define IFPULSE_TESTS_SUPPORT_E2E_CANNED_TREES_H_

#include <string>

#include "support/e2e/first_frame.h"
#include "support/temp_dir.h"

namespace ifpulse::testing {

// eth0 and lo, whose counters never change.
struct QuietTree {
  QuietTree();

  // start_reading_first_frame on the tree, reading a frame's worth.
  Started start(void (*before_exec)() = nullptr) const;

  TempDir tree;
  std::string rows;
  std::string frame;
};

// Enough interfaces, if000 to if899, that one frame is larger than a pipe
// holds, so that the monitor waits in its write from the first refresh on.
struct LargeTree {
  LargeTree();

  TempDir tree;
  std::string frame;
};

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_E2E_CANNED_TREES_H_
