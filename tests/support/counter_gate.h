// One counter file of a fake tree made a FIFO, through which a test holds
// the monitor inside a refresh: the monitor's open of the file waits until
// the test opens the other end, and its read until the test gives the
// value. The gate's interface has every counter at 0, the FIFO's included,
// so its row never moves. It is `rx_packets`, the last file that a refresh
// reads of an interface: a gate on the interface that sorts last holds the
// monitor after every other read of the refresh and before its output, one
// on the interface that sorts first holds it after the listing and before
// any other interface is read. On its first refresh an interface is read
// twice, once for its baseline, so the gate must then be passed twice.

#ifndef IFPULSE_TESTS_SUPPORT_COUNTER_GATE_H_
#define IFPULSE_TESTS_SUPPORT_COUNTER_GATE_H_

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string_view>

#include <gtest/gtest.h>

#include "base/posix.h"

namespace ifpulse::testing {

class CounterGate {
 public:
  CounterGate(const std::filesystem::path& root, std::string_view name);

  // Waits up to `timeout` for the monitor to open the gate; true once it
  // has, and from then on it waits in the gate until `release`.
  ::testing::AssertionResult hold(std::chrono::milliseconds timeout);

  // Gives the held monitor the counter's value and closes this end, not
  // waiting for the monitor to read it; true once the value went. This end
  // is closed first: a later open of the gate that found it still open
  // would read the end of the file at once.
  ::testing::AssertionResult give();

  // Waits up to `timeout` for the monitor to close the file that it was
  // given the value of; true once it has read the value and gone on.
  ::testing::AssertionResult wait_closed(std::chrono::milliseconds timeout);

  // `give`, then `wait_closed`.
  ::testing::AssertionResult release(std::chrono::milliseconds timeout);

  // Lets one read of the gate through: `hold`, then `release`.
  ::testing::AssertionResult pass(std::chrono::milliseconds timeout);

  // The FIFO, as the test sees it.
  const std::filesystem::path& path() const { return fifo_; }

  // True when some process has the gate open for reading, or waits in its
  // open of it, now. Not to be asked while the gate is held; an open that
  // waited is let through, and then reads the end of the file.
  bool has_reader() const;

  // Makes every later hold wait, too, until the process `reader` has the
  // gate open. The kernel reports a reader's close a moment before it lets
  // go of the reader's end, so without this a hold that follows a release
  // at once can open this end against the read before, which is over, and
  // let the monitor run on unheld until its next read of the gate.
  void watch_reader(pid_t reader) { reader_ = reader; }

 private:
  // True when `reader_` has the gate open, as /proc/PID/fd shows.
  bool reader_has_gate_open() const;

  std::filesystem::path fifo_;
  pid_t reader_ = -1;
  // Reports each close of the FIFO by a reader.
  unique_fd closes_;
  unique_fd writer_;
};

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_COUNTER_GATE_H_
