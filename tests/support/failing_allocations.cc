#include "support/failing_allocations.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>

namespace ifpulse::testing {

namespace {

struct Plan {
  bool armed = false;
  bool persist = false;
  std::size_t first = 0;
  std::size_t attempted = 0;
  std::size_t failed = 0;
};

thread_local Plan plan;

// Counts the allocation about to be made; true when it must fail.
bool must_fail() {
  if (!plan.armed) return false;
  const std::size_t index = plan.attempted++;
  const bool fails =
      index == plan.first || (plan.persist && index > plan.first);
  if (fails) ++plan.failed;
  return fails;
}

}  // namespace

FailingAllocations::FailingAllocations(std::size_t first, bool persist) {
  plan = Plan{true, persist, first, 0, 0};
}

FailingAllocations::~FailingAllocations() { plan.armed = false; }

std::size_t FailingAllocations::failed() { return plan.failed; }

}  // namespace ifpulse::testing

// What the library's operator new does, but for the failures asked for.
void* operator new(std::size_t size) {
  if (ifpulse::testing::must_fail()) {
    // As the library's does, through malloc, which leaves errno at ENOMEM:
    // code that looks at errno afterwards sees what it would see then.
    errno = ENOMEM;
    throw std::bad_alloc();
  }
  for (;;) {
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory != nullptr) return memory;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void operator delete(void* memory) noexcept { std::free(memory); }

void operator delete(void* memory, std::size_t /*size*/) noexcept {
  std::free(memory);
}

// The buffer of a directory stream is an allocation too, made with malloc:
// it fails in its turn as operator new does, with ENOMEM, as opendir fails
// when memory has run out. Every other opendir opens the directory as the
// C library's does and hands it to fdopendir, which is not replaced: the
// library's own opendir cannot be reached from a statically linked test
// binary, where dlsym finds nothing.
extern "C" DIR* opendir(const char* name) {
  if (ifpulse::testing::must_fail()) {
    errno = ENOMEM;
    return nullptr;
  }
  const int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* const dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    errno = error;
  }
  return dir;
}
