/*
 * Opens a FIFO by trying again until a reader is there, and writes with SIGPIPE blocked, so that a
 * lost reader shows as EPIPE.
 */
#include "support/fifo.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "support/poll_until.h"

namespace ifpulse::testing {

unique_fd open_fifo_when_read(const std::filesystem::path& fifo,
                              std::chrono::milliseconds timeout) {
  unique_fd writer;
  poll_until(
      [&] {
        writer.reset(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        // ENXIO means no reader yet; another error, such as a path that does not exist, ends the
        // polling at once, with an invalid owner.
        return writer.valid() || errno != ENXIO;
      },
      timeout);
  return writer;
}

bool write_to_reader(int fd, std::string_view data) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  const ssize_t written = ::write(fd, data.data(), data.size());
  if (written < 0 && errno == EPIPE) {
    // The signal that the failed write raised is taken, not left pending.
    const timespec now{0, 0};
    ::sigtimedwait(&pipe_signal, nullptr, &now);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // A short write is false as well, not only a failed one.
  return written == static_cast<ssize_t>(data.size());
}

}  // namespace ifpulse::testing
