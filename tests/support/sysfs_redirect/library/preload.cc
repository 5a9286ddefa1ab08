// A library that the tests preload (LD_PRELOAD) into the monitor where the
// kernel lets them make no mount namespace to bind a fake tree over
// /sys/class/net: every open of an absolute path at or under
// /sys/class/net becomes an open of the same path under the directory that
// IFPULSE_FAKE_SYS_CLASS_NET names, and nothing else changes.
//
// It wraps open, openat, their 64-bit and fortified (_2) forms, and
// opendir, the calls through which a program reaches a path; everything
// else, and every call while the variable is unset or empty, goes through
// untouched. A wrapped call hands its flags, its mode and the rewritten
// path to the real function, found once through dlsym(RTLD_NEXT), and
// returns what that returns with its errno: no signal is blocked, no
// descriptor is opened or kept, and no system call is added. A relative
// path is left alone: it names a file under a directory that the program
// opened, which is already in the fake tree when that was. A rewritten
// path that is too long fails with ENAMETOOLONG, as the kernel's own would.

// The wrappers must define the very symbols that they are named by: the
// large-file and fortified builds of the C library's headers turn open
// into open64 and into inline checks, so this file is built without them.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#undef _FORTIFY_SOURCE

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char NET[] = "/sys/class/net";
constexpr std::size_t NET_LENGTH = sizeof NET - 1;

using OpenCall = int (*)(const char*, int, ...);
using OpenAtCall = int (*)(int, const char*, int, ...);
using FortifiedOpenCall = int (*)(const char*, int);
using FortifiedOpenAtCall = int (*)(int, const char*, int);
using OpenDirCall = DIR* (*)(const char*);

template <typename Call>
Call next(const char* name) {
  return reinterpret_cast<Call>(::dlsym(RTLD_NEXT, name));
}

// The real functions, those of the C library that this one comes before.
// A dynamically linked program has every one of them.
struct Real {
  OpenCall open = next<OpenCall>("open");
  OpenCall open64 = next<OpenCall>("open64");
  OpenAtCall openat = next<OpenAtCall>("openat");
  OpenAtCall openat64 = next<OpenAtCall>("openat64");
  FortifiedOpenCall open_2 = next<FortifiedOpenCall>("__open_2");
  FortifiedOpenCall open64_2 = next<FortifiedOpenCall>("__open64_2");
  FortifiedOpenAtCall openat_2 = next<FortifiedOpenAtCall>("__openat_2");
  FortifiedOpenAtCall openat64_2 = next<FortifiedOpenAtCall>("__openat64_2");
  OpenDirCall opendir = next<OpenDirCall>("opendir");
};

const Real& real() {
  static const Real found;
  return found;
}

// The fake tree's directory, copied at load; empty when none was given.
char fake_root[PATH_MAX];

// Looks the real functions up at load, before the program's own code runs,
// so that no open of the program's pays for a lookup, which could allocate.
__attribute__((constructor)) void load() {
  real();
  const char* root = ::getenv("IFPULSE_FAKE_SYS_CLASS_NET");
  if (root != nullptr && std::strlen(root) < sizeof fake_root)
    std::strcpy(fake_root, root);
}

// The path that the real call gets: `path` itself, or its rewrite into
// `buffer`; null (errno set to ENAMETOOLONG) when the rewrite does not fit.
const char* redirected(const char* path, char (&buffer)[PATH_MAX]) {
  if (fake_root[0] == '\0' || path == nullptr ||
      std::strncmp(path, NET, NET_LENGTH) != 0 ||
      (path[NET_LENGTH] != '\0' && path[NET_LENGTH] != '/'))
    return path;
  const std::size_t root = std::strlen(fake_root);
  const std::size_t rest = std::strlen(path + NET_LENGTH);
  if (root + rest >= sizeof buffer) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  std::memcpy(buffer, fake_root, root);
  std::memcpy(buffer + root, path + NET_LENGTH, rest + 1);
  return buffer;
}

// What `call` returns given the path that `path` is redirected to, or
// `failed` when there is none.
template <typename Result, typename Call>
Result through(const char* path, Result failed, Call call) {
  char buffer[PATH_MAX];
  const char* target = redirected(path, buffer);
  return target == nullptr ? failed : call(target);
}

// The mode argument, which the caller passes only with flags that create,
// and which the real function reads only then; 0 otherwise.
#define IFPULSE_MODE_OF(flags)                                      \
  mode_t mode = 0;                                                  \
  if (((flags)&O_CREAT) != 0 || ((flags)&O_TMPFILE) == O_TMPFILE) { \
    va_list arguments;                                              \
    va_start(arguments, flags);                                     \
    mode = va_arg(arguments, mode_t);                               \
    va_end(arguments);                                              \
  }

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  IFPULSE_MODE_OF(flags)
  return through(path, -1,
                 [&](const char* to) { return real().open(to, flags, mode); });
}

int open64(const char* path, int flags, ...) {
  IFPULSE_MODE_OF(flags)
  return through(
      path, -1, [&](const char* to) { return real().open64(to, flags, mode); });
}

int openat(int dir, const char* path, int flags, ...) {
  IFPULSE_MODE_OF(flags)
  return through(path, -1, [&](const char* to) {
    return real().openat(dir, to, flags, mode);
  });
}

int openat64(int dir, const char* path, int flags, ...) {
  IFPULSE_MODE_OF(flags)
  return through(path, -1, [&](const char* to) {
    return real().openat64(dir, to, flags, mode);
  });
}

// The C library's own name, reserved, which the wrapper must have.
// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming)
int __open_2(const char* path, int flags) {
  return through(path, -1,
                 [&](const char* to) { return real().open_2(to, flags); });
}

// The C library's own name, reserved, which the wrapper must have.
// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming)
int __open64_2(const char* path, int flags) {
  return through(path, -1,
                 [&](const char* to) { return real().open64_2(to, flags); });
}

// The C library's own name, reserved, which the wrapper must have.
// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming)
int __openat_2(int dir, const char* path, int flags) {
  return through(path, -1, [&](const char* to) {
    return real().openat_2(dir, to, flags);
  });
}

// The C library's own name, reserved, which the wrapper must have.
// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming)
int __openat64_2(int dir, const char* path, int flags) {
  return through(path, -1, [&](const char* to) {
    return real().openat64_2(dir, to, flags);
  });
}

DIR* opendir(const char* path) {
  return through(path, static_cast<DIR*>(nullptr),
                 [](const char* to) { return real().opendir(to); });
}

}  // extern "C"
