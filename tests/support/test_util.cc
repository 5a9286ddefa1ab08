/*
 * Makes the counter files that a monitor reads, and follows or steers the processes that read
 * them. make_interface and set_counters write plain files; CounterGate puts a FIFO in place of
 * one, so that its reader blocks until the test lets it go: hold takes the writing end, and
 * release, valid only after a hold, gives the value, closes that end and waits for the reader to
 * close its own. What processes are doing is read from /proc, with poll_until as a shared wait
 * loop. Failures in a forked child travel as text from child_fail to explain_child_failure.
 */
#include "support/test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace ifpulse::testing {

TempDir::TempDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "ifpulse-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void make_interface(const std::filesystem::path& root, std::string_view name,
                    const CounterSet& set) {
  std::filesystem::create_directories(root / name / "statistics");
  set_counters(root, name, set);
}

void set_counters(const std::filesystem::path& root, std::string_view name,
                  const CounterSet& set) {
  const std::filesystem::path stats = root / name / "statistics";
  write_file(stats / "tx_bytes", std::to_string(set.tx_bytes) + "\n");
  write_file(stats / "rx_bytes", std::to_string(set.rx_bytes) + "\n");
  write_file(stats / "tx_packets", std::to_string(set.tx_packets) + "\n");
  write_file(stats / "rx_packets", std::to_string(set.rx_packets) + "\n");
}

std::string file_content(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream content;
  // A file that cannot be opened gives an empty string rather than an error, so the /proc readers
  // below can answer for a process that is gone without throwing.
  content << in.rdbuf();
  return content.str();
}

std::string proc_file(pid_t pid, std::string_view file) {
  return file_content("/proc/" + std::to_string(pid) + "/" + std::string(file));
}

bool blocked_in(pid_t pid, long number) {
  // The space ends the number, so call 1 does not match a line that starts with 17. A running
  // process shows a word instead of a number and never matches.
  return proc_file(pid, "syscall").starts_with(std::to_string(number) + " ");
}

std::vector<std::string> stat_fields(pid_t pid) {
  const std::string stat = proc_file(pid, "stat");
  // The fields follow the command name, which may itself hold ')'.
  const std::size_t end_of_name = stat.rfind(')');
  std::vector<std::string> fields;
  if (end_of_name == std::string::npos) return fields;
  // The first field kept is the state, the third in proc's own count, so proc's field n is found
  // at n - 3.
  std::istringstream rest(stat.substr(end_of_name + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

char process_state(pid_t pid) {
  const std::vector<std::string> fields = stat_fields(pid);
  if (fields.empty() || fields[0].empty()) return 0;
  return fields[0][0];
}

namespace {

std::optional<unsigned long long> field_of(const std::string& status,
                                           std::string_view key, int base) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    // The colon must follow at once, so a key matches only a whole name. strtoull skips the blanks
    // before the number and stops at a unit such as kB.
    if (line.size() > key.size() && line.starts_with(key) &&
        line[key.size()] == ':')
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, base);
  }
  return std::nullopt;
}

}  // namespace

std::optional<unsigned long long> status_field(pid_t pid, std::string_view key,
                                               int base) {
  return field_of(proc_file(pid, "status"), key, base);
}

std::optional<unsigned long long> pending_signals(pid_t pid) {
  // Both from one read, so that a signal moving from one set to the other
  // is not missed.
  const std::string status = proc_file(pid, "status");
  const auto own = field_of(status, "SigPnd", 16);
  const auto shared = field_of(status, "ShdPnd", 16);
  if (!own || !shared) return std::nullopt;
  // The first set belongs to the process's main thread, the second to the process as a whole; a
  // signal in either is still to be delivered.
  return *own | *shared;
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a wait that has no event to block on looks again.
constexpr milliseconds POLL_INTERVAL(1);

}  // namespace

