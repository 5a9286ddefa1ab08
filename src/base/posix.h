// Small owners for the descriptors and directories the monitor opens, and
// the one place where interrupted system calls are retried.
//
// Every owner is move-only and closes what it holds exactly once. Closing
// is never retried on EINTR: on Linux the descriptor is gone either way.

#ifndef IFPULSE_BASE_POSIX_H_
#define IFPULSE_BASE_POSIX_H_

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <utility>

namespace ifpulse {

// Runs `call` until it fails with something other than EINTR.
template <typename Call>
auto retry_on_eintr(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using unique_dir = std::unique_ptr<DIR, DirCloser>;

// Writes all of `data` to `fd`, resuming after interruptions and short
// writes. Stops silently at the first real error: the monitor has nowhere
// to report it and simply goes on.
void write_all(int fd, std::string_view data);

}  // namespace ifpulse

#endif  // IFPULSE_BASE_POSIX_H_
