#include "monitor/output.h"

#include "base/posix.h"
#include "monitor/rate_table.h"

namespace ifpulse {

namespace {

constexpr char CANCEL = '\x18';

// The repair that the last cut left owed, one byte at most; none when 0.
char owed_repair = 0;

// Records what a write of `text` that took `written` of its bytes left
// open.
void note_written(std::string_view text, std::size_t written) {
  if (written == 0) return;
  const bool clears = text.starts_with(CLEAR_SEQUENCE);
  // The whole clear sequence leaves the cursor at the start of a line.
  if (written == text.size() || (clears && written == CLEAR_SEQUENCE.size()))
    owed_repair = 0;
  else if (clears && written < CLEAR_SEQUENCE.size())
    owed_repair = CANCEL;
  else
    owed_repair = text[written - 1] == '\n' ? 0 : '\n';
}

// The repair owed, then `text`, each through `write`, which returns how
// many bytes of what it was given it wrote.
template <typename Write>
std::size_t write_repaired(std::string_view text, Write write) {
  if (owed_repair != 0) {
    const char repair = owed_repair;
    if (write(std::string_view(&repair, 1)) == 0) return 0;
    owed_repair = 0;
  }
  if (text.empty()) return 0;
  const std::size_t written = write(text);
  note_written(text, written);
  return written;
}

}  // namespace

std::size_t write_output(int fd, std::string_view text) {
  return write_repaired(
      text, [fd](std::string_view bytes) { return write_all(fd, bytes); });
}

std::size_t write_output_until(int fd, std::string_view text,
                               long long deadline_ms) {
  return write_repaired(text, [fd, deadline_ms](std::string_view bytes) {
    return write_until(fd, bytes, deadline_ms);
  });
}

}  // namespace ifpulse
