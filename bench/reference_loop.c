/* The least work one refresh can be, done the plain way: list the
 * directory, sort the names, then for every interface open each of its four
 * counter files by its full path with fopen, read it with fscanf("%llu")
 * and close it, format every row into one buffer with sprintf and write the
 * buffer. It does that a given number of times and exits, so that its CPU
 * time per refresh is the yardstick the monitor is measured against.
 *
 * It spends nothing on matching interfaces across refreshes: rows are
 * compared by position, which is right whenever the listing is stable.
 *
 * usage: ifpulse_reference_loop REFRESHES [NET_CLASS_DIR]
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { NAME_SLOT = 256, PATH_SIZE = 512, ROW_ROOM = 400 };

typedef char NameSlot[NAME_SLOT];
typedef unsigned long long CounterRow[4];

static const char *const COUNTERS[4] = {"tx_bytes", "rx_bytes", "tx_packets",
                                        "rx_packets"};

/* A benchmark has no use for a refresh without memory: it stops. */
static void *grow(void *block, size_t size) {
  void *grown = realloc(block, size);
  if (grown == NULL) exit(1);
  return grown;
}

static int compare_slots(const void *a, const void *b) {
  return strcmp((const char *)a, (const char *)b);
}

static void read_one(const char *root, const char *name, const char *counter,
                     unsigned long long *value) {
  char path[PATH_SIZE];
  memset(path, 0, sizeof path);
  snprintf(path, sizeof path, "%s%s/statistics/%s", root, name, counter);
  FILE *file = fopen(path, "r");
  if (file == NULL) return;
  if (fscanf(file, "%llu", value) != 1) {
    /* the value is left as it was */
  }
  fclose(file);
}

static void write_all(const char *data, size_t size) {
  while (size > 0) {
    ssize_t written = write(STDOUT_FILENO, data, size);
    if (written <= 0) return;
    data += written;
    size -= (size_t)written;
  }
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s REFRESHES [NET_CLASS_DIR]\n", argv[0]);
    return 2;
  }
  const long refreshes = atol(argv[1]);
  const char *root = argc > 2 ? argv[2] : "/sys/class/net/";

  NameSlot *names = NULL;
  CounterRow *now = NULL;
  CounterRow *before = NULL;
  size_t capacity = 0;
  size_t before_count = 0;
  char *frame = NULL;
  size_t frame_capacity = 0;

  for (long r = 0; r < refreshes; ++r) {
    size_t count = 0;
    DIR *dir = opendir(root);
    if (dir != NULL) {
      struct dirent *entry;
      while ((entry = readdir(dir)) != NULL) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
          continue;
        if (count == capacity) {
          capacity = capacity ? capacity * 2 : 128;
          names = grow(names, capacity * sizeof *names);
          now = grow(now, capacity * sizeof *now);
          before = grow(before, capacity * sizeof *before);
        }
        memset(names[count], 0, NAME_SLOT);
        memcpy(names[count], entry->d_name,
               strnlen(entry->d_name, NAME_SLOT - 1));
        ++count;
      }
      closedir(dir);
    }
    qsort(names, count, NAME_SLOT, compare_slots);

    const size_t need = 256 + count * ROW_ROOM;
    if (need > frame_capacity) {
      frame_capacity = need;
      frame = grow(frame, frame_capacity);
    }
    size_t length = (size_t)sprintf(frame, "%c[H%c[J", 27, 27);
    length +=
        (size_t)sprintf(frame + length, "%-12s %12s %12s %13s %10s %10s %11s\n",
                        "Iface", "In(kbit/s)", "Out(kbit/s)", "Sum(kbit/s)",
                        "In(pps)", "Out(pps)", "Sum(pps)");
    memset(frame + length, '-', 86);
    length += 86;
    frame[length++] = '\n';

    for (size_t i = 0; i < count; ++i) {
      memset(now[i], 0, sizeof now[i]);
      for (int c = 0; c < 4; ++c)
        read_one(root, names[i], COUNTERS[c], &now[i][c]);
      const unsigned long long *last = i < before_count ? before[i] : now[i];
      const uint64_t tx_bytes = now[i][0] - last[0];
      const uint64_t rx_bytes = now[i][1] - last[1];
      const uint32_t tx_packets = (uint32_t)(now[i][2] - last[2]);
      const uint32_t rx_packets = (uint32_t)(now[i][3] - last[3]);
      length += (size_t)sprintf(
          frame + length, "%-12s %12u %12u %13u %10u %10u %11u\n", names[i],
          (unsigned)(rx_bytes >> 7), (unsigned)(tx_bytes >> 7),
          (unsigned)((rx_bytes + tx_bytes) >> 7), rx_packets, tx_packets,
          rx_packets + tx_packets);
    }
    write_all(frame, length);
    CounterRow *swap = before;
    before = now;
    now = swap;
    before_count = count;
  }
  free(names);
  free(now);
  free(before);
  free(frame);
  return 0;
}
