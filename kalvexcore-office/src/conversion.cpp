#include "kalvexcore-office/conversion.hpp"

#include <sys/stat.h>

#include <cstdio>

#include "kalvexcore-common/text.hpp"
#include "kalvexcore-runtime/resolver.hpp"
#include "kalvexcore-runtime/spawn.hpp"
#include "kalvexcore-runtime/vqdxcli.hpp"
#include "workbook.hpp"

namespace kalvexcore_office {

namespace spawn = kalvexcore_runtime::spawn;
using boost::asio::awaitable;

namespace {

std::optional<OfficeError> check_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return OfficeError::conversion("file not found: " + path);
  if (!S_ISREG(st.st_mode)) return OfficeError::conversion("not a file: " + path);
  return std::nullopt;
}

std::string os_text(const std::error_code& ec) { return ec.message() + " (os error " + std::to_string(ec.value()) + ")"; }

}  // namespace

namespace conversion {

std::optional<std::string> find_executable(std::string_view name) {
  auto p = kalvexcore_runtime::resolver::resolve_command_path(name);
  if (!p) return std::nullopt;
  return kalvex::text::lossy_utf8(p->native());
}

}  // namespace conversion

awaitable<ConversionService::Result> ConversionService::convert(std::string path, kalvex::api::ConversionTarget to) {
  switch (to) {
    case kalvex::api::ConversionTarget::Markdown: co_return co_await word_to_markdown(std::move(path));
    case kalvex::api::ConversionTarget::PptJson: co_return co_await ppt_to_json(std::move(path));
    case kalvex::api::ConversionTarget::ExcelJson: break;
  }
  co_return excel_to_json(path);
}

awaitable<ConversionService::Result> ConversionService::word_to_markdown(std::string path) {
  if (auto e = check_file(path)) co_return std::unexpected(std::move(*e));
  auto pandoc = conversion::find_executable("pandoc");
  if (!pandoc)
    co_return std::unexpected(OfficeError::tool_missing(
        "pandoc not installed. Install it via: brew install pandoc (macOS) or apt-get install pandoc (Linux)"));
  auto builder = spawn::Builder::clean_cli(*pandoc);
  builder.args({"-f", "docx", "-t", "markdown", "--wrap=none", path});
  auto out = co_await std::move(builder).output();
  if (!out) co_return std::unexpected(OfficeError::conversion("failed to run pandoc: " + os_text(out.error())));
  if (!out->status.success())
    co_return std::unexpected(OfficeError::conversion("pandoc failed: " + kalvex::text::lossy_utf8(out->stderr_bytes)));
  co_return kalvex::json(kalvex::text::lossy_utf8(std::move(out->stdout_bytes)));
}

awaitable<ConversionService::Result> ConversionService::ppt_to_json(std::string path) {
  if (auto e = check_file(path)) co_return std::unexpected(std::move(*e));
  std::optional<std::filesystem::path> tool;
  std::error_code ec;
  if (vqdxcli_path_ && std::filesystem::exists(*vqdxcli_path_, ec)) tool = vqdxcli_path_;
  else tool = kalvexcore_runtime::vqdxcli::resolve_vqdxcli_path();
  if (!tool) co_return std::unexpected(OfficeError::not_found());
  auto builder = spawn::Builder::clean_cli(tool->native());
  builder.args({"ppt2json", path});
  auto out = co_await std::move(builder).output();
  if (!out) co_return std::unexpected(OfficeError::conversion("failed to run VQDX-CLI ppt2json: " + os_text(out.error())));
  if (!out->status.success())
    co_return std::unexpected(
        OfficeError::conversion("VQDX-CLI ppt2json failed: " + kalvex::text::lossy_utf8(out->stderr_bytes)));
  kalvex::json value = kalvex::json::parse(out->stdout_bytes, nullptr, false);
  if (value.is_discarded()) {
    std::string why = "not one JSON document";
    try {
      const auto strict = kalvex::json::parse(out->stdout_bytes);
      (void)strict;
    } catch (const std::exception& e) {
      why = e.what();
    }
    co_return std::unexpected(OfficeError::conversion("failed to parse VQDX-CLI ppt2json output: " + why));
  }
  co_return value;
}

ConversionService::Result ConversionService::excel_to_json(const std::string& path) {
  if (auto e = check_file(path)) return std::unexpected(std::move(*e));
  auto book = workbook::read_workbook(path);
  if (!book) return std::unexpected(OfficeError::conversion(book.error()));
  return std::move(*book);
}

}  // namespace kalvexcore_office
