#pragma once
// In-process spreadsheet reading for the "excel-json" conversion.
#include <expected>
#include <string>

#include "kalvexcore-common/json.hpp"

namespace kalvexcore_office::workbook {

// {"sheets": [{"name", "data", "merges"?}]} of an xlsx-family package, or the
// failure text ("failed to open workbook: ..." / "failed to read sheet ...").
std::expected<kalvex::json, std::string> read_xlsx(const std::string& path, std::string& sheet_error);

}  // namespace kalvexcore_office::workbook
