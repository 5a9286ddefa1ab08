#include "support/proc_view.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/files.h"

namespace ifpulse::testing {

namespace {

std::optional<unsigned long long> field_of(const std::string& status,
                                           std::string_view key, int base) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > key.size() && line.starts_with(key) &&
        line[key.size()] == ':')
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, base);
  }
  return std::nullopt;
}

}  // namespace

std::string proc_file(pid_t pid, std::string_view file) {
  return file_content("/proc/" + std::to_string(pid) + "/" + std::string(file));
}

std::vector<std::string> stat_fields(pid_t pid) {
  const std::string stat = proc_file(pid, "stat");
  // The fields follow the command name, which may itself hold ')'.
  const std::size_t end_of_name = stat.rfind(')');
  std::vector<std::string> fields;
  if (end_of_name == std::string::npos) return fields;
  std::istringstream rest(stat.substr(end_of_name + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

char process_state(pid_t pid) {
  const std::vector<std::string> fields = stat_fields(pid);
  if (fields.empty() || fields[0].empty()) return 0;
  return fields[0][0];
}

std::optional<unsigned long long> status_field(pid_t pid, std::string_view key,
                                               int base) {
  return field_of(proc_file(pid, "status"), key, base);
}

std::optional<unsigned long long> pending_signals(pid_t pid) {
  // Both from one read, so that a signal moving from one set to the other
  // is not missed.
  const std::string status = proc_file(pid, "status");
  const auto own = field_of(status, "SigPnd", 16);
  const auto shared = field_of(status, "ShdPnd", 16);
  if (!own || !shared) return std::nullopt;
  return *own | *shared;
}

bool has_handlers(pid_t pid) {
  const auto caught = status_field(pid, "SigCgt", 16);
  return caught && (*caught & (1ULL << (SIGTERM - 1))) != 0;
}

bool blocked_in(pid_t pid, long number) {
  return proc_file(pid, "syscall").starts_with(std::to_string(number) + " ");
}

bool waits_in(pid_t pid, long number) {
  return has_handlers(pid) && blocked_in(pid, number);
}

bool thread_waits_in_read(pid_t tid, const std::filesystem::path& file) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  // A thread that is running shows "running"; a blocked one its call's
  // number and arguments, the descriptor first, in hex.
  long number = -1;
  std::string descriptor;
  if (!(in >> number >> descriptor) || number != SYS_read) return false;
  const std::string open_file =
      "/proc/self/fd/" +
      std::to_string(std::strtol(descriptor.c_str(), nullptr, 16));
  // Compared by identity: std::filesystem::equivalent refuses two FIFOs.
  struct stat opened {};
  struct stat wanted {};
  return ::stat(open_file.c_str(), &opened) == 0 &&
         ::stat(file.c_str(), &wanted) == 0 && opened.st_dev == wanted.st_dev &&
         opened.st_ino == wanted.st_ino;
}

}  // namespace ifpulse::testing
