// The cost of one refresh, the scan and the frame with its counter reads,
// at 1, 100, 1,000 and 4,000 interfaces, the frame written to /dev/null.
//
// It measures real interfaces: it moves itself into private network and
// mount namespaces (for a normal user, inside a user namespace of its own,
// as the tests do), mounts sysfs afresh there so that /sys/class/net lists
// only that namespace, and makes veth interfaces with `ip -batch`, each
// with its peer in a second namespace held by a child process, so that the
// count is exact. Everything it makes dies with it. Where the kernel
// refuses those namespaces, it measures the same refresh on a fake tree of
// counter files in a temporary directory, and says why.
//
// "per_interface" is the time of one refresh divided by the number of
// interfaces: flat from 1,000 to 4,000 when nothing grows faster than the
// list.
//
// With "one_free_fd" set, every descriptor of the process but one is taken
// while the refreshes are measured, as under `ulimit -n 4`: the counters are
// then read through the working directory. The ratio of its time to the
// same count's with descriptors to spare is the cost of that way round.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/posix.h"
#include "monitor/monitor.h"
#include "stats/counter_reader.h"
#include "stats/interfaces.h"
#include "support/descriptor_shortage.h"
#include "support/own_namespaces.h"

namespace ifpulse {
namespace {

std::string interface_name(std::size_t index) {
  char name[32];
  std::snprintf(name, sizeof name, "bv%05zu", index);
  return name;
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

// The interfaces a refresh lists: `lo` and `extra` more, which `resize`
// adds or removes so that exactly the asked number is listed.
class Interfaces {
 public:
  Interfaces() = default;
  Interfaces(const Interfaces&) = delete;
  Interfaces& operator=(const Interfaces&) = delete;
  ~Interfaces() {
    if (peer_ > 0) {
      ::kill(peer_, SIGKILL);
      ::waitpid(peer_, nullptr, 0);
    }
    if (!fake_root_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(fake_root_, ignored);
    }
  }

  // Real veths when this process can make namespaces, else a fake tree.
  static std::unique_ptr<Interfaces> make() {
    auto made = std::make_unique<Interfaces>();
    std::string why;
    if (!made->enter_namespaces(why)) {
      why = "cannot make namespaces (" + why + ")";
    }
    if (why.empty()) {
      std::fprintf(stderr,
                   "refresh_benchmark: veth interfaces in a private network "
                   "namespace\n");
    } else {
      made->make_fake_root();
      std::fprintf(stderr,
                   "refresh_benchmark: %s, so a fake tree of counter files "
                   "in %s\n",
                   why.c_str(), made->fake_root_.c_str());
    }
    return made;
  }

  bool real() const { return fake_root_.empty(); }

  std::string root() const {
    return real() ? std::string(NET_CLASS_DIR) : fake_root_.string() + "/";
  }

  // Lists exactly `count` entries (`count` >= 1) after this; false, with a
  // reason, when that could not be done.
  bool resize(std::size_t count, std::string& why) {
    const std::size_t wanted = count - 1;
    if (real()) {
      if (!resize_veths(wanted, why)) return false;
    } else {
      resize_fake(wanted);
    }
    const std::size_t listed = listed_entries();
    if (listed != count) {
      why = "listed " + std::to_string(listed) + " entries instead of " +
            std::to_string(count);
      return false;
    }
    return true;
  }

 private:
  std::size_t listed_entries() const {
    const std::filesystem::directory_iterator listing(root());
    return static_cast<std::size_t>(
        std::distance(begin(listing), end(listing)));
  }

  bool enter_namespaces(std::string& why) {
    if (const char* step = testing::make_own_namespaces(
            CLONE_NEWNET | CLONE_NEWNS, ::geteuid() != 0)) {
      why = std::string(step) + ": " + std::strerror(errno);
      return false;
    }
    if (::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
      why = std::string("mount sysfs: ") + std::strerror(errno);
      return false;
    }
    // Nothing but the interfaces' own existence may move in here.
    for (const char* knob : {"/proc/sys/net/ipv6/conf/all/disable_ipv6",
                             "/proc/sys/net/ipv6/conf/default/disable_ipv6"}) {
      write_text(knob, "1\n");
    }
    return start_peer(why);
  }

  // A child that only holds a second network namespace, where the veths'
  // peers go; it dies with this process at the latest.
  bool start_peer(std::string& why) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
      why = std::string("pipe: ") + std::strerror(errno);
      return false;
    }
    const unique_fd ready_read(ready[0]);
    unique_fd ready_write(ready[1]);
    const pid_t parent = ::getpid();
    peer_ = ::fork();
    if (peer_ < 0) {
      why = std::string("fork: ") + std::strerror(errno);
      return false;
    }
    if (peer_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      if (::unshare(CLONE_NEWNET) != 0) ::_exit(1);
      const char byte = 1;
      if (::write(ready_write.get(), &byte, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    ready_write.reset();
    char byte = 0;
    if (retry_unless_stopping(
            [&] { return ::read(ready_read.get(), &byte, 1); }) != 1) {
      why = "the peer namespace could not be made";
      return false;
    }
    return true;
  }

  static bool run_ip_batch(const std::string& commands, std::string& why) {
    if (commands.empty()) return true;
    FILE* ip = ::popen("ip -batch -", "w");
    if (ip == nullptr) {
      why = "cannot run ip";
      return false;
    }
    std::fwrite(commands.data(), 1, commands.size(), ip);
    const int status = ::pclose(ip);
    if (status != 0) {
      why = "ip -batch failed with status " + std::to_string(status);
      return false;
    }
    return true;
  }

  bool resize_veths(std::size_t wanted, std::string& why) {
    std::string commands;
    for (; extra_ < wanted; ++extra_) {
      commands += "link add name " + interface_name(extra_) +
                  " type veth peer name p" + interface_name(extra_) +
                  " netns " + std::to_string(peer_) + "\n";
    }
    for (; extra_ > wanted; --extra_) {
      commands += "link delete " + interface_name(extra_ - 1) + "\n";
    }
    return run_ip_batch(commands, why);
  }

  void make_fake_root() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "ifpulse-bench-XXXXXX")
            .string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    fake_root_ = pattern;
    make_fake_interface("lo");
  }

  void make_fake_interface(const std::string& name) {
    const std::filesystem::path statistics = fake_root_ / name / "statistics";
    std::filesystem::create_directories(statistics);
    for (const char* counter :
         {"tx_bytes", "rx_bytes", "tx_packets", "rx_packets"}) {
      write_text(statistics / counter, "123456789\n");
    }
  }

  void resize_fake(std::size_t wanted) {
    for (; extra_ < wanted; ++extra_) {
      make_fake_interface(interface_name(extra_));
    }
    for (; extra_ > wanted; --extra_) {
      std::filesystem::remove_all(fake_root_ / interface_name(extra_ - 1));
    }
  }

  pid_t peer_ = -1;
  std::filesystem::path fake_root_;
  std::size_t extra_ = 0;
};

std::unique_ptr<Interfaces> interfaces;

void bm_refresh(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::string why;
  if (!interfaces->resize(count, why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  const std::string root = interfaces->root();
  const unique_fd devnull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  // The first refresh reads every baseline; the ones measured carry them
  // over, as a running monitor does.
  release_interfaces();
  refresh_once(root, devnull.get());
  {
    std::optional<testing::DescriptorShortage> scarce;
    if (state.range(1) != 0) {
      scarce.emplace(1);
      if (!scarce->holds()) {
        state.SkipWithError("cannot take the descriptors");
        return;
      }
    }
    for (auto _ : state) refresh_once(root, devnull.get());
  }
  release_interfaces();

  state.SetLabel(interfaces->real() ? "veth" : "fake tree");
  state.counters["per_interface"] =
      benchmark::Counter(static_cast<double>(count),
                         benchmark::Counter::kIsIterationInvariantRate |
                             benchmark::Counter::kInvert);
}
BENCHMARK(bm_refresh)
    ->ArgNames({"interfaces", "one_free_fd"})
    // Both cases of one count side by side, so that the list is resized
    // only between counts.
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({4000, 0})
    ->Args({4000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ifpulse

int main(int argc, char** argv) {
  // The namespaces are entered while this process has a single thread.
  ifpulse::interfaces = ifpulse::Interfaces::make();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ifpulse::interfaces.reset();
  return 0;
}
