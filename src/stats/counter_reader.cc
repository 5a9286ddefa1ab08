#include "stats/counter_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <limits>
#include <string>

#include "base/posix.h"

namespace ifpulse {

namespace {

// A counter is at most 20 digits; sysfs never hands out more than a page.
constexpr std::size_t READ_LIMIT = 4096;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// Composes the path into a zero-filled buffer. Returns false when it would
// not fit, so that no truncated path is ever opened.
bool compose_path(std::string_view path_template,
                  std::string_view interface_name,
                  std::array<char, PATH_BUFFER_SIZE>& buffer) {
  buffer.fill('\0');
  const std::size_t hole = path_template.find("%s");
  if (hole == std::string_view::npos) return false;
  const std::string_view before = path_template.substr(0, hole);
  const std::string_view after = path_template.substr(hole + 2);
  if (before.size() + interface_name.size() + after.size() >= buffer.size())
    return false;
  // An embedded NUL would silently name another file.
  if (interface_name.find('\0') != std::string_view::npos) return false;
  char* out = buffer.data();
  out = std::copy(before.begin(), before.end(), out);
  out = std::copy(interface_name.begin(), interface_name.end(), out);
  std::copy(after.begin(), after.end(), out);
  return true;
}

}  // namespace

bool parse_counter(std::string_view text, std::uint64_t& value) {
  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  if (i < text.size() && text[i] == '+') ++i;
  std::uint64_t result = 0;
  std::size_t digits = 0;
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    if (result > (MAX - digit) / 10) return false;
    result = result * 10 + digit;
  }
  if (digits == 0) return false;
  value = result;
  return true;
}

void read_counter(std::string_view path_template,
                  std::string_view interface_name,
                  std::uint64_t& destination) {
  std::array<char, PATH_BUFFER_SIZE> path;
  if (!compose_path(path_template, interface_name, path)) return;

  const unique_fd fd(
      retry_on_eintr([&] { return ::open(path.data(), O_RDONLY | O_CLOEXEC); }));
  if (!fd.valid()) return;

  std::array<char, READ_LIMIT> content;
  std::size_t length = 0;
  while (length < content.size()) {
    const ssize_t got = retry_on_eintr([&] {
      return ::read(fd.get(), content.data() + length, content.size() - length);
    });
    if (got < 0) return;
    if (got == 0) break;
    length += static_cast<std::size_t>(got);
  }
  parse_counter(std::string_view(content.data(), length), destination);
}

void read_counter_set(std::string_view interface_name, CounterSet& set,
                      std::string_view net_class_dir) {
  if (net_class_dir == NET_CLASS_DIR) {
    read_counter(TX_BYTES_TEMPLATE, interface_name, set.tx_bytes);
    read_counter(RX_BYTES_TEMPLATE, interface_name, set.rx_bytes);
    read_counter(TX_PACKETS_TEMPLATE, interface_name, set.tx_packets);
    read_counter(RX_PACKETS_TEMPLATE, interface_name, set.rx_packets);
    return;
  }
  // Another root only ever comes from tests; the templates keep their shape.
  const std::string prefix = std::string(net_class_dir) + "%s/statistics/";
  read_counter(prefix + "tx_bytes", interface_name, set.tx_bytes);
  read_counter(prefix + "rx_bytes", interface_name, set.rx_bytes);
  read_counter(prefix + "tx_packets", interface_name, set.tx_packets);
  read_counter(prefix + "rx_packets", interface_name, set.rx_packets);
}

}  // namespace ifpulse