unique_fd open_fifo_when_read(const std::filesystem::path& fifo,
                              milliseconds timeout) {
  unique_fd writer;
  poll_until(
      [&] {
        writer.reset(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        // ENXIO means that no reader has the FIFO open yet; any other error ends the wait at once.
        // hold reads errno after this returns to say why.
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
  // With SIGPIPE blocked in this thread, a reader that is gone shows as EPIPE instead of killing
  // the test.
  const ssize_t written = ::write(fd, data.data(), data.size());
  if (written < 0 && errno == EPIPE) {
    // The signal that the failed write raised is taken, not left pending.
    const timespec now{0, 0};
    ::sigtimedwait(&pipe_signal, nullptr, &now);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return written == static_cast<ssize_t>(data.size());
}

bool thread_waits_in_read(pid_t tid, const std::filesystem::path& file) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  // A thread that is running shows "running"; a blocked one its call's
  // number and arguments, the descriptor first, in hex.
  long number = -1;
  std::string descriptor;
  // Reading the word "running" into a number fails, which ends the check here. A call on
  // descriptor 5 shows 0x5, which strtol in base 16 reads with its prefix.
  if (!(in >> number >> descriptor) || number != SYS_read) return false;
  const std::string open_file =
      "/proc/self/fd/" +
      std::to_string(std::strtol(descriptor.c_str(), nullptr, 16));
  // Compared by identity: std::filesystem::equivalent refuses two FIFOs.
  struct stat opened {};
  struct stat wanted {};
  return ::stat(open_file.c_str(), &opened) == 0 &&
         ::stat(file.c_str(), &wanted) == 0 && opened.st_dev == wanted.st_dev &&
         opened.st_ino == wanted.st_ino;
}

CounterGate::CounterGate(const std::filesystem::path& root,
                         std::string_view name)
    : fifo_(root / name / "statistics" / "rx_packets") {
  // All four counters start as plain files holding 0, then the FIFO takes the place of rx_packets,
  // so only that file blocks its reader.
  make_interface(root, name, {});
  std::filesystem::remove(fifo_);
  if (::mkfifo(fifo_.c_str(), 0600) != 0)
    throw std::runtime_error("mkfifo " + fifo_.string() + ": " +
                             std::strerror(errno));
  // The watch follows the file itself, whatever path the monitor opens it by.
  closes_.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  // IN_CLOSE_NOWRITE reports closes of read-only descriptors, so the test closing its writing end
  // does not count as a release.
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
  // If the process is gone or its descriptors cannot be listed, the error code leaves an empty
  // range and the answer is false.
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
    // The open shows only that some reader is there. With `reader_` set, that process must itself
    // be seen to have the gate open, in what is left of the same timeout; without it any reader
    // will do.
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

::testing::AssertionResult CounterGate::release(milliseconds timeout) {
  if (!writer_.valid())
    return ::testing::AssertionFailure()
           << "the gate " << fifo_ << " is not held";
  // No newline: the number then ends only with the file, so the reader
  // cannot finish, close and open the gate again before this end is closed
  // and find it still open.
  const bool given = write_to_reader(writer_.get(), "0");
  // Saved before the reset, which closes the descriptor and may change errno.
  const int error = errno;
  writer_.reset();
  if (!given)
    return ::testing::AssertionFailure()
           << "cannot give the held monitor the value of " << fifo_ << ": "
           << std::strerror(error);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Each open of the gate is held, so each close reported is the release
    // of one hold.
    alignas(inotify_event) std::array<char, 4096> events;
    // Reading comes before the look at the clock, so a close already queued is found even with no
    // time left.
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
    // The result of poll is not needed: after an event, a timeout or a signal, the loop reads and
    // checks the deadline again.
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

bool poll_until(const std::function<bool()>& done, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Asked before the clock is read, so a limit of 0 still gets an answer, and once more at the
    // deadline, since the condition may have come true while this thread was not running. `done`
    // must therefore bear being called again after it returned false.
    if (done()) return true;
    if (Clock::now() >= deadline) return done();
    // The interval of the asking, not a wait for anything.
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
}

milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

::testing::AssertionResult wait_until_delivered(pid_t pid, int signal_number,
                                                milliseconds limit) {
  // Signal n is bit n - 1 of the mask: signal 14 is 0x2000.
  const unsigned long long bit = 1ULL << (signal_number - 1);
  std::optional<unsigned long long> pending;
  poll_until(
      [&] {
        pending = pending_signals(pid);
        // A signal that was never sent is not pending either, so the caller has to send it before
        // waiting.
        return !pending || (*pending & bit) == 0;
      },
      limit);
  if (!pending)
    return ::testing::AssertionFailure()
           << "the process ended before " << strsignal(signal_number)
           << " was delivered";
  if ((*pending & bit) != 0)
    return ::testing::AssertionFailure()
           << strsignal(signal_number) << " still pending after "
           << limit.count() << " ms";
  return ::testing::AssertionSuccess();
}

void block_signals_for_exec(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : signals) sigaddset(&set, signal_number);
  // The mask lasts through exec, and SIG_BLOCK adds to what is blocked already. Failure ends the
  // calling process, so this belongs in a forked child.
  if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) ::_exit(127);
}

bool exited_zero(std::optional<int> status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

void child_fail(int error_fd, const char* what) {
  const int saved = errno;
  // strerror may allocate or take the locale's lock: spell the number.
  std::array<char, 16> digits{};
  // The digits are written backwards from the last byte, which stays 0 to end the string: for 13,
  // the 3 goes to index 14 and the 1 to 13, where `start` stops. The loop runs once even for 0.
  std::size_t start = digits.size() - 1;
  unsigned value = saved < 0 ? 0U : static_cast<unsigned>(saved);
  do {
    digits[--start] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && start > 0);
  // A failed write has nowhere to be reported: the parent sees the status.
  const auto put = [error_fd](const char* text) {
    [[maybe_unused]] const ssize_t ignored =
        ::write(error_fd, text, std::strlen(text));
  };
  put(what);
  put(": errno ");
  put(&digits[start]);
  ::_exit(127);
}

std::string explain_child_failure(std::string_view report) {
  constexpr std::string_view MARK = ": errno ";
  const std::size_t at = report.rfind(MARK);
  int number = 0;
  if (at == std::string_view::npos) return std::string(report);
  const std::string_view digits = report.substr(at + MARK.size());
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // A number with anything after it, or none, leaves the report unchanged; "mount: errno 13"
  // becomes "mount: errno 13 (Permission denied)".
  if (error != std::errc() || end != digits.data() + digits.size())
    return std::string(report);
  return std::string(report) + " (" + std::strerror(number) + ")";
}

}  // namespace ifpulse::testing
