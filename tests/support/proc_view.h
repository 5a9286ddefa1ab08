// What /proc shows of a process: its files, its state, the fields of its
// status, the signals pending for it and caught by it, and the system call
// it is blocked in.

#ifndef IFPULSE_TESTS_SUPPORT_PROC_VIEW_H_
#define IFPULSE_TESTS_SUPPORT_PROC_VIEW_H_

#include <sys/syscall.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ifpulse::testing {

// The whole of /proc/PID/`file` (such as "status", "syscall" or
// "limits"), or empty when it cannot be read.
std::string proc_file(pid_t pid, std::string_view file);

// The fields of /proc/PID/stat after the command name, the state first;
// empty when there is no such process.
std::vector<std::string> stat_fields(pid_t pid);

// The state letter that /proc/PID/stat shows for `pid` ('R', 'S', 'T',
// 'Z', ...), or 0 when there is no such process.
char process_state(pid_t pid);

// The number after `key:` in /proc/PID/status, read in `base` (10 for
// counts and sizes, 16 for the signal masks); none when it is not there.
std::optional<unsigned long long> status_field(pid_t pid, std::string_view key,
                                               int base = 10);

// The signals pending for `pid`, its own and its thread group's (SigPnd
// and ShdPnd); none when it has no such file (it is gone).
std::optional<unsigned long long> pending_signals(pid_t pid);

// True when `pid` catches SIGTERM (SigCgt): the monitor has its handlers.
bool has_handlers(pid_t pid);

// True when `pid` is blocked in the system call `number` (SYS_pselect6,
// ...), as /proc/PID/syscall shows.
bool blocked_in(pid_t pid, long number);

// True when `pid` has its handlers and is blocked in the system call
// `number`: the monitor waits where a test means it to.
bool waits_in(pid_t pid, long number);

// The call that poll(2) makes: targets without SYS_poll have only ppoll.
#ifdef SYS_poll
inline constexpr long POLL_CALL = SYS_poll;
#else
inline constexpr long POLL_CALL = SYS_ppoll;
#endif

// True when thread `tid` of this process sleeps in read(2) on the file
// `file`, as /proc/self/task/TID/syscall shows.
bool thread_waits_in_read(pid_t tid, const std::filesystem::path& file);

}  // namespace ifpulse::testing

#endif  // IFPULSE_TESTS_SUPPORT_PROC_VIEW_H_
