// A test's view of a process through ptrace, for what neither its output
// nor /proc can show in time: each system call it enters and leaves, with
// its number and arguments as PTRACE_GET_SYSCALL_INFO gives them (the same
// on every architecture), and each signal delivered to it, with the
// siginfo of the delivery. Every event carries the times, on the test's
// CLOCK_MONOTONIC, at which the process was let go from the stop before it
// and at which the tracer saw it stop: whatever the process did between
// the two events happened between those times, however loaded the machine.
//
// The process stays stopped at an event until the next one is asked for,
// so that a test can act (send a signal, hold it) at a point it knows.
// Signals are handed on as they came. The tracer lets the process go at its
// exit, and when the tracer itself goes, so that whoever started the
// process still reaps it and gets its status; it never waits for the
// process in any other way, and nothing else may wait for the process
// while it is traced. A tracer is the one thread that made it.
//
// Tracing needs the right to: the same user as the process, or
// CAP_SYS_PTRACE in its user namespace (a user namespace's creator has it
// there), over a process that is dumpable; and Yama, where the kernel has
// it, may allow less (tracing_forbidden_reason).

#ifndef IFPULSE_TESTS_SUPPORT_TRACER_H_
#define IFPULSE_TESTS_SUPPORT_TRACER_H_

#include <signal.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace ifpulse::testing {

// Why this process may not trace its own children here, naming the
// setting (kernel.yama.ptrace_scope); empty when it may.
std::string tracing_forbidden_reason();

// A before_exec hook for MonitorProcess, for a program that will be
// traced: LeakSanitizer, in a sanitizer build, checks at the exit by
// tracing the program itself, which it cannot while the test traces it,
// and then fails the program; the leak check is left to the runs that are
// not traced. Changes the environment, so allocates: not for the child of
// a threaded test.
void prepare_for_tracing();

// A before_exec hook as prepare_for_tracing, which also makes the test the
// tracer of the program from its first instruction on (PTRACE_TRACEME), to
// be taken over with Tracer::adopt. Ends the child with status 127 when it
// cannot.
void trace_from_exec();

class Tracer {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Stop { SYSCALL_ENTRY, SYSCALL_EXIT, SIGNAL, EXIT };

  struct Event {
    Stop stop = Stop::EXIT;
    // Just before the process was let go from the stop before this one.
    Clock::time_point resumed;
    // Once the tracer saw this stop.
    Clock::time_point seen;
    // SYSCALL_ENTRY and SYSCALL_EXIT: the call's number (at an exit, that
    // of the last entry seen, -1 for none); at entry, its arguments; at
    // exit, its result (minus the error number on failure).
    long syscall = -1;
    std::array<std::uint64_t, 6> args{};
    std::int64_t result = 0;
    // SIGNAL: the delivery, as PTRACE_GETSIGINFO gives it.
    siginfo_t signal{};
    // EXIT: the status that a wait for the process will report.
    int exit_status = 0;
  };

  // Attaches to the running process `pid` and stops it where it is; a call
  // it was waiting in resumes when it goes on. Reports a failure and
  // returns none when it cannot.
  static std::optional<Tracer> attach(pid_t pid);

  // Takes over `pid`, started with trace_from_exec, stopped at the start of
  // the program it executed. Reports a failure and returns none when it is
  // not there within `limit`.
  static std::optional<Tracer> adopt(pid_t pid,
                                     std::chrono::milliseconds limit);

  Tracer(Tracer&& other) noexcept;
  Tracer& operator=(Tracer&&) = delete;
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;
  // Lets the process go, if it is still traced.
  ~Tracer();

  // Lets the process go on from its stop, handing on the signal of a
  // delivery stop, until its next event, which it then stops at; fails,
  // saying so, when none comes within `limit`. After EXIT the process is
  // let go and no event follows.
  ::testing::AssertionResult next(Event& event,
                                  std::chrono::milliseconds limit);

  // Copies `size` bytes at `address` in the process (it is stopped), through
  // /proc/PID/mem; false when they cannot be read.
  bool read_memory(std::uint64_t address, void* into, std::size_t size) const;

  pid_t pid() const { return pid_; }

 private:
  explicit Tracer(pid_t pid) : pid_(pid) {}

  // Waits, up to `limit`, for the process to change state; the wait status,
  // or none.
  std::optional<int> wait_for_stop(std::chrono::milliseconds limit) const;
  void detach();
  // Lets go of the process without detaching, for one that never stopped
  // for this tracer: a detach would fail on it.
  void forget() { pid_ = -1; }

  pid_t pid_ = -1;
  // The signal to hand on when the process goes on next.
  int pending_signal_ = 0;
  long last_entered_ = -1;
};

// True when `event` is the entry to system call `number`.
inline bool enters(const Tracer::Event& event, long number) {
  return event.stop == Tracer::Stop::SYSCALL_ENTRY && event.syscall == number;
}

// True when `event` is the delivery of `signal_number`.
inline bool delivers(const Tracer::Event& event, int signal_number) {
  return event.stop == Tracer::Stop::SIGNAL &&
         event.signal.si_signo == signal_number;
}

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_TRACER_H_
