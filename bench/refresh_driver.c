/* Runs one program with its standard output on a pipe, counts the frames
 * it writes and reports the program's whole CPU time per frame and its
 * peak resident memory.
 *
 * In "monitor" mode the program is the monitor: after every whole frame
 * the driver sends SIGUSR1 so that the pause is cut short and the next
 * refresh starts at once; a signal that arrived just before the pause began
 * is sent again after a short wait. After the last frame it sends SIGTERM.
 * The program may run under valgrind, which only makes it slower.
 * In "reference" mode the program writes its frames by itself and exits.
 *
 * usage: ifpulse_refresh_driver monitor|reference LINES_PER_FRAME FRAMES
 *                               PROGRAM [ARG...]
 * prints: frames=N cpu_us_per_frame=X hwm_kib=H hwm_early_kib=E
 */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

enum { RESEND_AFTER_MS = 30, EARLY_FRAME = 10 };

static long vm_hwm_kib(pid_t pid) {
  char path[64];
  char line[256];
  snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
  FILE *status = fopen(path, "r");
  if (status == NULL) return -1;
  long kib = -1;
  while (fgets(line, sizeof line, status) != NULL) {
    if (strncmp(line, "VmHWM:", 6) == 0) kib = atol(line + 6);
  }
  fclose(status);
  return kib;
}

int main(int argc, char **argv) {
  if (argc < 5) {
    fprintf(stderr,
            "usage: %s monitor|reference LINES_PER_FRAME FRAMES PROGRAM "
            "[ARG...]\n",
            argv[0]);
    return 2;
  }
  const int drive = strcmp(argv[1], "monitor") == 0;
  const long lines_per_frame = atol(argv[2]);
  const long frames_wanted = atol(argv[3]);

  int out[2];
  if (pipe(out) != 0) return 1;
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execv(argv[4], argv + 4);
    _exit(127);
  }
  close(out[1]);

  static char buffer[1 << 16];
  long lines = 0;
  long frames = 0;
  long hwm_early = -1;
  long hwm = -1;
  int done = 0;
  for (;;) {
    struct pollfd p = {out[0], POLLIN, 0};
    const int ready = poll(&p, 1, drive && !done ? RESEND_AFTER_MS : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      /* Before its first frame the monitor may not have caught SIGUSR1
       * yet, and the signal would end it; that frame needs no signal. */
      if (frames > 0 && lines == frames * lines_per_frame) kill(pid, SIGUSR1);
      continue;
    }
    const ssize_t got = read(out[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (done) continue;
    for (ssize_t i = 0; i < got; ++i) lines += buffer[i] == '\n';
    if (lines < (frames + 1) * lines_per_frame) continue;
    frames = lines / lines_per_frame;
    if (frames >= EARLY_FRAME && hwm_early < 0) hwm_early = vm_hwm_kib(pid);
    if (drive && frames >= frames_wanted) {
      hwm = vm_hwm_kib(pid);
      kill(pid, SIGTERM);
      done = 1;
    } else if (drive) {
      kill(pid, SIGUSR1);
    }
  }
  int status;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) return 1;
  if (!drive) hwm = usage.ru_maxrss;
  const double cpu_us =
      (double)usage.ru_utime.tv_sec * 1e6 + (double)usage.ru_utime.tv_usec +
      (double)usage.ru_stime.tv_sec * 1e6 + (double)usage.ru_stime.tv_usec;
  printf("frames=%ld cpu_us_per_frame=%.1f hwm_kib=%ld hwm_early_kib=%ld\n",
         frames, frames > 0 ? cpu_us / (double)frames : 0.0, hwm, hwm_early);
  return frames >= frames_wanted ? 0 : 1;
}
