#include "support/table_model.h"

#include <array>
#include <cstdio>

namespace ifpulse::testing {

std::string shown_row(std::string_view shown_name, const RowValues& v) {
  std::array<char, 128> values;
  std::snprintf(values.data(), values.size(),
                " %12u %12u %13u %10u %10u %11u\n", v.in_kbits, v.out_kbits,
                v.sum_kbits, v.in_pps, v.out_pps, v.sum_pps);
  std::string row(shown_name);
  if (row.size() < 12) row.append(12 - row.size(), ' ');
  return row + values.data();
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
