/*
 * Keeps a private network and mount namespace alive in a forked holder process and lets a test act
 * on it from outside. The holder sets the namespaces up, reports a failed step through one pipe,
 * then blocks on a second pipe until the test's end closes, so that pipe sets its lifetime. Link
 * commands and raw frames go through short-lived children that join the holder's namespaces, so
 * the test process never leaves its own. Interface names and counters are read through the
 * holder's entry in /proc, without joining anything.
 */
#include "kernel/net_namespace.h"

#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "base/posix.h"
#include "test_util.h"

namespace ifpulse::testing {

namespace {

namespace fs = std::filesystem;

// Full paths, because execv does not search PATH; the first one that can be executed wins.
constexpr const char* IP_CANDIDATES[] = {"/usr/sbin/ip", "/sbin/ip",
                                         "/usr/bin/ip", "/bin/ip"};

std::string find_ip() {
  for (const char* candidate : IP_CANDIDATES)
    if (::access(candidate, X_OK) == 0) return candidate;
  return {};
}

// Makes the calling process's namespaces private and mounts sysfs afresh.
// Returns the step that failed, or null.
const char* make_private_namespaces() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
    return "unshare(CLONE_NEWNET | CLONE_NEWNS)";
  // A new mount namespace copies the propagation of its mounts. Where / is shared, the sysfs mount
  // below would spread back to the host without this step.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "make / private";
  // A sysfs mounted from inside the namespace shows that namespace's
  // interfaces under class/net; the inherited one keeps showing the host's.
  if (::mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
              nullptr) != 0)
    return "mount sysfs on /sys";
  return nullptr;
}

// A kernel built without IPv6 has no such file, and then nothing to quiet.
const char* disable_ipv6() {
  // "default" covers interfaces made later and "all" those already there. With IPv6 on, a link
  // that comes up sends packets of its own, which would add to the counts that the tests compare
  // exactly.
  for (const char* path : {"/proc/sys/net/ipv6/conf/default/disable_ipv6",
                           "/proc/sys/net/ipv6/conf/all/disable_ipv6"}) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) continue;
    if (fd < 0 || ::write(fd, "1\n", 2) != 2) return path;
    ::close(fd);
  }
  return nullptr;
}

// Enters the holder's namespaces from a freshly forked child; false (errno
// set) on failure.
bool enter(pid_t holder, bool with_mounts) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/ns/net", static_cast<int>(holder));
  // Both links are opened before either setns, so both paths resolve in the caller's mounts. The
  // forked child matters too: joining a mount namespace is refused to a thread that shares its
  // filesystem state with others, and the test process may run several.
  const int net = ::open(path, O_RDONLY | O_CLOEXEC);
  std::snprintf(path, sizeof path, "/proc/%d/ns/mnt", static_cast<int>(holder));
  const int mnt = with_mounts ? ::open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (net < 0 || (with_mounts && mnt < 0)) return false;
  if (::setns(net, CLONE_NEWNET) != 0) return false;
  if (with_mounts && ::setns(mnt, CLONE_NEWNS) != 0) return false;
  return true;
}

// The link text holds the namespace's kind and inode number, so two processes share a namespace
// exactly when their texts match. Empty if the link cannot be read.
std::string namespace_link(const std::string& process, const char* kind) {
  std::error_code error;
  return fs::read_symlink("/proc/" + process + "/ns/" + kind, error).string();
}

// Returns only at end of file or on a read error, so the caller must first close its own copy of a
// pipe's write end.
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

// Lays out destination (bytes 0 to 5), source (6 to 11), type (12 and 13), then filler up to
// `length`, which must be at least 14 and counts the header. The addresses match the
// 02:00:00:00:00:xx form that the tests give their veth ends.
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

// Empty means the tests can run. The namespaces are tried out in a child, so the caller's own stay
// as they were.
std::string net_namespaces_unavailable_reason() {
  if (::geteuid() != 0)
    return "needs root to make network and mount namespaces; run as root";
  if (find_ip().empty())
    return "needs ip from iproute2 to make interfaces; install iproute2";
  const pid_t child = ::fork();
  if (child < 0) return std::string("fork failed: ") + std::strerror(errno);
  if (child == 0) ::_exit(make_private_namespaces() == nullptr ? 0 : 1);
  const int status = wait_for(child);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "cannot make a network namespace with its own sysfs here "
           "(unshare or mount failed)";
  return {};
}

