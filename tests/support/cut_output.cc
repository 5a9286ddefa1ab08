#include "support/cut_output.h"

namespace ifpulse::testing {

namespace {

constexpr std::string_view CLEAR = "\x1b[H\x1b[J";

}  // namespace

std::string repair_after(std::string_view written) {
  // The clear sequence leaves the cursor at the start of a line.
  if (written.empty() || written.ends_with('\n') || written.ends_with(CLEAR))
    return "";
  if (written.size() < CLEAR.size() && CLEAR.starts_with(written))
    return "\x18";
  return "\n";
}

::testing::AssertionResult cut_frame_then(std::string_view output,
                                          std::string_view frame,
                                          std::string_view tail) {
  if (!output.ends_with(tail))
    return ::testing::AssertionFailure()
           << "the output does not end with \"" << tail << "\"";
  const std::string_view cut = output.substr(0, output.size() - tail.size());
  // The cut part of the frame is all of `cut`, or all of it but the one
  // byte of a repair.
  for (const std::size_t repair_size : {0, 1}) {
    if (cut.size() < repair_size) continue;
    const std::size_t size = cut.size() - repair_size;
    if (size >= frame.size()) continue;
    const std::string_view written = frame.substr(0, size);
    if (cut == std::string(written) + repair_after(written))
      return ::testing::AssertionSuccess();
  }
  const std::size_t shown = std::min<std::size_t>(cut.size(), 16);
  return ::testing::AssertionFailure()
         << "the output before \"" << tail << "\" is not a part of the frame"
         << " cut short after " << cut.size() << " bytes and its repair; it"
         << " ends with \"" << cut.substr(cut.size() - shown) << "\"";
}

}  // namespace ifpulse::testing
