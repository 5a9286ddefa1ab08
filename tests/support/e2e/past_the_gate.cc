#include "support/e2e/past_the_gate.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "support/tracer.h"

namespace ifpulse::testing {

namespace {

// True when descriptor `fd` of `pid` holds the file at `path`, compared by
// identity: the monitor sees the file under a path of its own namespace.
bool holds(pid_t pid, std::uint64_t fd, const std::filesystem::path& path) {
  const std::string link =
      "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  struct stat opened {};
  struct stat wanted {};
  return ::stat(link.c_str(), &opened) == 0 &&
         ::stat(path.c_str(), &wanted) == 0 && opened.st_dev == wanted.st_dev &&
         opened.st_ino == wanted.st_ino;
}

}  // namespace

::testing::AssertionResult signal_just_past_gate(
    const MonitorProcess& monitor, CounterGate& gate, int signal_number,
    std::chrono::milliseconds event_bound) {
  std::optional<Tracer> tracer = Tracer::attach(monitor.pid());
  if (!tracer)
    return ::testing::AssertionFailure() << "cannot trace the monitor";
  if (auto given = gate.give(); !given) return given;
  bool closed = false;
  for (;;) {
    Tracer::Event event;
    if (auto next = tracer->next(event, event_bound); !next)
      return ::testing::AssertionFailure()
             << (closed ? "after the gate: " : "on the way through the gate: ")
             << next.message();
    if (event.stop == Tracer::Stop::EXIT)
      return ::testing::AssertionFailure()
             << "the monitor ended before it had gone past the gate";
    if (event.stop != Tracer::Stop::SYSCALL_ENTRY) continue;
    if (event.syscall == SYS_write && event.args[0] == STDOUT_FILENO)
      return ::testing::AssertionFailure()
             << "the monitor wrote its output before it had gone past the "
                "gate";
    if (closed) break;
    closed = event.syscall == SYS_close &&
             holds(monitor.pid(), event.args[0], gate.path());
  }
  monitor.send_signal(signal_number);
  // The close is reported, and taken here, so that the gate's next hold
  // waits for an open of its own.
  return gate.wait_closed(event_bound);
}

}  // namespace ifpulse::testing
