/*
 * Drives a process by ptrace from one stop to the next and turns the stops of interest into
 * events. A process comes under trace either while it runs, through attach, or by asking for it in
 * trace_from_exec before its exec, after which adopt takes it over; both ways end with it stopped
 * and the same options set. From then on next resumes it, sleeps in wait_for_stop until it changes
 * state, and decodes the wait status. pending_signal_ carries a delivery from one call of next to
 * the following one, or to detach, and a pid_ of -1 marks a tracer that holds nothing.
 */
#include "support/tracer.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>

#include "base/posix.h"

namespace ifpulse::testing {

namespace {

using std::chrono::milliseconds;

// Syscall stops tell themselves from signal-delivery stops; the exit is
// seen before it happens, while the process can still be let go to whoever
// waits for it; and a test that dies takes the process with it.
constexpr long TRACE_OPTIONS =
    PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL;
// With PTRACE_O_TRACESYSGOOD a syscall stop shows 5 | 128 = 133 as its signal, where a plain
// SIGTRAP shows 5.
constexpr int SYSCALL_STOP = SIGTRAP | 0x80;
constexpr milliseconds ATTACH_TIMEOUT(10000);

// Empty when the setting cannot be read, as on a kernel without Yama; tracing_forbidden_reason
// takes that as no restriction.
std::string yama_scope() {
  std::ifstream file("/proc/sys/kernel/yama/ptrace_scope");
  std::string scope;
  file >> scope;
  return scope;
}

std::string error_text(std::string_view what) {
  std::string text = std::string(what) + ": " + std::strerror(errno);
  const std::string scope = yama_scope();
  if (errno == EPERM && !scope.empty())
    text += " (kernel.yama.ptrace_scope is " + scope + ")";
  return text;
}

}  // namespace

std::string tracing_forbidden_reason() {
  const std::string scope = yama_scope();
  // 1 allows a process to trace its descendants, which is all a test does.
  if (scope.empty() || scope == "0" || scope == "1") return "";
  return "kernel.yama.ptrace_scope is " + scope +
         ": no process may trace its children here (1 or 0 allows it)";
}

// The option goes last because a later one overrides an earlier: "detect_leaks=1" becomes
// "detect_leaks=1:detect_leaks=0".
void prepare_for_tracing() {
  const char* options = std::getenv("ASAN_OPTIONS");
  std::string all = options == nullptr ? "" : options;
  if (!all.empty()) all += ":";
  all += "detect_leaks=0";
  if (::setenv("ASAN_OPTIONS", all.c_str(), 1) != 0) ::_exit(127);
}

// PTRACE_TRACEME stops nothing by itself: the exec that follows raises the SIGTRAP that adopt
// waits for.
void trace_from_exec() {
  prepare_for_tracing();
  if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(127);
}

std::optional<Tracer> Tracer::attach(pid_t pid) {
  // PTRACE_SEIZE sets the options at once but leaves the process running, so PTRACE_INTERRUPT has
  // to follow to get a stop.
  if (::ptrace(PTRACE_SEIZE, pid, nullptr, TRACE_OPTIONS) != 0) {
    ADD_FAILURE() << error_text("PTRACE_SEIZE");
    return std::nullopt;
  }
  Tracer tracer(pid);
  if (::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0) {
    ADD_FAILURE() << error_text("PTRACE_INTERRUPT");
    return std::nullopt;
  }
  for (;;) {
    const auto status = tracer.wait_for_stop(ATTACH_TIMEOUT);
    if (!status || !WIFSTOPPED(*status)) {
      ADD_FAILURE() << "the process did not stop for the tracer";
      tracer.forget();
      return std::nullopt;
    }
    if ((*status >> 16) == PTRACE_EVENT_STOP) return tracer;
    // A delivery that came before the interruption goes on as it came.
    if (::ptrace(PTRACE_CONT, pid, nullptr, WSTOPSIG(*status)) != 0) {
      ADD_FAILURE() << error_text("PTRACE_CONT");
      return std::nullopt;
    }
  }
}

std::optional<Tracer> Tracer::adopt(pid_t pid, milliseconds limit) {
  Tracer tracer(pid);
  const auto status = tracer.wait_for_stop(limit);
  // No option is set yet, so the exec shows as a plain SIGTRAP. Options can be set only on a
  // stopped process, hence after this wait.
  if (!status || !WIFSTOPPED(*status) || WSTOPSIG(*status) != SIGTRAP) {
    ADD_FAILURE() << "the program did not stop at its start for the tracer";
    tracer.forget();
    return std::nullopt;
  }
  if (::ptrace(PTRACE_SETOPTIONS, pid, nullptr, TRACE_OPTIONS) != 0) {
    ADD_FAILURE() << error_text("PTRACE_SETOPTIONS");
    return std::nullopt;
  }
  return tracer;
}

// Leaves the source with a pid_ of -1, so that its destructor does not detach the process that the
// new tracer now holds.
Tracer::Tracer(Tracer&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pending_signal_(std::exchange(other.pending_signal_, 0)),
      last_entered_(other.last_entered_) {}

Tracer::~Tracer() { detach(); }

// Hands on a signal whose delivery stop was the last event, which would otherwise be lost. Calling
// it again does nothing, since pid_ is then -1.
void Tracer::detach() {
  // The process is stopped whenever a tracer holds it.
  if (pid_ > 0) ::ptrace(PTRACE_DETACH, pid_, nullptr, pending_signal_);
  pid_ = -1;
}

// SIGCHLD is blocked before the first waitpid, so a change that comes between waitpid and
// sigtimedwait leaves the signal pending and ends the sleep at once. Why the sleep ended does not
// matter: the loop asks waitpid again, and a leftover SIGCHLD costs one more turn. The state is
// asked for before the deadline is checked, so even a limit of zero looks once.
std::optional<int> Tracer::wait_for_stop(milliseconds limit) const {
  // Every stop sends the tracer SIGCHLD: held back, it is waited for
  // instead of asked after again and again.
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &child, &previous);
  const auto deadline = Clock::now() + limit;
  std::optional<int> status;
  for (;;) {
    int got = 0;
    const pid_t done = ::waitpid(pid_, &got, WNOHANG | __WALL);
    if (done == pid_) {
      status = got;
      break;
    }
    if (done < 0 && errno != EINTR) break;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
    // 2500 ms left becomes 2 s and 500000000 ns, as tv_nsec must stay below one second.
    const timespec wait{static_cast<time_t>(ns.count() / 1000000000),
                        static_cast<long>(ns.count() % 1000000000)};
    ::sigtimedwait(&child, nullptr, &wait);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return status;
}

::testing::AssertionResult Tracer::next(Event& event, milliseconds limit) {
  if (pid_ <= 0)
    return ::testing::AssertionFailure() << "the process is not traced";
  event = Event{};
  // Taken before the resume, and not again when the loop below passes over a stop, so the span up
  // to seen covers all that the process did.
  event.resumed = Clock::now();
  if (::ptrace(PTRACE_SYSCALL, pid_, nullptr, pending_signal_) != 0)
    return ::testing::AssertionFailure() << error_text("PTRACE_SYSCALL");
  // Cleared once handed on, or the next resume would deliver the same signal again.
  pending_signal_ = 0;
  for (;;) {
    const auto status = wait_for_stop(limit);
    event.seen = Clock::now();
    if (!status)
      return ::testing::AssertionFailure()
             << "the traced process did nothing the tracer sees for "
             << limit.count() << " ms";
    if (!WIFSTOPPED(*status)) {
      // Ended without an exit stop (SIGKILL): its status is taken here.
      event.stop = Stop::EXIT;
      event.exit_status = *status;
      pid_ = -1;
      return ::testing::AssertionSuccess();
    }
    const int signal_number = WSTOPSIG(*status);
    // The event sits above the stop signal: an exit stop has status 0x06057f, which gives event 6
    // (PTRACE_EVENT_EXIT) and signal 5 (SIGTRAP).
    const int ptrace_event = *status >> 16;
    if (signal_number == SYSCALL_STOP) {
      __ptrace_syscall_info info{};
      if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid_, sizeof info, &info) <= 0)
        return ::testing::AssertionFailure()
               << error_text("PTRACE_GET_SYSCALL_INFO");
      if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        event.stop = Stop::SYSCALL_ENTRY;
        event.syscall = static_cast<long>(info.entry.nr);
        last_entered_ = event.syscall;
        std::copy(std::begin(info.entry.args), std::end(info.entry.args),
                  event.args.begin());
        return ::testing::AssertionSuccess();
      }
      if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
        event.stop = Stop::SYSCALL_EXIT;
        // The kernel's exit record holds the result but not the call's number, so the number comes
        // from the entry before it.
        event.syscall = last_entered_;
        event.result = info.exit.rval;
        return ::testing::AssertionSuccess();
      }
    } else if (ptrace_event == PTRACE_EVENT_EXIT) {
      unsigned long exit_status = 0;
      ::ptrace(PTRACE_GETEVENTMSG, pid_, nullptr, &exit_status);
      event.stop = Stop::EXIT;
      event.exit_status = static_cast<int>(exit_status);
      detach();
      return ::testing::AssertionSuccess();
    } else if (ptrace_event == 0 &&
               ::ptrace(PTRACE_GETSIGINFO, pid_, nullptr, &event.signal) == 0) {
      // Only a real delivery gets here: PTRACE_GETSIGINFO fails on a group stop, which can also
      // come without an event.
      event.stop = Stop::SIGNAL;
      pending_signal_ = signal_number;
      return ::testing::AssertionSuccess();
    }
    // A stop of no interest (an interruption, a group stop): on it goes.
    if (::ptrace(PTRACE_SYSCALL, pid_, nullptr, 0) != 0)
      return ::testing::AssertionFailure() << error_text("PTRACE_SYSCALL");
  }
}

// A partial read counts as failure, though `into` may then hold some of the bytes.
bool Tracer::read_memory(std::uint64_t address, void* into,
                         std::size_t size) const {
  // Read as a file at the address as offset: the address need never be
  // made a pointer of this process.
  const unique_fd memory(
      ::open(("/proc/" + std::to_string(pid_) + "/mem").c_str(),
             O_RDONLY | O_CLOEXEC));
  return memory.valid() &&
         ::pread(memory.get(), into, size, static_cast<off_t>(address)) ==
             static_cast<ssize_t>(size);
}

}  // namespace ifpulse::testing
