// ExecCommand, ViewImage, ToolSearch and the bootstrap's registry.
#include <sys/stat.h>
#include "kalvexcore-common/text_case.hpp"

#include <cerrno>
#include <system_error>

#include "kalvex-config/shell.hpp"
#include "kalvex-process/runner.hpp"
#include "kalvex-tools/builtin.hpp"
#include "kalvexcore-common/base64.hpp"
#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/fs.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvex_tools {

namespace {

constexpr std::string_view kExecLogTarget = "kalvex_tools::exec_command";
constexpr std::uint64_t kDefaultExecTimeoutMs = 120000;
constexpr std::uint64_t kMaxExecTimeoutMs = 600000;

std::string lines_text(std::initializer_list<const char*> lines) {
  std::string out;
  bool first = true;
  for (const char* l : lines) {
    if (!first) out += '\n';
    first = false;
    out += l;
  }
  return out;
}

}  // namespace

std::uint64_t exec_timeout_ms(const json& input) {
  if (!input.is_object()) return kDefaultExecTimeoutMs;
  auto it = input.find("timeout");
  if (it == input.end()) return kDefaultExecTimeoutMs;
  if (it->is_number_unsigned()) return std::min(it->get<std::uint64_t>(), kMaxExecTimeoutMs);
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return std::min(static_cast<std::uint64_t>(it->get<std::int64_t>()), kMaxExecTimeoutMs);
  }
  return kDefaultExecTimeoutMs;
}

using kalvex::text::unicode_lower;

// ---------------------------------------------------------------------------
// ExecCommand

ExecCommandTool ExecCommandTool::new_with_env(std::filesystem::path working_dir,
                                              const std::vector<std::pair<std::string, std::string>>& env) {
  std::map<std::string, std::string> map;
  for (const auto& [k, v] : env) map[k] = v;
  return ExecCommandTool(std::move(working_dir), std::move(map));
}

std::string ExecCommandTool::description() const {
  static const std::string text =
      lines_text({"Executes a shell command and returns its output.", "",
                  "IMPORTANT: Do NOT use ExecCommand when a dedicated tool is available:",
                  "- File search: use Glob (not find or ls)", "- Content search: use Grep (not grep or rg)",
                  "- Read files: use Read (not cat, head, or tail)", "- Edit files: use Edit (not sed or awk)",
                  "- Write files: use Write (not echo or cat with heredoc)", "", "# Instructions",
                  "- Use absolute paths to avoid working directory confusion.",
                  "- When issuing multiple independent commands, make parallel tool calls instead of chaining "
                  "them. Use `&&` only when commands depend on each other.",
                  "- You may specify an optional timeout in milliseconds (default 120000, max 600000).", "",
                  "# Git safety", "- Never force push, reset --hard, or use --no-verify unless explicitly asked.",
                  "- Prefer creating new commits over amending existing ones."});
  return text;
}

json ExecCommandTool::input_schema() const {
  static const json schema =
      object_schema({{"cmd", "string", "The command to execute"},
                     {"shell", "string",
                      "Optional shell override: auto, powershell, pwsh, cmd, bash, zsh, sh, or an executable path"},
                     {"timeout", "integer", "Timeout in milliseconds (default 120000, max 600000)"}},
                    {"cmd"});
  return schema;
}

std::string ExecCommandTool::describe(const json& input) const {
  const auto* cmd = string_param(input, "cmd");
  if (!cmd) return "Execute: ";
  return "Execute: " + std::string(truncate_utf8(*cmd, 80));
}