std::optional<NetNamespace> NetNamespace::create() {
  int ready[2];
  int keep_alive[2];
  // Close-on-exec matters for keep_alive: a program started later that inherited its write end
  // would keep the holder from seeing end of file, and the destructor would wait for that program
  // too.
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(keep_alive, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return std::nullopt;
  }
  // Taken before the fork: the death signal covers only a parent that dies after prctl, so the
  // holder compares getppid() with this to notice one that died earlier.
  const pid_t parent = ::getpid();
  const pid_t holder_pid = ::fork();
  if (holder_pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return std::nullopt;
  }
  if (holder_pid == 0) {
    ::close(ready[0]);
    ::close(keep_alive[1]);
    // Never outlive the test, even one that crashes.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
      child_fail(ready[1], "tie the holder to the test");
    if (const char* step = make_private_namespaces())
      child_fail(ready[1], step);
    if (const char* step = disable_ipv6()) child_fail(ready[1], step);
    ::close(ready[1]);
    char byte;
    for (;;) {
      // End of file comes when the last write end closes, which is why the holder gave up its own
      // copy above.
      const ssize_t n = ::read(keep_alive[0], &byte, 1);
      if (n == 0 || (n < 0 && errno != EINTR)) ::_exit(0);
    }
  }
  ::close(ready[1]);
  ::close(keep_alive[0]);
  // Waits for the setup to finish. A holder that succeeds closes its end without writing, so empty
  // text means ready.
  const std::string failure = read_all(ready[0]);
  ::close(ready[0]);
  // Built before the checks, so that each early return below closes the pipe and reaps the holder
  // through the destructor.
  NetNamespace made(holder_pid, keep_alive[1]);
  if (!failure.empty()) {
    ADD_FAILURE() << "cannot make the namespaces: " << failure;
    return std::nullopt;
  }
  // Everything the tests do inside would otherwise land on the host.
  const std::string id = std::to_string(holder_pid);
  for (const char* kind : {"net", "mnt"}) {
    const std::string own = namespace_link("self", kind);
    const std::string held = namespace_link(id, kind);
    // An unreadable link counts as not private, since nothing then shows that the two differ.
    if (own.empty() || held.empty() || own == held) {
      ADD_FAILURE() << "the " << kind << " namespace is not private: " << held;
      return std::nullopt;
    }
  }
  // A new network namespace is expected to hold lo alone. This also tests the /proc path that
  // later reads rely on.
  if (made.interface_names() != std::vector<std::string>{"lo"}) {
    ADD_FAILURE() << "/sys/class/net inside does not show the new namespace";
    return std::nullopt;
  }
  return made;
}

