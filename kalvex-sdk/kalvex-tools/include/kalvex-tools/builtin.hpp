#pragma once
// The built-in tools of the engine. The bootstrap registers, in this order,
// Read, Write, Edit, ExecCommand, Grep, Glob and ViewImage (Read, Write and
// Edit sharing one file cache when it is enabled), and ToolSearch last over
// the definitions of everything registered before it.
//
//   ToolRegistry reg = build_builtin_registry(config.file_cache, workspace, env);
//   reg.register_tool(std::make_shared<ToolSearchTool>(reg.definitions()));
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kalvex-tools/file_cache.hpp"
#include "kalvexcore-common/fs.hpp"
#include "kalvex-tools/tool.hpp"

namespace kalvex_tools {

// The most Read and Edit hold of one file (the server's read limit, as for
// the file routes): a larger file, or a source that does not end, is refused
// with an error once one byte more has been read.
inline constexpr std::size_t kMaxFileReadBytes = kalvex::kUserFileReadLimit;

class ReadTool final : public Tool {
 public:
  explicit ReadTool(SharedFileStateCache cache = nullptr) : cache_(std::move(cache)) {}
  std::string name() const override { return "Read"; }
  std::string description() const override;
  json input_schema() const override;
  bool is_concurrency_safe() const override { return true; }
  boost::asio::awaitable<ToolResult> execute(json input) const override;
  std::size_t max_result_size() const override { return 100000; }
  ToolCategory category() const override { return ToolCategory::Info; }
  std::string describe(const json& input) const override;

 private:
  SharedFileStateCache cache_;
};

class WriteTool final : public Tool {
 public:
  explicit WriteTool(SharedFileStateCache cache = nullptr) : cache_(std::move(cache)) {}
  std::string name() const override { return "Write"; }
  std::string description() const override;
  json input_schema() const override;
  bool is_concurrency_safe() const override { return false; }
  boost::asio::awaitable<ToolResult> execute(json input) const override;
  std::size_t max_result_size() const override { return 10000; }
  ToolCategory category() const override { return ToolCategory::Edit; }
  std::string describe(const json& input) const override;

 private:
  SharedFileStateCache cache_;
};

class EditTool final : public Tool {
 public:
  explicit EditTool(SharedFileStateCache cache = nullptr) : cache_(std::move(cache)) {}
  std::string name() const override { return "Edit"; }
  std::string description() const override;
  json input_schema() const override;
  bool is_concurrency_safe() const override { return false; }
  boost::asio::awaitable<ToolResult> execute(json input) const override;
  std::size_t max_result_size() const override { return 10000; }
  ToolCategory category() const override { return ToolCategory::Edit; }
  std::string describe(const json& input) const override;

 private:
  SharedFileStateCache cache_;
};

// How long one Grep call's search may run before its process group is
// ended: a search held by what it opens (a named pipe swapped in for the
// checked path waits for a writer for ever) ends with the call.
inline constexpr std::chrono::milliseconds kGrepTimeLimit{60000};

// Searches with "rg", or "grep" when "rg" cannot be started.
class GrepTool final : public Tool {
 public:
  explicit GrepTool(std::filesystem::path workspace, std::chrono::milliseconds time_limit = kGrepTimeLimit)
      : workspace_(std::move(workspace)), time_limit_(time_limit) {}
  std::string name() const override { return "Grep"; }
  std::string description() const override;
  json input_schema() const override;
  bool is_concurrency_safe() const override { return true; }
  boost::asio::awaitable<ToolResult> execute(json input) const override;
  std::size_t max_result_size() const override { return 20000; }
  ToolCategory category() const override { return ToolCategory::Info; }
  std::string describe(const json& input) const override;

 private:
  std::filesystem::path workspace_;
  std::chrono::milliseconds time_limit_;
};

class GlobTool final : public Tool {
 public:
  explicit GlobTool(std::filesystem::path workspace) : workspace_(std::move(workspace)) {}
  std::string name() const override { return "Glob"; }
  std::string description() const override;
  json input_schema() const override;
  bool is_concurrency_safe() const override { return true; }
  boost::asio::awaitable<ToolResult> execute(json input) const override;
  ToolCategory category() const override { return ToolCategory::Info; }
  std::string describe(const json& input) const override;

 private:
  std::filesystem::path workspace_;
};

// Runs a command line through a shell in the workspace, with a time limit.
class ExecCommandTool final : public Tool {
 public:
  // Later pairs of one name replace earlier ones.
  static ExecCommandTool new_with_env(std::filesystem::path working_dir,
                                     const std::vector<std::pair<std::string, std::string>>& env);
  explicit ExecCommandTool(std::filesystem::path working_dir, std::map<std::string, std::string> env = {})
      : working_dir_(std::move(working_dir)), env_(std::move(env)) {}

  std::string name() const override { return "ExecCommand"; }
  std::string description() const override;
  json input_schema() const override;
  bool is_concurrency_safe() const override { return false; }
  boost::asio::awaitable<ToolResult> execute(json input) const override;
  ToolCategory category() const override { return ToolCategory::Exec; }
  std::string describe(const json& input) const override;

 private:
  std::filesystem::path working_dir_;
  std::map<std::string, std::string> env_;
};

// The call's time limit: a non-negative integer "timeout" capped at 600000,
// else 120000.
std::uint64_t exec_timeout_ms(const json& input);

inline constexpr std::uint64_t kMaxImageBytes = 20971520;

// "image/png", "image/jpeg", "image/gif" or "image/webp" by signature.
std::optional<std::string> detect_image_media_type(std::string_view bytes);

class ViewImageTool final : public Tool {
 public:
  std::string name() const override { return "ViewImage"; }
  std::string description() const override;
  json input_schema() const override;
  bool is_concurrency_safe() const override { return true; }
  boost::asio::awaitable<ToolResult> execute(json input) const override;
  boost::asio::awaitable<ToolExecutionOutput> execute_with_follow_up(json input) const override;
  bool requires_image_input() const override { return true; }
  ToolCategory category() const override { return ToolCategory::Info; }
  std::string describe(const json& input) const override;
};

// Answers the model's search over deferred tools with their full definitions.
class ToolSearchTool final : public Tool {
 public:
  explicit ToolSearchTool(std::vector<ToolDef> tools) : tools_(std::move(tools)) {}
  std::string name() const override { return "ToolSearch"; }
  std::string description() const override;
  json input_schema() const override;
  bool is_concurrency_safe() const override { return true; }
  boost::asio::awaitable<ToolResult> execute(json input) const override;
  ToolCategory category() const override { return ToolCategory::Info; }

 private:
  std::vector<ToolDef> tools_;
};

// Read, Write, Edit, ExecCommand, Grep, Glob, ViewImage; the three file tools
// share one cache when `file_cache.enabled`.
ToolRegistry build_builtin_registry(const kalvex_config::FileCacheConfig& file_cache,
                                    const std::filesystem::path& workspace,
                                    const std::vector<std::pair<std::string, std::string>>& env);

// {"type":"object","properties":{...},"required":[...]} from (key, type,
// description) triples.
struct SchemaProperty {
  const char* key;
  const char* type;
  const char* description;
};
json object_schema(std::initializer_list<SchemaProperty> properties, std::initializer_list<const char*> required);

// The input's member as a string, when it is one.
const std::string* string_param(const json& input, const char* key);

}  // namespace kalvex_tools