boost::asio::awaitable<ToolResult> ExecCommandTool::execute(json input) const {
  const auto* cmd_param = string_param(input, "cmd");
  if (!cmd_param) co_return ToolResult::error("Missing required parameter: cmd");
  const std::string cmd = *cmd_param;
  const auto* shell_param = string_param(input, "shell");
  auto shell = kalvex_config::resolve_shell(shell_param ? std::optional<std::string_view>(*shell_param) : std::nullopt);
  if (!shell) co_return ToolResult::error("Invalid shell: " + shell.error().message());
  kalvex::log::info(kExecLogTarget, "ExecCommandTool executing",
                    {{"cwd", working_dir_.string()},
                     {"shell_kind", std::string(kalvex_config::shell_kind_name(shell->kind))},
                     {"shell_path", shell->path.string()}});
  const std::uint64_t timeout_ms = exec_timeout_ms(input);

  auto builder = kalvex_config::shell_command_builder(*shell, cmd, false);
  for (const auto& [k, v] : env_) builder.env(k, v);
  builder.current_dir(working_dir_);
  kalvex_process::CommandRunner runner(std::move(builder), std::chrono::milliseconds(timeout_ms),
                                       std::chrono::milliseconds(250));
  auto outcome = co_await std::move(runner).run();
  if (!outcome) co_return ToolResult::error("Failed to execute command: " + outcome.error().message());
  const std::string out = kalvex::text::lossy_utf8(std::move(outcome->stdout_bytes));
  const std::string err = kalvex::text::lossy_utf8(std::move(outcome->stderr_bytes));
  if (outcome->timed_out) {
    co_return ToolResult::error("Command timed out after " + std::to_string(timeout_ms) + "ms\nSTDOUT:\n" + out +
                                "\nSTDERR:\n" + err);
  }
  const int code = outcome->exit_code.value_or(-1);
  co_return ToolResult{"Exit code: " + std::to_string(code) + "\nSTDOUT:\n" + out + "\nSTDERR:\n" + err, code != 0};
}

// ---------------------------------------------------------------------------
// ViewImage