// The source gives up the holder's pid. Otherwise its destructor would wait for a holder that the
// new object's pipe still keeps alive.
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
  // A file rather than a pipe, so the whole batch can be written before anything reads it. The
  // 2,000 pairs of the large listing test take 89,780 bytes, more than the 65,536 that a Linux
  // pipe holds by default. The child shares the file offset, hence the rewind.
  const unique_fd input(::memfd_create("ip-batch", MFD_CLOEXEC));
  if (!input.valid())
    return ::testing::AssertionFailure() << "memfd_create failed";
  write_all(input.get(), commands);
  ::lseek(input.get(), 0, SEEK_SET);
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0)
    return ::testing::AssertionFailure() << "pipe: " << std::strerror(errno);
  const std::string ip = find_ip();
  const pid_t child = ::fork();
  if (child == 0) {
    if (!enter(holder_, true)) ::_exit(126);
    if (::dup2(input.get(), STDIN_FILENO) < 0 ||
        ::dup2(output[1], STDOUT_FILENO) < 0 ||
        ::dup2(output[1], STDERR_FILENO) < 0)
      ::_exit(126);
    // "-" makes ip read the batch from standard input. Without -force it stops at the first
    // command that fails, and the commands before that one stay in effect.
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
  // Read before the wait: ip would block on a full pipe if it said more than the pipe holds, and
  // would never exit.
  const std::string said = read_all(output[0]);
  ::close(output[0]);
  const int status = wait_for(child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "ip -batch: " << describe_status(status) << ": " << said;
}

::testing::AssertionResult NetNamespace::inject(
    const std::string& interface, std::span<const unsigned char> frame,
    int count) const {
  if (frame.size() < ETH_HLEN)
    return ::testing::AssertionFailure() << "a frame needs its Ethernet header";
  // The holder's root leads to its own sysfs. The index is looked up here because the child below
  // joins only the network namespace and would still see the host's /sys.
  std::ifstream index_file(fs::path("/proc") / std::to_string(holder_) /
                           "root/sys/class/net" / interface / "ifindex");
  int index = 0;
  if (!(index_file >> index))
    return ::testing::AssertionFailure() << "no interface " << interface;

  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  // The frame already holds the type in network byte order, as this field wants it, so the bytes
  // are copied unswapped.
  std::memcpy(&address.sll_protocol, frame.data() + 12, 2);
  address.sll_ifindex = index;
  address.sll_halen = ETH_ALEN;
  std::memcpy(address.sll_addr, frame.data(), ETH_ALEN);

  // These travel as the child's exit status, so NONE must stay 0.
  enum Failure { NONE, ENTER, SOCKET, SEND };
  const pid_t child = ::fork();
  if (child == 0) {
    if (!enter(holder_, false)) ::_exit(ENTER);
    // Protocol 0: the socket only sends, and receives nothing back.
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) ::_exit(SOCKET);
    for (int i = 0; i < count; ++i) {
      const ssize_t sent =
          ::sendto(fd, frame.data(), frame.size(), 0,
                   reinterpret_cast<const sockaddr*>(&address), sizeof address);
      // The first failed or short send ends the run, for instance when the interface is down;
      // frames sent before it remain counted.
      if (sent != static_cast<ssize_t>(frame.size())) ::_exit(SEND);
    }
    ::_exit(NONE);
  }
  if (child < 0)
    return ::testing::AssertionFailure() << "fork: " << std::strerror(errno);
  const int status = wait_for(child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == NONE)
    return ::testing::AssertionSuccess();
  const char* step =
      !WIFEXITED(status)              ? "crashed"
      : WEXITSTATUS(status) == ENTER  ? "cannot enter the namespace"
      : WEXITSTATUS(status) == SOCKET ? "cannot open a packet socket"
                                      : "a frame was not sent whole";
  return ::testing::AssertionFailure()
         << "inject on " << interface << ": " << step;
}

std::vector<std::string> NetNamespace::interface_names() const {
  std::vector<std::string> names;
  std::error_code error;
  const fs::path dir =
      fs::path("/proc") / std::to_string(holder_) / "root/sys/class/net";
  // If the directory cannot be opened, this is the end iterator and the result is an empty list.
  const fs::directory_iterator listing(dir, error);
  std::transform(begin(listing), end(listing), std::back_inserter(names),
                 [](const fs::directory_entry& entry) {
                   return entry.path().filename().string();
                 });
  // std::string compares as unsigned bytes, as the monitor sorts.
  std::sort(names.begin(), names.end());
  return names;
}

// The file under the holder's pid shows the holder's network namespace, whoever reads it.
std::map<std::string, CounterSet> NetNamespace::proc_net_dev() const {
  std::map<std::string, CounterSet> counters;
  std::ifstream file(fs::path("/proc") / std::to_string(holder_) / "net/dev");
  std::string line;
  for (int header = 0; header < 2 && std::getline(file, line); ++header) {
  }
  while (std::getline(file, line)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    std::istringstream fields(line.substr(colon + 1));
    std::uint64_t skip;
    CounterSet set;
    fields >> set.rx_bytes >> set.rx_packets;
    // Six receive columns lie between the packets received and the bytes sent. After pa has only
    // sent 990 frames of 60 bytes, its row reads 0 and 0, six skipped columns, then 59400 and 990.
    for (int i = 0; i < 6; ++i) fields >> skip;
    fields >> set.tx_bytes >> set.tx_packets;
    // A row cut short is left out, not stored with partial counts.
    if (fields) counters[name] = set;
  }
  return counters;
}

}  // namespace ifpulse::testing
