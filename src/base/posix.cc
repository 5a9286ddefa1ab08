#include "base/posix.h"

#include <unistd.h>

namespace ifpulse {

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written =
        retry_on_eintr([&] { return ::write(fd, data.data(), data.size()); });
    if (written <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace ifpulse
