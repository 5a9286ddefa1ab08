/*
 * Keeps private network and mount namespaces alive through a forked holder process and works on
 * them from outside. Files are read through the holder's /proc entry, while running ip and making
 * raw sockets take a child that enters the namespaces. Two pipes steer the holder: one brings its
 * setup report, where end of file without text means success, and the other ends it when the
 * parent closes its end. create adds proof of isolation to start_holder, and ip_batch returns
 * success once the links that it set up were seen to send. Sending is judged by tx_packets.
 */
#include "support/kernel/net_namespace.h"

#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "base/posix.h"
#include "support/exec_child.h"
#include "support/namespaces.h"
#include "support/poll_until.h"
#include "support/retry.h"
#include "support/wait_status.h"

namespace ifpulse::testing {

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Far longer than the kernel takes to start a link's queue or to count a
// frame, even with many links changing on a loaded machine; far shorter
// than a hung test.
constexpr milliseconds KERNEL_TIMEOUT(20000);

// ARPHRD_LOOPBACK: such a link has no carrier, so its operstate stays
// "unknown", and the kernel starts its queue as soon as it is up.
constexpr std::string_view LOOPBACK_TYPE = "772";

// Absolute paths, as PATH may leave out the sbin directories for an ordinary user.
constexpr const char* IP_CANDIDATES[] = {"/usr/sbin/ip", "/sbin/ip",
                                         "/usr/bin/ip", "/bin/ip"};

// The first executable candidate wins; empty means that there is none.
std::string find_ip() {
  for (const char* candidate : IP_CANDIDATES)
    if (::access(candidate, X_OK) == 0) return candidate;
  return {};
}

// Gives the calling process network and mount namespaces of its own and
// mounts sysfs afresh, read-only where the host's is (as in a container,
// where the kernel refuses a user namespace a sysfs that is more writable).
// Returns the step that failed (errno set), or null.
const char* make_private_namespaces(bool own_user_namespace, bool read_only) {
  if (const char* step =
          make_own_namespaces(CLONE_NEWNET | CLONE_NEWNS, own_user_namespace))
    return step;
  // A sysfs mounted from inside the namespace shows that namespace's
  // interfaces under class/net; the inherited one keeps showing the host's.
  if (::mount("sysfs", "/sys", "sysfs",
              MS_NOSUID | MS_NODEV | MS_NOEXEC | (read_only ? MS_RDONLY : 0),
              nullptr) != 0)
    return "mount sysfs on /sys";
  return nullptr;
}

// A kernel built without IPv6 has no such file, and then nothing to quiet.
const char* disable_ipv6() {
  // `default` is what links made later inherit, and `all` switches those that exist already, such
  // as lo. With IPv6 on, the kernel sends packets of its own, such as neighbour discovery, which
  // would disturb the counters.
  for (const char* path : {"/proc/sys/net/ipv6/conf/default/disable_ipv6",
                           "/proc/sys/net/ipv6/conf/all/disable_ipv6"}) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) continue;
    // The path doubles as the name of the failed step in the holder's report.
    if (fd < 0 || ::write(fd, "1\n", 2) != 2) return path;
    ::close(fd);
  }
  return nullptr;
}

// The links that the lines of an `ip -batch` input bring up with
// `link set [dev] NAME ... up`, in the order named.
std::vector<std::string> links_set_up(const std::string& commands) {
  std::vector<std::string> names;
  std::istringstream lines(commands);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> word;
    for (std::string next; words >> next;) word.push_back(next);
    if (word.size() < 4 || word[0] != "link" || word[1] != "set") continue;
    // In `link set dev v0 up` the name is word 3, in `link set v0 up` it is word 2.
    const std::size_t name = word[2] == "dev" ? 3 : 2;
    // The search for `up` starts after the name, so that a link itself called up is not taken for
    // the keyword. A link named on several lines is listed once, and so waited for once.
    if (name + 1 < word.size() &&
        std::find(word.begin() + static_cast<std::ptrdiff_t>(name) + 1,
                  word.end(), "up") != word.end() &&
        std::find(names.begin(), names.end(), word[name]) == names.end())
      names.push_back(word[name]);
  }
  return names;
}

