#include "support/own_namespaces.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "base/posix.h"
#include "support/retry.h"

namespace ifpulse::testing {

namespace {

// Writes `text` to the file `path` in one write; false (errno set) when it
// cannot be written whole.
bool write_text(const char* path, std::string_view text) {
  const unique_fd file(::open(path, O_WRONLY | O_CLOEXEC));
  return file.valid() && ::write(file.get(), text.data(), text.size()) ==
                             static_cast<ssize_t>(text.size());
}

// Writes the one line "0 ID 1" to the id map `path`: `id` outside is 0
// inside, and no other id is mapped.
bool map_to_root(const char* path, unsigned id) {
  std::array<char, 32> line{};
  std::size_t start = line.size() - 3;
  line[start] = ' ';
  line[start + 1] = '1';
  line[start + 2] = '\n';
  do {
    line[--start] = static_cast<char>('0' + id % 10);
    id /= 10;
  } while (id != 0);
  line[--start] = ' ';
  line[--start] = '0';
  return write_text(path, std::string_view(&line[start], line.size() - start));
}

// True when the line of /proc/self/mountinfo `line` is of a mount at or
// under /sys that is still shared with a peer group.
bool shared_under_sys(const char* line) {
  // Fields: id, parent, device, root, mount point, options, then optional
  // fields up to a lone "-".
  int field = 0;
  bool under_sys = false;
  for (const char* at = line; *at != '\0';) {
    while (*at == ' ') ++at;
    const char* end = at;
    while (*end != ' ' && *end != '\0') ++end;
    const std::string_view word(at, static_cast<std::size_t>(end - at));
    if (field == 4)
      under_sys = word == "/sys" || word.starts_with("/sys/");
    else if (field >= 6) {
      if (word == "-" || !under_sys) return false;
      if (word.starts_with("shared:")) return true;
    }
    ++field;
    at = end;
  }
  return false;
}

// 1 when a mount at or under /sys is still shared, 0 when none is, -1
// (errno set) when /proc/self/mountinfo cannot be read whole.
int sys_mount_shared() {
  const unique_fd info(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!info.valid()) return -1;
  std::array<char, 4096> line{};
  std::size_t length = 0;
  bool found = false;
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t got = retry_on_eintr(
        [&] { return ::read(info.get(), chunk.data(), chunk.size()); });
    if (got < 0) return -1;
    if (got == 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      const char c = chunk[static_cast<std::size_t>(i)];
      if (c == '\n') {
        line[length] = '\0';
        found = found || shared_under_sys(line.data());
        length = 0;
      } else if (length + 1 < line.size()) {
        line[length++] = c;
      } else {
        // A line too long to check could hide a shared mount.
        errno = E2BIG;
        return -1;
      }
    }
  }
  return found ? 1 : 0;
}

}  // namespace

const char* make_own_namespaces(int kinds, bool own_user_namespace) {
  const bool with_net = (kinds & CLONE_NEWNET) != 0;
  if (own_user_namespace) {
    // Read before the unshare, after which they show as the overflow ids
    // until mapped.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | kinds) != 0)
      return with_net ? "unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS)"
                      : "unshare(CLONE_NEWUSER | CLONE_NEWNS)";
    // An unprivileged process may map its gid only once setgroups is
    // denied; a kernel without the file has no such rule.
    if (!write_text("/proc/self/setgroups", "deny") && errno != ENOENT)
      return "write deny to /proc/self/setgroups";
    if (!map_to_root("/proc/self/uid_map", uid))
      return "map the uid to 0 in /proc/self/uid_map";
    if (!map_to_root("/proc/self/gid_map", gid))
      return "map the gid to 0 in /proc/self/gid_map";
  } else if (::unshare(kinds) != 0) {
    return with_net ? "unshare(CLONE_NEWNET | CLONE_NEWNS)"
                    : "unshare(CLONE_NEWNS)";
  }
  if (::mount(nullptr, "/sys", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "make /sys private";
  const int shared = sys_mount_shared();
  if (shared < 0) return "read /proc/self/mountinfo";
  if (shared > 0) {
    errno = EBUSY;
    return "check that no mount at or under /sys is still shared";
  }
  return nullptr;
}

}  // namespace ifpulse::testing
