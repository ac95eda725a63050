#pragma once
// In-process spreadsheet reading for the "excel-json" conversion.
#include <expected>
#include <string>

#include "kalvexcore-common/json.hpp"

namespace kalvexcore_office::workbook {

// {"sheets": [{"name", "data", "merges"?}]} of an xlsx-family package, or the
// failure text ("failed to open workbook: ..." / "failed to read sheet ...").
std::expected<kalvex::json, std::string> read_xlsx(const std::string& path, std::string& sheet_error);
// The same for the other formats; merges are read for the xlsx family only.
std::expected<kalvex::json, std::string> read_xlsb(const std::string& path);
std::expected<kalvex::json, std::string> read_xls(const std::string& path);
std::expected<kalvex::json, std::string> read_ods(const std::string& path);
// The format picked from the file's content (not its name).
std::expected<kalvex::json, std::string> read_workbook(const std::string& path);

}  // namespace kalvexcore_office::workbook