// The quotes tell an empty value from one that could not be read.
std::string shown(const std::optional<std::string>& value) {
  return value ? "\"" + *value + "\"" : "nothing (cannot be read)";
}

std::string shown(const std::optional<std::uint64_t>& value) {
  return value ? std::to_string(*value) : "nothing (cannot be read)";
}

std::string namespace_link(const std::string& process, const char* kind) {
  std::error_code error;
  // The link's text names the namespace, so two processes that share one give equal text. A link
  // that cannot be read gives an empty string instead of an exception.
  return fs::read_symlink("/proc/" + process + "/ns/" + kind, error).string();
}

// Reads until the last copy of the write end is closed, so the caller closes its own copy first;
// otherwise this would never return. A read error also ends it, with the text so far.
std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n =
        retry_on_eintr([&] { return ::read(fd, buffer, sizeof buffer); });
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

std::string describe_status(int status) {
  if (WIFEXITED(status))
    return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return std::string("killed by ") + strsignal(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

int wait_for(pid_t child) {
  int status = 0;
  retry_on_eintr([&] { return ::waitpid(child, &status, 0); });
  return status;
}

}  // namespace

// Destination goes to offset 0, source to 6 and type to 12, so `length` must be at least 14: the
// copies do not check it. The bytes after the header keep the fill value.
std::vector<unsigned char> ethernet_frame(unsigned char from, unsigned char to,
                                          std::size_t length) {
  constexpr unsigned char ETHERTYPE[] = {0x88, 0xb5};
  std::vector<unsigned char> frame(length, 0x5a);
  const unsigned char destination[] = {0x02, 0, 0, 0, 0, to};
  const unsigned char source[] = {0x02, 0, 0, 0, 0, from};
  std::copy(std::begin(destination), std::end(destination), frame.begin());
  std::copy(std::begin(source), std::end(source), frame.begin() + 6);
  std::copy(std::begin(ETHERTYPE), std::end(ETHERTYPE), frame.begin() + 12);
  return frame;
}

std::string net_namespaces_unavailable_reason() {
  if (const std::string& refusal = namespace_plan().refusal; !refusal.empty())
    return "needs network namespaces with veth pairs of its own: " + refusal;
  if (find_ip().empty())
    return "needs ip from iproute2 to make interfaces; install iproute2";
  // The very steps that the tests take: a holder that makes the namespaces,
  // then a child that enters them, as the monitor and ip do.
  std::string failure;
  // Held until the return, so that the child below has namespaces to enter; its destructor then
  // ends the holder.
  const std::optional<NetNamespace> held = NetNamespace::start_holder(failure);
  if (!held)
    return "cannot make a network namespace with its own sysfs here: " +
           refusal_reason(failure);
  const pid_t holder = held->holder();
  // Tried in a child, because entering would move the test process itself.
  const std::string entered = failure_in_child([holder](int error_fd) {
    if (const char* step = enter_namespaces_of(holder, true))
      child_fail(error_fd, step);
  });
  if (!entered.empty())
    return "cannot enter a held network and mount namespace here: " +
           refusal_reason(entered);
  return {};
}

// Returns after the holder has closed its report pipe. A value therefore means that the
// namespaces, the sysfs mount and the IPv6 setting are all in place; otherwise `failure` names the
// step.
std::optional<NetNamespace> NetNamespace::start_holder(std::string& failure) {
  // `ready` carries the report from holder to test. Nothing is written to `keep_alive`: its
  // closing is the message.
  int ready[2];
  int keep_alive[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    failure = std::string("pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (::pipe2(keep_alive, O_CLOEXEC) != 0) {
    failure = std::string("pipe: ") + std::strerror(errno);
    ::close(ready[0]);
    ::close(ready[1]);
    return std::nullopt;
  }
  // Taken before the fork, so that the holder can notice a parent that died before
  // PR_SET_PDEATHSIG took effect: getppid then gives another process.
  const pid_t parent = ::getpid();
  const bool own_user_namespace = namespace_plan().own_user_namespace;
  struct statvfs sys {};
  // Asked before the fork, while /sys is still the one that the test sees. If statvfs fails, the
  // mount is taken as writable.
  const bool read_only =
      ::statvfs("/sys", &sys) == 0 && (sys.f_flag & ST_RDONLY) != 0;
  const pid_t holder_pid = ::fork();
  if (holder_pid < 0) {
    failure = std::string("fork: ") + std::strerror(errno);
    for (const int fd : {ready[0], ready[1], keep_alive[0], keep_alive[1]})
      ::close(fd);
    return std::nullopt;
  }
  if (holder_pid == 0) {
    ::close(ready[0]);
    ::close(keep_alive[1]);
    // Never outlive the test, even one that crashes.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
      child_fail(ready[1], "tie the holder to the test");
    if (const char* step =
            make_private_namespaces(own_user_namespace, read_only))
      child_fail(ready[1], step);
    // Must follow the new namespaces: /proc/sys/net shows the network namespace of the process
    // that opens it, so done earlier this would switch off IPv6 on the host.
    if (const char* step = disable_ipv6()) child_fail(ready[1], step);
    ::close(ready[1]);
    char byte;
    for (;;) {
      // Blocks until the parent's end is closed, by the destructor or by the parent's death, and
      // then gives 0. _exit keeps the holder from running the exit handlers that it inherited from
      // the test.
      const ssize_t n = ::read(keep_alive[0], &byte, 1);
      if (n == 0 || (n < 0 && errno != EINTR)) ::_exit(0);
    }
  }
  ::close(ready[1]);
  ::close(keep_alive[0]);
  // The parent's copy of the write end is closed by now, so the text ends as soon as the holder
  // closes its own or exits.
  const std::string said = read_all(ready[0]);
  ::close(ready[0]);
  // Takes over the holder and the pipe before the report is judged, so that the return after a
  // failure also closes the pipe and reaps the child.
  NetNamespace made(holder_pid, keep_alive[1]);
  if (!said.empty()) {
    failure = explain_child_failure(said);
    return std::nullopt;
  }
  return made;
}

std::optional<NetNamespace> NetNamespace::create() {
  std::string failure;
  std::optional<NetNamespace> made = start_holder(failure);
  if (!made) {
    ADD_FAILURE() << "cannot make the namespaces: " << failure;
    return std::nullopt;
  }
  // Everything the tests do inside would otherwise land on the host.
  const std::string id = std::to_string(made->holder());
  for (const char* kind : {"net", "mnt"}) {
    const std::string own = namespace_link("self", kind);
    const std::string held = namespace_link(id, kind);
    // Equal links mean a shared namespace, and one that cannot be read counts as shared too.
    if (own.empty() || held.empty() || own == held) {
      ADD_FAILURE() << "the " << kind << " namespace is not private: " << held;
      return std::nullopt;
    }
  }
  // The host's interfaces here would mean a sysfs mounted for the wrong namespace; an empty list,
  // one that cannot be read.
  if (made->interface_names() != std::vector<std::string>{"lo"}) {
    ADD_FAILURE() << "/sys/class/net inside does not show the new namespace";
    return std::nullopt;
  }
  return made;
}

// The -1 leaves the source nothing to wait for. With the old number its destructor would wait for
// a holder whose pipe the new owner keeps open, and hang.
NetNamespace::NetNamespace(NetNamespace&& other) noexcept
    : holder_(std::exchange(other.holder_, -1)),
      keep_alive_(std::move(other.keep_alive_)) {}

NetNamespace::~NetNamespace() {
  // Before the wait, which would otherwise never end.
  keep_alive_.reset();
  if (holder_ > 0) wait_for(holder_);
}

::testing::AssertionResult NetNamespace::ip_batch(
    const std::string& commands) const {
  // A file in memory holds all the commands beforehand, so the parent need not feed ip while it
  // reads ip's output, where each could block on the other.
  const unique_fd input(::memfd_create("ip-batch", MFD_CLOEXEC));
  if (!input.valid())
    return ::testing::AssertionFailure() << "memfd_create failed";
  // Leaves the file offset behind the text. The child's standard input shares that offset, so
  // without the seek that follows ip would read nothing.
  write_all(input.get(), commands);
  ::lseek(input.get(), 0, SEEK_SET);
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0)
    return ::testing::AssertionFailure() << "pipe: " << std::strerror(errno);
  // Looked up before the fork, so that the child need not allocate for it.
  const std::string ip = find_ip();
  const pid_t child = ::fork();
  if (child == 0) {
    // The input and the pipe are open already and stay usable in the other mount namespace. Status
    // 126 marks a child that could not get ready, 127 a failed exec.
    if (enter_namespaces_of(holder_, true) != nullptr) ::_exit(126);
    // The copies that dup2 makes lack close-on-exec and survive the exec. Errors share the pipe
    // with normal output, so that both reach the failure message.
    if (::dup2(input.get(), STDIN_FILENO) < 0 ||
        ::dup2(output[1], STDOUT_FILENO) < 0 ||
        ::dup2(output[1], STDERR_FILENO) < 0)
      ::_exit(126);
    // execv does not change the words, despite the type that it asks for. `-batch -` makes ip take
    // its commands from standard input.
    char* const argv[] = {const_cast<char*>(ip.c_str()),
                          const_cast<char*>("-batch"), const_cast<char*>("-"),
                          nullptr};
    ::execv(ip.c_str(), argv);
    ::_exit(127);
  }
  ::close(output[1]);
  if (child < 0) {
    ::close(output[0]);
    return ::testing::AssertionFailure() << "fork: " << std::strerror(errno);
  }
  // Read to the end before the wait: a child blocked on a full pipe would not exit.
  const std::string said = read_all(output[0]);
  ::close(output[0]);
  const int status = wait_for(child);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return ::testing::AssertionFailure()
           << "ip -batch: " << describe_status(status) << ": " << said;
  // A link that is up can still drop frames until its queue runs, so a test that counted from here
  // without the wait could lose its first ones.
  for (const std::string& link : links_set_up(commands))
    if (auto sending = wait_until_sending(link); !sending) return sending;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult NetNamespace::wait_until_sending(
    const std::string& interface) const {
  // Works in two stages: first operstate, except for loopback types, then probe frames until the
  // kernel counts one.
  const auto type = attribute(interface, "type");
  if (!type)
    return ::testing::AssertionFailure()
           << "no interface " << interface << " to wait for";
  std::optional<std::string> operstate;
  // The kernel sets operstate a moment before it starts the queue, so this
  // is only the first sign; the probe below is the proof.
  if (*type != LOOPBACK_TYPE &&
      !poll_until(
          [&] {
            return (operstate = attribute(interface, "operstate")) == "up";
          },
          KERNEL_TIMEOUT)) {
    return ::testing::AssertionFailure()
           << interface << ": waited " << KERNEL_TIMEOUT.count()
           << " ms for operstate \"up\", last saw " << shown(operstate);
  }
  const unique_fd socket = packet_socket();
  const auto index = attribute(interface, "ifindex");
  int number = 0;
  if (!socket.valid() || !index ||
      std::from_chars(index->data(), index->data() + index->size(), number)
              .ec != std::errc())
    return ::testing::AssertionFailure()
           << interface << ": cannot send probes: " << std::strerror(errno);
  // ETH_ZLEN is 60 bytes, the shortest Ethernet frame without its checksum. Probes count in the
  // link's own statistics, so a test takes its starting values after ip_batch has returned.
  const std::vector<unsigned char> probe = ethernet_frame(0, 0, ETH_ZLEN);
  std::optional<std::uint64_t> before = statistic(interface, "tx_packets");
  std::optional<std::uint64_t> now = before;
  bool sent = true;
  // A probe that the kernel drops leaves no trace, so another follows
  // until one is counted.
  const bool counted = poll_until(
      [&] {
        sent = send_frames(socket.get(), number, probe, 1);
        now = statistic(interface, "tx_packets");
        if (now && before && *now != *before) return true;
        // If the first reading failed, the first one that succeeds becomes the base: when that is
        // 7, the wait goes on until the counter leaves 7.
        if (!before) before = now;
        // A failed send ends the polling as if it had succeeded, which is why `sent` is looked at
        // before `counted`.
        return !sent;
      },
      KERNEL_TIMEOUT);
  if (!sent)
    return ::testing::AssertionFailure()
           << interface << ": a probe was not sent: " << std::strerror(errno);
  if (!counted)
    return ::testing::AssertionFailure()
           << interface << ": sent probes for " << KERNEL_TIMEOUT.count()
           << " ms with operstate " << shown(operstate)
           << ", and tx_packets never moved from " << shown(before)
           << "; last saw " << shown(now);
  return ::testing::AssertionSuccess();
}

unique_fd NetNamespace::packet_socket() const {
  // A socket stays in the namespace that it was made in, and the kernel
  // checks the right to make it then, not at each send. Only a
  // single-threaded process can enter a user namespace, so a child of its
  // own enters, makes the socket and hands it back.
  int pair[2];
  // Datagrams keep their bounds, so one receive takes the error number and the descriptor
  // together.
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
  const unique_fd here(pair[0]);
  unique_fd there(pair[1]);
  const pid_t child = ::fork();
  if (child < 0) return {};
  if (child == 0) {
    int made = -1;
    if (enter_namespaces_of(holder_, false) == nullptr)
      // Protocol 0: the socket only sends, and receives nothing back.
      made = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    // The ordinary data of the answer: 0 with a socket, else the errno of the step that failed.
    int error = made < 0 ? errno : 0;
    iovec data{&error, sizeof error};
    // CMSG_SPACE covers the header, one descriptor and the padding; alignas lets the bytes be used
    // as a cmsghdr.
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> rights{};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    // Without a socket no control part is attached, and the parent gets the error number alone.
    if (made >= 0) {
      message.msg_control = rights.data();
      message.msg_controllen = rights.size();
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      // Unlike CMSG_SPACE, CMSG_LEN leaves out the padding at the end; the kernel derives the
      // number of descriptors from it.
      header->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(header), &made, sizeof made);
    }
    const ssize_t sent = retry_on_eintr(
        [&] { return ::sendmsg(there.get(), &message, MSG_NOSIGNAL); });
    ::_exit(sent == static_cast<ssize_t>(sizeof error) ? 0 : 1);
  }
  there.reset();
  int error = 0;
  iovec data{&error, sizeof error};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> rights{};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = rights.data();
  message.msg_controllen = rights.size();
  // The close-on-exec flag does not travel with a descriptor, so the receive sets it anew, leaving
  // no moment in which another exec could inherit the socket.
  const ssize_t got = retry_on_eintr(
      [&] { return ::recvmsg(here.get(), &message, MSG_CMSG_CLOEXEC); });
  // Kept before the wait, which may overwrite errno.
  const int receive_error = errno;
  wait_for(child);
  unique_fd made;
  // After a failed or empty receive the headers mean nothing, so the loop is not entered.
  for (cmsghdr* header = got > 0 ? CMSG_FIRSTHDR(&message) : nullptr;
       header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
      made.reset(fd);
    }
  }
  // Callers read errno when the result is invalid: the receive's own error, else the child's, else
  // EPROTO for an answer of the wrong size or one that reports success without a descriptor.
  if (got != static_cast<ssize_t>(sizeof error))
    errno = got < 0 ? receive_error : EPROTO;
  else if (!made.valid())
    errno = error != 0 ? error : EPROTO;
  return made;
}

