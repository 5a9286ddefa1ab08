#include "stats/counter_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <initializer_list>
#include <limits>
#include <numeric>
#include <optional>
#include <utility>

#include "base/posix.h"

namespace ifpulse {

namespace {

// How every file of a tree is opened. O_NOCTTY: a tree mounted in place of
// sysfs may link a counter to a terminal, which must never become the
// program's controlling terminal.
constexpr int READ_FLAGS = O_RDONLY | O_NOCTTY | O_CLOEXEC;

// A counter is read a page at a time, all that a sysfs attribute ever
// holds, so its whole content normally comes in one read.
constexpr std::size_t READ_CHUNK = 4096;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// Composes `parts` into a zero-filled buffer; false when the path would not
// fit or a part holds a NUL, so that no truncated path and no other file is
// ever opened.
bool compose(std::initializer_list<std::string_view> parts,
             std::array<char, PATH_BUFFER_SIZE>& buffer) {
  buffer.fill('\0');
  const bool holds_nul =
      std::any_of(parts.begin(), parts.end(), [](std::string_view part) {
        return part.find('\0') != std::string_view::npos;
      });
  if (holds_nul) return false;
  const std::size_t length = std::accumulate(
      parts.begin(), parts.end(), std::size_t{0},
      [](std::size_t sum, std::string_view part) { return sum + part.size(); });
  if (length >= buffer.size()) return false;
  char* out = buffer.data();
  for (const std::string_view part : parts)
    out = std::copy(part.begin(), part.end(), out);
  return true;
}

// Reads the counter held by the open file `fd` into `destination`; false,
// leaving it alone, when there is none. A sysfs attribute hands over its
// whole content in the first read, so the read that would only report the
// end of the file is left out whenever the number has visibly ended.
bool read_open_counter(const unique_fd& fd, std::uint64_t& destination) {
  std::array<char, READ_CHUNK> chunk;
  CounterScanner scanner;
  for (std::size_t total = 0; total < COUNTER_READ_CAP;) {
    const std::size_t wanted = std::min(chunk.size(), COUNTER_READ_CAP - total);
    const ssize_t got = retry_unless_stopping(
        [&] { return ::read(fd.get(), chunk.data(), wanted); });
    if (got < 0) return false;
    const auto length = static_cast<std::size_t>(got);
    if (length == 0 || scanner.feed(std::string_view(chunk.data(), length)))
      return scanner.finish(destination);
    total += length;
  }
  // The number may go on past the cap, so its value is not known.
  return false;
}

// Opens the counter files of one statistics directory, relative to the
// directory's own descriptor while the process has descriptors to spare.
// When an open fails for want of one, the working directory moves into
// that directory and its descriptor is closed: the working directory holds
// the very directory that was opened, so the files still belong to the
// device it was identified as, even should its name have changed hands
// since, and each file then needs only the one descriptor that the
// directory gave back. The program opens nothing else by a relative path,
// and the working directory is "/" again once the files are read.
class CounterDirectory {
 public:
  explicit CounterDirectory(unique_fd dir) : dir_(std::move(dir)) {}
  CounterDirectory(const CounterDirectory&) = delete;
  CounterDirectory& operator=(const CounterDirectory&) = delete;
  ~CounterDirectory() {
    if (!moved_) return;
    // Should this fail, the working directory stays where no path of the
    // program leads, and the next shortage moves it again.
    [[maybe_unused]] const int failed = ::chdir("/");
  }

  unique_fd open(const char* name) {
    unique_fd fd = open_at(dir_.valid() ? dir_.get() : AT_FDCWD, name);
    if (fd.valid() || !dir_.valid() || (errno != EMFILE && errno != ENFILE))
      return fd;
    if (::fchdir(dir_.get()) != 0) return fd;
    moved_ = true;
    dir_.reset();
    return open_at(AT_FDCWD, name);
  }

 private:
  static unique_fd open_at(int base, const char* name) {
    return unique_fd(retry_unless_stopping(
        [&] { return ::openat(base, name, READ_FLAGS); }));
  }

  unique_fd dir_;
  bool moved_ = false;
};

constexpr std::string_view STATISTICS_DIR = "/statistics";

}  // namespace

bool CounterScanner::feed(std::string_view bytes) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  for (const char c : bytes) {
    if (state_ == State::ENDED || state_ == State::NONE) break;
    if (c < '0' || c > '9') {
      if (state_ == State::SPACE && is_space(c)) continue;
      if (state_ == State::SPACE && c == '+') {
        state_ = State::SIGN;
        continue;
      }
      state_ = state_ == State::DIGITS ? State::ENDED : State::NONE;
      break;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value_ > (MAX - digit) / 10) {
      state_ = State::NONE;
      break;
    }
    value_ = value_ * 10 + digit;
    state_ = State::DIGITS;
  }
  return state_ == State::ENDED || state_ == State::NONE;
}

bool CounterScanner::finish(std::uint64_t& value) const {
  if (state_ != State::DIGITS && state_ != State::ENDED) return false;
  value = value_;
  return true;
}

bool parse_counter(std::string_view text, std::uint64_t& value) {
  CounterScanner scanner;
  scanner.feed(text);
  return scanner.finish(value);
}

CounterSetRead read_counter_set(std::string_view interface_name,
                                CounterSet& set,
                                std::string_view net_class_dir) {
  // The directory is resolved once, its symbolic link included, and the
  // four files are opened relative to it: the same files as four opens by
  // full path, for a fraction of the path walking.
  std::array<char, PATH_BUFFER_SIZE> path;
  CounterSetRead read;
  if (!compose({net_class_dir, interface_name, STATISTICS_DIR}, path))
    return read;
  unique_fd dir(retry_unless_stopping(
      [&] { return ::open(path.data(), READ_FLAGS | O_DIRECTORY); }));
  if (!dir.valid()) return read;
  // The directory is already open, so telling its device costs no lookup.
  // Should fstat ever fail, the device is taken for the one read before.
  struct stat status {};
  if (::fstat(dir.get(), &status) == 0) {
    read.device = DeviceIdentity{static_cast<std::uint64_t>(status.st_dev),
                                 static_cast<std::uint64_t>(status.st_ino)};
  }

  CounterDirectory counters(std::move(dir));
  for (const CounterField& counter : COUNTER_FIELDS) {
    const unique_fd fd = counters.open(counter.file);
    if (fd.valid() && read_open_counter(fd, set.*counter.field))
      read.fields |= counter.bit;
  }
  return read;
}

}  // namespace ifpulse