std::optional<std::string> detect_image_media_type(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return "image/gif";
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

std::string ViewImageTool::description() const {
  return "Loads an image from an absolute local file path and attaches it to the next model turn. Use this when you "
         "need to inspect an image attachment.";
}

json ViewImageTool::input_schema() const {
  static const json schema =
      object_schema({{"file_path", "string", "Absolute path to a JPEG, PNG, GIF, or WebP image"}}, {"file_path"});
  return schema;
}

std::string ViewImageTool::describe(const json& input) const {
  const auto* p = string_param(input, "file_path");
  return "View image " + (p ? *p : std::string("unknown"));
}

namespace {

std::string image_size_limit_text() { return "Image exceeds the " + std::to_string(kMaxImageBytes) + " byte size limit"; }

// The data URL of the image, or the failure text.
std::expected<std::string, std::string> load_image(const json& input) {
  const auto* p = string_param(input, "file_path");
  if (!p || kalvex::text::trim(*p).empty()) return std::unexpected("Missing required parameter: file_path");
  const std::string path = *p;
  if (path.front() != '/') return std::unexpected("file_path must be an absolute path");
  const std::string file_name = std::filesystem::path(path).filename().string();
  const auto dot = file_name.rfind('.');
  // A name that is only a dot-file (".png") has no extension, as with any path library.
  if (dot == std::string::npos || dot == 0 || !kalvex::text::is_utf8(file_name)) {
    return std::unexpected("Image path must have a supported extension");
  }
  const std::string ext = file_name.substr(dot + 1);
  if (ext.empty()) return std::unexpected("Image path must have a supported extension");
  auto ext_type = kalvex_types::extension_to_image_media_type(ext);
  if (!ext_type) return std::unexpected("Unsupported image extension: " + ext);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected("Failed to read image metadata: " + std::error_code(errno, std::system_category()).message());
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected("Image path is not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxImageBytes) return std::unexpected(image_size_limit_text());
  // Opened without waiting and checked again on the descriptor: a pipe or
  // device put in the file's place since the stat is refused, not read.
  auto opened = kalvex::open_for_reading(path);
  if (!opened) {
    if (opened.error() == kalvex::FsErrc::not_regular_file || opened.error() == std::errc::is_a_directory) {
      return std::unexpected("Image path is not a regular file");
    }
    return std::unexpected("Failed to read image: " + opened.error().message());
  }
  if (opened->size > kMaxImageBytes) return std::unexpected(image_size_limit_text());
  auto read = kalvex::read_to_end(opened->fd.get(), kMaxImageBytes);
  if (!read) return std::unexpected("Failed to read image: " + read.error().message());
  const std::string bytes = std::move(*read);
  if (bytes.size() > kMaxImageBytes) return std::unexpected(image_size_limit_text());
  auto content_type = detect_image_media_type(bytes);
  if (!content_type) return std::unexpected("File content is not a supported JPEG, PNG, GIF, or WebP image");
  if (*content_type != *ext_type) {
    return std::unexpected("Image content type " + *content_type + " does not match extension type " + *ext_type);
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::string url = "data:" + *content_type + ";base64," + kalvex::base64::encode({data, bytes.size()});
  kalvex_types::ImageUrl image{url};
  if (auto ok = image.validate(); !ok) return std::unexpected("Failed to prepare image input: " + ok.error().message());
  return url;
}

}  // namespace

boost::asio::awaitable<ToolExecutionOutput> ViewImageTool::execute_with_follow_up(json input) const {
  const auto* p = string_param(input, "file_path");
  const std::string shown = p ? *p : std::string("unknown");
  auto work = [input = std::move(input)] { return load_image(input); };
  auto loaded = co_await kalvex::blocking(std::move(work));
  ToolExecutionOutput out;
  if (!loaded) {
    out.result = ToolResult::error(std::move(loaded.error()));
    co_return out;
  }
  out.result = ToolResult::success("Image loaded from " + shown + " and attached to the next model turn.");
  out.follow_up.emplace_back(kalvex_types::ImageBlock{kalvex_types::ImageUrl{std::move(*loaded)}});
  co_return out;
}

boost::asio::awaitable<ToolResult> ViewImageTool::execute(json input) const {
  auto out = co_await execute_with_follow_up(std::move(input));
  co_return std::move(out.result);
}

// ---------------------------------------------------------------------------
// ToolSearch

std::string ToolSearchTool::description() const {
  return "Search for deferred tools and load their full schema. Use this before calling any deferred tool.";
}

json ToolSearchTool::input_schema() const {
  static const json schema = object_schema({{"query", "string", "Tool name or keyword to search for"}}, {"query"});
  return schema;
}

boost::asio::awaitable<ToolResult> ToolSearchTool::execute(json input) const {
  const auto* q = string_param(input, "query");
  if (!q || q->empty()) co_return ToolResult::error("Error: query is required");
  const std::string needle = unicode_lower(*q);
  json matches = json::array();
  for (const auto& def : tools_) {
    if (!def.deferred) continue;
    if (unicode_lower(def.name).find(needle) == std::string::npos &&
        unicode_lower(def.description).find(needle) == std::string::npos) {
      continue;
    }
    matches.push_back(json{{"description", def.description}, {"name", def.name}, {"parameters", def.parameters}});
  }
  if (matches.empty()) co_return ToolResult::success("No deferred tools matching \"" + *q + "\" found.");
  co_return ToolResult::success(kalvex::dump_json(matches, 2));
}

// ---------------------------------------------------------------------------

ToolRegistry build_builtin_registry(const kalvex_config::FileCacheConfig& file_cache,
                                    const std::filesystem::path& workspace,
                                    const std::vector<std::pair<std::string, std::string>>& env) {
  SharedFileStateCache cache = file_cache.enabled ? make_shared_file_cache(file_cache) : nullptr;
  ToolRegistry reg;
  reg.register_tool(std::make_shared<ReadTool>(cache));
  reg.register_tool(std::make_shared<WriteTool>(cache));
  reg.register_tool(std::make_shared<EditTool>(cache));
  reg.register_tool(std::make_shared<ExecCommandTool>(ExecCommandTool::new_with_env(workspace, env)));
  reg.register_tool(std::make_shared<GrepTool>(workspace));
  reg.register_tool(std::make_shared<GlobTool>(workspace));
  reg.register_tool(std::make_shared<ViewImageTool>());
  return reg;
}

}  // namespace kalvex_tools