// The destination and the type are taken from the frame, which must hold its 14 header bytes.
// `index` is the interface's number inside the namespace of `socket`.
bool NetNamespace::send_frames(int socket, int index,
                               std::span<const unsigned char> frame,
                               int count) {
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  // Copied as raw bytes: the type stands in network order in the frame, as sll_protocol wants it.
  std::memcpy(&address.sll_protocol, frame.data() + 12, 2);
  address.sll_ifindex = index;
  address.sll_halen = ETH_ALEN;
  std::memcpy(address.sll_addr, frame.data(), ETH_ALEN);
  for (int i = 0; i < count; ++i) {
    const ssize_t sent = retry_on_eintr([&] {
      return ::sendto(socket, frame.data(), frame.size(), 0,
                      reinterpret_cast<const sockaddr*>(&address),
                      sizeof address);
    });
    // Stops at the first failure, with the earlier frames already handed to the kernel.
    if (sent != static_cast<ssize_t>(frame.size())) return false;
  }
  return true;
}

::testing::AssertionResult NetNamespace::inject(
    const std::string& interface, std::span<const unsigned char> frame,
    int count) const {
  // A shorter frame would make send_frames read past the end of the span.
  if (frame.size() < ETH_HLEN)
    return ::testing::AssertionFailure() << "a frame needs its Ethernet header";
  const auto index = attribute(interface, "ifindex");
  int number = 0;
  if (!index ||
      std::from_chars(index->data(), index->data() + index->size(), number)
              .ec != std::errc())
    return ::testing::AssertionFailure() << "no interface " << interface;
  // Read before the first send, since a later reading could already include some of the frames.
  const std::optional<std::uint64_t> before =
      statistic(interface, "tx_packets");
  if (!before)
    return ::testing::AssertionFailure()
           << "inject on " << interface << ": no tx_packets to count by";
  const unique_fd socket = packet_socket();
  if (!socket.valid())
    return ::testing::AssertionFailure()
           << "inject on "
           << interface << ": cannot open a packet socket inside: "
           << std::strerror(errno);
  if (!send_frames(socket.get(), number, frame, count))
    return ::testing::AssertionFailure()
           << "inject on " << interface << ": a frame was not sent whole: "
           << std::strerror(errno);
  // From 120 with 5 frames sent this is 125. A higher count passes as well, because anything else
  // that the link sends adds to it.
  const std::uint64_t expected = *before + static_cast<std::uint64_t>(count);
  std::optional<std::uint64_t> now;
  if (!poll_until(
          [&] {
            now = statistic(interface, "tx_packets");
            return now && *now >= expected;
          },
          KERNEL_TIMEOUT)) {
    return ::testing::AssertionFailure()
           << "inject on " << interface << ": waited " << KERNEL_TIMEOUT.count()
           << " ms for tx_packets to reach " << expected << " (" << *before
           << " and " << count << " frames sent), last saw " << shown(now);
  }
  return ::testing::AssertionSuccess();
}

