#include "support/table_model.h"

namespace ifpulse::testing {

std::string shown_row(std::string_view name, const RowValues& values) {
  std::string r;
  append_row(r, name, values);
  return r;
}

std::string shown_rows(const std::vector<std::string>& names) {
  std::string rows;
  for (const std::string& name : names) rows += shown_row(name);
  return rows;
}

std::string frame_of(const std::string& rows) {
  std::string frame(CLEAR_SEQUENCE);
  append_header(frame);
  return frame + rows;
}

}  // namespace ifpulse::testing
