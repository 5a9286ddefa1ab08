// A private network namespace, with a mount namespace of its own in which
// sysfs is mounted afresh, so that /sys/class/net there lists exactly the
// interfaces that the test makes. IPv6 is disabled in it and no address is
// ever given, so nothing moves on its interfaces but the test's own frames.
//
// The namespaces are held by a child process that does nothing but wait;
// the test process itself never leaves its own namespaces. Commands run
// inside by way of further children that enter the held namespaces. The
// namespaces, and every interface in them, go away with the holder, which
// also dies with the test process.
//
// The kernel starts a link's transmit queue a moment after the link comes
// up, in work that it batches and that lags when many links change at once;
// until then it drops frames without counting them. So every link that a
// batch brings up is waited for until the kernel counts a frame sent on it,
// and every injection returns only once the kernel has counted its frames.
//
// The namespaces are made inside a user namespace of the test's own where
// the kernel allows it (see namespaces.h), so they need, for a normal user,
// unprivileged user namespaces (Debian's default), and root nothing more;
// both need ip from iproute2. Whatever enters them (ip, the monitor, the
// maker of a packet socket) enters that user namespace first, which only a
// single-threaded process can: each is a child of its own. Where the
// kernel refuses, IFPULSE_REQUIRE_NET_NAMESPACES skips the test naming the
// failed step and what explains it; under CI=true the run's check for skips
// then fails it.

#ifndef IFPULSE_TESTS_SUPPORT_KERNEL_NET_NAMESPACE_H_
#define IFPULSE_TESTS_SUPPORT_KERNEL_NET_NAMESPACE_H_

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/posix.h"
#include "stats/counter_reader.h"
#include "support/skip.h"

namespace ifpulse::testing {

// Why a network namespace with its own sysfs and `ip` cannot be had here,
// or empty when it can.
std::string net_namespaces_unavailable_reason();

#define IFPULSE_REQUIRE_NET_NAMESPACES() \
  IFPULSE_REQUIRE_NO_REASON(             \
      ::ifpulse::testing::net_namespaces_unavailable_reason())

// A frame from `from` to `to` (given as the last byte of locally
// administered unicast MAC addresses 02:00:00:00:00:xx) of `length` bytes in
// all, header included, with an experimental ethertype (IEEE 802 local use):
// nothing in the kernel handles it, so it is counted and then dropped.
std::vector<unsigned char> ethernet_frame(unsigned char from, unsigned char to,
                                          std::size_t length);

class NetNamespace {
 public:
  // Makes the namespaces. Returns none, having reported a failure, when they
  // cannot be made or turn out not to be private.
  static std::optional<NetNamespace> create();

  // Forks the holder and has it make the namespaces, reporting nothing to
  // the test: none, with `failure` saying which step failed and why, when
  // it cannot. What `create` and the check of what works here build on.
  static std::optional<NetNamespace> start_holder(std::string& failure);

  NetNamespace(NetNamespace&& other) noexcept;
  NetNamespace& operator=(NetNamespace&&) = delete;
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;
  // Ends the holder, and with it the namespaces.
  ~NetNamespace();

  // The process that holds the namespaces.
  pid_t holder() const { return holder_; }

  // The directory that lists the interfaces inside, as the test sees it
  // from outside, with its trailing slash.
  std::string net_class_dir() const {
    return "/proc/" + std::to_string(holder_) + "/root/sys/class/net/";
  }

  // Runs `ip -batch` inside on `commands`, one command a line; stops at the
  // first that fails and says which. Then waits, as wait_until_sending
  // does, for every link that a `link set [dev] NAME ... up` line named:
  // such a link must be able to come up (both ends of a veth pair set up)
  // and still be there when the batch ends.
  ::testing::AssertionResult ip_batch(const std::string& commands) const;

  // Waits until `interface` (other than a loopback, which has no carrier)
  // shows operstate up, then sends probe frames on it, from and to
  // 02:00:00:00:00:00, until the kernel counts one in its tx_packets. Fails
  // saying what it last saw when that does not happen within seconds.
  ::testing::AssertionResult wait_until_sending(
      const std::string& interface) const;

  // Sends `count` copies of `frame` out of `interface` through a raw packet
  // socket bound to it, from inside, and waits until the interface's
  // tx_packets has counted them all.
  ::testing::AssertionResult inject(const std::string& interface,
                                    std::span<const unsigned char> frame,
                                    int count) const;

  // The value of the sysfs file `file` of `interface` inside, such as
  // "operstate" or "statistics/tx_packets", without its newline; none when
  // it cannot be read.
  std::optional<std::string> attribute(const std::string& interface,
                                       std::string_view file) const;

  // One of the interface's statistics, such as "tx_packets", as sysfs
  // inside shows it; none when it cannot be read.
  std::optional<std::uint64_t> statistic(const std::string& interface,
                                         std::string_view name) const;

  // The names listed in /sys/class/net inside, sorted byte by byte.
  std::vector<std::string> interface_names() const;

  // The kernel's counters of every interface inside, as /proc/net/dev shows
  // them: an independent view of the same numbers that sysfs gives.
  std::map<std::string, CounterSet> proc_net_dev() const;

 private:
  NetNamespace(pid_t holder, int keep_alive_fd)
      : holder_(holder), keep_alive_(keep_alive_fd) {}

  // A raw packet socket that belongs to the network namespace inside, made
  // by a child that enters the namespaces and hands it back; an invalid one
  // (errno set) when it cannot be had.
  unique_fd packet_socket() const;

  // Sends `count` copies of `frame` on the interface with `index` through
  // `socket`; false (errno set) when one is not sent whole.
  static bool send_frames(int socket, int index,
                          std::span<const unsigned char> frame, int count);

  pid_t holder_ = -1;
  // The holder lives until this, its only writer, is closed.
  unique_fd keep_alive_;
};

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_KERNEL_NET_NAMESPACE_H_