std::optional<std::string> NetNamespace::attribute(
    const std::string& interface, std::string_view file) const {
  // /proc/PID/root leads through the holder's mount namespace, so the private sysfs is read
  // without entering it. Each call opens the file afresh and so gets the current value.
  std::ifstream in(fs::path("/proc") / std::to_string(holder_) /
                   "root/sys/class/net" / interface / file);
  std::string value;
  // Takes the first line without its newline; a file that is empty, absent or refuses the read
  // gives none.
  if (!std::getline(in, value)) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> NetNamespace::statistic(
    const std::string& interface, std::string_view name) const {
  const auto text =
      attribute(interface, std::string("statistics/").append(name));
  std::uint64_t value = 0;
  // Text that starts with no digit, or a number beyond 64 bits, gives none rather than 0.
  if (!text ||
      std::from_chars(text->data(), text->data() + text->size(), value).ec !=
          std::errc())
    return std::nullopt;
  return value;
}

std::vector<std::string> NetNamespace::interface_names() const {
  std::vector<std::string> names;
  std::error_code error;
  const fs::path dir =
      fs::path("/proc") / std::to_string(holder_) / "root/sys/class/net";
  // On an error the iterator equals the end, so an unreadable directory gives an empty list
  // instead of an exception.
  const fs::directory_iterator listing(dir, error);
  std::transform(begin(listing), end(listing), std::back_inserter(names),
                 [](const fs::directory_entry& entry) {
                   return entry.path().filename().string();
                 });
  // std::string compares as unsigned bytes, as the monitor sorts.
  std::sort(names.begin(), names.end());
  return names;
}

std::map<std::string, CounterSet> NetNamespace::proc_net_dev() const {
  std::map<std::string, CounterSet> counters;
  // /proc/PID/net shows the network namespace of that process, here the holder's.
  std::ifstream file(fs::path("/proc") / std::to_string(holder_) / "net/dev");
  std::string line;
  // Skips the two heading lines above the first interface.
  for (int header = 0; header < 2 && std::getline(file, line); ++header) {
  }
  while (std::getline(file, line)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Names are padded on the left to line up, so "    lo" becomes "lo".
    name.erase(0, name.find_first_not_of(' '));
    std::istringstream fields(line.substr(colon + 1));
    std::uint64_t skip;
    CounterSet set;
    fields >> set.rx_bytes >> set.rx_packets;
    // Six receive columns, from errors to multicast, stand between the received packets and the
    // sent bytes.
    for (int i = 0; i < 6; ++i) fields >> skip;
    fields >> set.tx_bytes >> set.tx_packets;
    // A line with too few numbers is left out instead of being stored half read.
    if (fields) counters[name] = set;
  }
  return counters;
}

}  // namespace ifpulse::testing
