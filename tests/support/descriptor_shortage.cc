/*
 * Lowers the soft limit on open files to just above the highest descriptor in use and opens
 * /dev/null until the table is full, then closes as many as the caller wants spare.
 */
#include "support/descriptor_shortage.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

namespace ifpulse::testing {

DescriptorShortage::DescriptorShortage(int spare) {
  ::getrlimit(RLIMIT_NOFILE, &saved_);
  rlimit lowered = saved_;
  lowered.rlim_cur = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/self/fd")) {
    const rlim_t fd = std::stoul(entry.path().filename().string());
    // The margin keeps the fill loop short: with 5 as the highest descriptor listed, the limit
    // becomes 69 and only the numbers below it are left to take.
    lowered.rlim_cur = std::max(lowered.rlim_cur, fd + 64);
  }
  if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
    failure_ = std::string("setrlimit: ") + std::strerror(errno);
    return;
  }
  int error = 0;
  while (error == 0) {
    unique_fd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (fd.valid())
      taken_.push_back(std::move(fd));
    else
      error = errno;
  }
  if (error != EMFILE)
    failure_ = std::string("the table stopped filling at ") +
               std::strerror(error) + ", not at the limit";
  for (int i = 0; i < spare && !taken_.empty(); ++i) taken_.pop_back();
}

DescriptorShortage::~DescriptorShortage() {
  taken_.clear();
  ::setrlimit(RLIMIT_NOFILE, &saved_);
}

}  // namespace ifpulse::testing
