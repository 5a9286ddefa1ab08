/*
 * Measures elapsed time on the steady clock, cut down to whole milliseconds.
 */
#include "support/end_bound.h"

namespace ifpulse::testing {

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
}

}  // namespace ifpulse::testing
