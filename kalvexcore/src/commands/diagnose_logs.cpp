// `diagnose logs tail`: the last lines of the server's newest main log file,
// found by walking the log directory, filtered, and redacted like everything
// else the diagnose commands print.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "kalvexcore-common/text.hpp"
#include "kalvexcore/cmd_diagnose.hpp"

namespace kalvex::app::cmd_diagnose {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCommand = "diagnose logs tail";
constexpr std::string_view kSuffix = ".kalvexcore.log";

DiagnoseError logs_error(DiagnoseErrorCode code, std::string_view message, const fs::path& path) {
  return DiagnoseError{code, std::string(kCommand), message, {}}.field("path", path.string());
}

bool walkable_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);  // follows symbolic links; missing is not a directory
}

bool matches_log_name(const std::string& name) {
  return text::is_utf8(name) && name.size() >= 15 && name.ends_with(kSuffix);
}

bool wanted(std::string_view line, const std::optional<std::string>& conversation, bool errors_only) {
  if (conversation && line.find(*conversation) == std::string_view::npos) return false;
  if (!errors_only) return true;
  std::string lower(line);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("error") != std::string::npos || lower.find("warn") != std::string::npos ||
         lower.find("panic") != std::string::npos;
}

// The last `count` wanted lines, scanning from the end, in file order.
std::vector<std::string> select_lines(std::string_view text, std::size_t count,
                                      const std::optional<std::string>& conversation, bool errors_only) {
  std::vector<std::string> picked;
  std::size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') --end;  // a final line feed makes no empty last line
  bool more = !text.empty();
  while (more && picked.size() < count) {
    const std::size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = text.substr(begin, end - begin);
    if (line.ends_with('\r') && end < text.size()) line.remove_suffix(1);
    if (wanted(line, conversation, errors_only)) picked.push_back(redact_text(line));
    if (nl == std::string_view::npos) {
      more = false;
    } else {
      end = nl;
    }
  }
  std::reverse(picked.begin(), picked.end());
  return picked;
}

}  // namespace

bool collect_kalvexcore_logs(const fs::path& dir, int depth, std::vector<fs::path>& candidates) {
  if (depth == 7 || !walkable_dir(dir)) return true;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const fs::path path = it->path();
    if (walkable_dir(path)) {
      if (!collect_kalvexcore_logs(path, depth + 1, candidates)) return false;
    } else if (matches_log_name(path.filename().string())) {
      candidates.push_back(path);
    }
  }
  return !ec;
}

boost::asio::awaitable<Result<void>> run_logs() {
  auto payload = co_await read_optional_stdin_payload(kCommand);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  SelectorMeta selectors;
  const auto selector = payload->find("conversation_id");
  if (selector != payload->end() && selector->is_string() && selector->get_ref<const std::string&>() == "current") {
    auto id = required_env(kCommand, "KALVEX_CONVERSATION_ID");
    if (!id) co_return std::unexpected(std::move(id.error()));
    (*payload)["conversation_id"] = *id;
    selectors.insert(std::move(*id));
  }
  auto log_dir_text = optional_string_field(*payload, "log_dir");
  if (!log_dir_text) {
    log_dir_text = agent_env_value("KALVEX_LOG_DIR");
  }
  if (!log_dir_text) {
    co_return std::unexpected(
        DiagnoseError{DiagnoseErrorCode::EnvMissing, std::string(kCommand),
                      "missing log directory; set KALVEX_LOG_DIR or pass log_dir in stdin JSON", {}}
            .field("field", "KALVEX_LOG_DIR"));
  }
  auto count = optional_usize_field(*payload, "lines", 80, 1000, kCommand);
  if (!count) co_return std::unexpected(std::move(count.error()));
  const auto flag = payload->find("errors_only");
  const bool errors_only = flag != payload->end() && flag->is_boolean() && flag->get<bool>();
  const auto conversation = optional_string_field(*payload, "conversation_id");

  const fs::path log_dir(*log_dir_text);
  std::vector<fs::path> candidates;
  if (!collect_kalvexcore_logs(log_dir, 0, candidates)) {
    co_return std::unexpected(logs_error(DiagnoseErrorCode::LogReadFailed, "failed to read log directory", log_dir));
  }
  std::optional<fs::path> chosen;
  fs::file_time_type newest{};
  for (const auto& candidate : candidates) {
    std::error_code ec;
    const auto when = fs::last_write_time(candidate, ec);
    if (ec) continue;
    if (!chosen || when >= newest) {
      chosen = candidate;
      newest = when;
    }
  }
  if (!chosen) {
    co_return std::unexpected(logs_error(DiagnoseErrorCode::LogNotFound, "no *.kalvexcore.log files found", log_dir));
  }
  // One sized read: the whole file is checked as UTF-8 before its tail is
  // scanned, and a character-by-character copy was most of the command's time.
  std::ifstream in(*chosen, std::ios::binary | std::ios::ate);
  std::string content;
  if (in.is_open()) {
    const auto size = in.tellg();
    if (size > 0) {
      content.resize(static_cast<std::size_t>(size));
      in.seekg(0);
      in.read(content.data(), static_cast<std::streamsize>(content.size()));
      content.resize(static_cast<std::size_t>(in.gcount()));
    }
  }
  if (!in.is_open() || in.bad() || !text::is_utf8(content)) {
    co_return std::unexpected(logs_error(DiagnoseErrorCode::LogReadFailed, "failed to read log file", *chosen));
  }
  json data{{"file", chosen->string()},
            {"filters", {{"conversation_id", conversation ? json(*conversation) : json(nullptr)},
                         {"errors_only", errors_only}}},
            {"lines", select_lines(content, *count, conversation, errors_only)},
            {"log_dir", log_dir.string()}};
  co_return print_envelope(redact_value(std::move(data)), meta_from_map(std::move(selectors).into_map()), kCommand);
}

}  // namespace kalvex::app::cmd_diagnose
