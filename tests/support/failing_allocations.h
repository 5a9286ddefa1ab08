// Makes allocations fail on request, so that a test can show what code does
// when memory runs out at each of its allocations in turn.
//
// The test binary's global operator new is replaced by one that allocates
// with malloc, as the library's own does, until a FailingAllocations armed
// on the calling thread says that this allocation must fail; it then throws
// std::bad_alloc with errno at ENOMEM, as the library's does when memory
// runs out. Other threads and unarmed stretches of a test are never
// affected. The array and nothrow forms reach it through the library's own
// definitions, which call it. opendir, whose stream buffer is an
// allocation of its own, is replaced too and counts as one: it fails with
// ENOMEM, as it does when memory runs out.

#ifndef IFPULSE_TESTS_SUPPORT_FAILING_ALLOCATIONS_H_
#define IFPULSE_TESTS_SUPPORT_FAILING_ALLOCATIONS_H_

#include <cstddef>

namespace ifpulse::testing {

// While it lives, the allocations that this thread makes through operator
// new fail from the `first`-th on, counting from 0: only that one, or, when
// `persist` is set, every one after it too, as when memory has run out for
// good. One may be armed at a time on a thread.
class FailingAllocations {
 public:
  FailingAllocations(std::size_t first, bool persist);
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
  ~FailingAllocations();

  // How many allocations failed on this thread since the latest one was
  // armed.
  static std::size_t failed();
};

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_FAILING_ALLOCATIONS_H_
