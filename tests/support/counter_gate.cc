#include "support/counter_gate.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "support/end_bound.h"
#include "support/fake_tree.h"
#include "support/fifo.h"
#include "support/poll_until.h"

namespace ifpulse::testing {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

}  // namespace

CounterGate::CounterGate(const std::filesystem::path& root,
                         std::string_view name)
    : fifo_(root / name / "statistics" / "rx_packets") {
  make_interface(root, name, {});
  std::filesystem::remove(fifo_);
  if (::mkfifo(fifo_.c_str(), 0600) != 0)
    throw std::runtime_error("mkfifo " + fifo_.string() + ": " +
                             std::strerror(errno));
  // The watch follows the file itself, whatever path the monitor opens it by.
  closes_.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!closes_.valid() ||
      ::inotify_add_watch(closes_.get(), fifo_.c_str(), IN_CLOSE_NOWRITE) < 0)
    throw std::runtime_error("inotify on " + fifo_.string() + ": " +
                             std::strerror(errno));
}

bool CounterGate::reader_has_gate_open() const {
  struct stat gate {};
  if (::stat(fifo_.c_str(), &gate) != 0) return false;
  const std::filesystem::path fds = "/proc/" + std::to_string(reader_) + "/fd";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
    // Compared by identity: the reader may see the file under another path.
    struct stat opened {};
    if (::stat(entry.path().c_str(), &opened) == 0 &&
        opened.st_dev == gate.st_dev && opened.st_ino == gate.st_ino)
      return true;
  }
  return false;
}

::testing::AssertionResult CounterGate::hold(milliseconds timeout) {
  const auto start = Clock::now();
  writer_ = open_fifo_when_read(fifo_, timeout);
  if (writer_.valid()) {
    if (reader_ <= 0 || poll_until([this] { return reader_has_gate_open(); },
                                   timeout - since(start)))
      return ::testing::AssertionSuccess();
    writer_.reset();
    return ::testing::AssertionFailure()
           << "process " << reader_ << " did not open the gate " << fifo_
           << " within " << timeout.count() << " ms";
  }
  const int error = errno;
  return ::testing::AssertionFailure()
         << "the monitor did not open the gate " << fifo_ << " within "
         << timeout.count()
         << " ms (last open for writing: " << std::strerror(error) << ")";
}

::testing::AssertionResult CounterGate::give() {
  if (!writer_.valid())
    return ::testing::AssertionFailure()
           << "the gate " << fifo_ << " is not held";
  // No newline: the number then ends only with the file, so the reader
  // cannot finish, close and open the gate again before this end is closed
  // and find it still open.
  const bool given = write_to_reader(writer_.get(), "0");
  const int error = errno;
  writer_.reset();
  if (!given)
    return ::testing::AssertionFailure()
           << "cannot give the held monitor the value of " << fifo_ << ": "
           << std::strerror(error);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult CounterGate::release(milliseconds timeout) {
  if (auto given = give(); !given) return given;
  return wait_closed(timeout);
}

::testing::AssertionResult CounterGate::wait_closed(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Each open of the gate is held, so each close reported is the release
    // of one hold.
    alignas(inotify_event) std::array<char, 4096> events;
    const ssize_t got = ::read(closes_.get(), events.data(), events.size());
    const int read_error = errno;
    for (ssize_t at = 0; at < got;) {
      inotify_event event{};
      std::memcpy(&event, events.data() + at, sizeof event);
      if ((event.mask & IN_CLOSE_NOWRITE) != 0)
        return ::testing::AssertionSuccess();
      at += static_cast<ssize_t>(sizeof event + event.len);
    }
    if (got < 0 && read_error != EAGAIN && read_error != EINTR)
      return ::testing::AssertionFailure()
             << "cannot read the watch on " << fifo_ << ": "
             << std::strerror(read_error);
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return ::testing::AssertionFailure()
             << "the monitor did not close the gate " << fifo_ << " within "
             << timeout.count() << " ms of its value";
    pollfd ready{closes_.get(), POLLIN, 0};
    ::poll(&ready, 1, static_cast<int>(left.count()));
  }
}

::testing::AssertionResult CounterGate::pass(milliseconds timeout) {
  ::testing::AssertionResult held = hold(timeout);
  if (!held) return held;
  return release(timeout);
}

bool CounterGate::has_reader() const {
  // A writer's open that does not wait succeeds only when there is a
  // reader, one still waiting in its own open included.
  const unique_fd probe(
      ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  return probe.valid();
}

}  // namespace ifpulse::testing
