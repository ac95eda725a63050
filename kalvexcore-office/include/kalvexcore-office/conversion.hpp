#pragma once
// Document conversion: Word to markdown by pandoc, PowerPoint to JSON by
// VQDX-CLI's "ppt2json".
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "api-types/office.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-office/error.hpp"

namespace kalvexcore_office {

namespace conversion {
// The first executable file of that name on PATH, as text.
std::optional<std::string> find_executable(std::string_view name);
}  // namespace conversion

class ConversionService {
 public:
  explicit ConversionService(std::optional<std::filesystem::path> vqdxcli_path = std::nullopt)
      : vqdxcli_path_(std::move(vqdxcli_path)) {}

  using Result = std::expected<kalvex::json, OfficeError>;
  boost::asio::awaitable<Result> convert(std::string path, kalvex::api::ConversionTarget to);
  boost::asio::awaitable<Result> word_to_markdown(std::string path);
  boost::asio::awaitable<Result> ppt_to_json(std::string path);
  Result excel_to_json(const std::string& path);

 private:
  std::optional<std::filesystem::path> vqdxcli_path_;
};

}  // namespace kalvexcore_office
