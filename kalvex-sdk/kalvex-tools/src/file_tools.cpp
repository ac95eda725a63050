// Read, Write and Edit. File work runs on the blocking pool; the cache lock is
// held only around cache steps.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "kalvex-tools/builtin.hpp"
#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/fs.hpp"
#include "kalvexcore-common/process_umask.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvex_tools {

namespace {

constexpr std::size_t kBinaryProbeBytes = 8192;
constexpr const char* kUnchangedNotice =
    "File unchanged since last read. The content from the earlier Read tool_result in this conversation is still "
    "current \xE2\x80\x94 refer to that instead of re-reading.";

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

// The whole file, or the error text. A path a model named may hold anything:
// it is opened as kalvex::open_for_reading opens it (a named pipe never holds
// the thread, what is no regular file is refused) and read to at most the
// read limit (a device or a file that keeps growing costs no more than that).
std::expected<std::string, std::string> read_whole_file(const std::string& path) {
  auto bytes = kalvex::read_file_bytes(path, kMaxFileReadBytes);
  if (bytes) return std::move(*bytes);
  if (bytes.error() == kalvex::FsErrc::too_large) {
    return std::unexpected("larger than the " + std::to_string(kMaxFileReadBytes) + " byte read limit");
  }
  return std::unexpected(bytes.error().message());
}

// The refusal of what is there when it is no regular file (nothing there,
// or a directory, is left to the open to report).
std::optional<std::string> not_a_file_to_write(const std::string& path, bool follow_links) {
  struct stat st {};
  const int found = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (found != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return std::nullopt;
  return kalvex::make_error_code(kalvex::FsErrc::not_regular_file).message();
}

// Creates `path` or rewrites it in place (kalvex::rewrite_in_place: a write
// that does not fit leaves the old bytes), every byte; the error text on
// failure. A file created here is the user's work: its mode follows the
// user's umask, not the server's. Only a regular file is written: the opens
// do not wait (a pipe put there meanwhile fails or is refused on the
// descriptor), and without `follow_links` a link at the path is refused.
std::optional<std::string> write_whole_file(const std::string& path, std::string_view content, bool follow_links) {
  if (auto refused = not_a_file_to_write(path, follow_links)) return refused;
  constexpr int kFlags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
  if (fd >= 0) {
    if (kalvex::process_umask::user()) (void)::fchmod(fd, kalvex::process_umask::for_user(0666));
  } else if (errno == EEXIST) {
    fd = ::open(path.c_str(), kFlags | O_CREAT | (follow_links ? 0 : O_NOFOLLOW), 0666);
  }
  if (fd < 0) return errno_text(errno);
  kalvex::UniqueFd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return errno_text(errno);
  if (!S_ISREG(st.st_mode)) return kalvex::make_error_code(kalvex::FsErrc::not_regular_file).message();
  if (auto ec = kalvex::rewrite_in_place(file.get(), content)) return ec.message();
  if (::close(file.release()) != 0) return errno_text(errno);
  return std::nullopt;
}

// A non-negative JSON integer; anything else counts as absent.
std::optional<std::uint64_t> window_param(const json& input, const char* key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(key);
  if (it == input.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::string path_or_unknown(const json& input) {
  const auto* p = string_param(input, "file_path");
  return p ? *p : std::string("unknown");
}

std::string join_lines(std::initializer_list<const char*> lines) {
  std::string out;
  for (const char* l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

struct ReadOutcome {
  bool failed = false;
  bool binary = false;
  std::string text;
};

}  // namespace

const std::string* string_param(const json& input, const char* key) {
  if (!input.is_object()) return nullptr;
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

json object_schema(std::initializer_list<SchemaProperty> properties, std::initializer_list<const char*> required) {
  json props = json::object();
  for (const auto& p : properties) props[p.key] = json{{"type", p.type}, {"description", p.description}};
  json req = json::array();
  for (const char* r : required) req.push_back(r);
  return json{{"type", "object"}, {"properties", std::move(props)}, {"required", std::move(req)}};
}

// ---------------------------------------------------------------------------
// Read

std::string ReadTool::description() const {
  static const std::string text =
      join_lines({"Reads a file from the local filesystem. Returns content with line numbers.", "",
                  "Usage:", "- The file_path parameter must be an absolute path, not a relative path.",
                  "- By default, it reads the entire file. Use offset and limit for partial reads on large files.",
                  "- Results are returned with line numbers (1-based) followed by a tab and the line content.",
                  "- Binary files return \"(binary file, N bytes)\" instead of content.",
                  "- This tool can only read files, not directories. To list a directory, use ExecCommand with ls."});
  return text;
}

json ReadTool::input_schema() const {
  static const json schema = object_schema({{"file_path", "string", "The absolute path to the file to read"},
                                            {"offset", "integer", "Line number to start reading from (0-based)"},
                                            {"limit", "integer", "Maximum number of lines to read"}},
                                           {"file_path"});
  return schema;
}

std::string ReadTool::describe(const json& input) const { return "Read " + path_or_unknown(input); }

boost::asio::awaitable<ToolResult> ReadTool::execute(json input) const {
  const auto* path_param = string_param(input, "file_path");
  if (!path_param) co_return ToolResult::error("Missing required parameter: file_path");
  std::string path = *path_param;
  const auto offset = window_param(input, "offset");
  const auto limit = window_param(input, "limit");
  auto cache = cache_;

  auto work = [path, offset, limit, cache]() -> ReadOutcome {
    const auto mtime = file_mtime_ms(path);
    if (cache && mtime) {
      bool unchanged = cache->with([&](FileStateCache& c) {
        const FileState* s = c.get(path);
        return s && s->offset == offset && s->limit == limit && s->modified_ms == *mtime;
      });
      if (unchanged) return ReadOutcome{false, false, kUnchangedNotice};
    }
    auto bytes = read_whole_file(path);
    if (!bytes) return ReadOutcome{true, false, "Failed to read file " + path + ": " + bytes.error()};
    const auto probe = std::string_view(*bytes).substr(0, kBinaryProbeBytes);
    if (probe.find('\0') != std::string_view::npos) {
      return ReadOutcome{false, true, "(binary file, " + std::to_string(bytes->size()) + " bytes)"};
    }
    const std::string text = kalvex::text::lossy_utf8(std::move(*bytes));
    const auto lines = split_lines(text);
    const std::size_t n = lines.size();
    const std::size_t start = offset ? static_cast<std::size_t>(std::min<std::uint64_t>(*offset, n)) : 0;
    std::size_t end = n;
    if (limit) {
      const std::uint64_t wanted = *limit > n - start ? n : start + *limit;
      end = static_cast<std::size_t>(wanted);
    }
    std::string numbered = number_lines(lines, start, end);
    if (cache && mtime) {
      cache->with([&](FileStateCache& c) { c.insert(path, FileState{offset, limit, numbered, *mtime}); });
    }
    return ReadOutcome{false, false, std::move(numbered)};
  };
  ReadOutcome out = co_await kalvex::blocking(std::move(work));
  co_return ToolResult{std::move(out.text), out.failed};
}

// ---------------------------------------------------------------------------
// Write

std::string WriteTool::description() const {
  static const std::string text =
      join_lines({"Writes content to a file, creating parent directories if needed.", "",
                  "Usage:", "- This tool overwrites the existing file completely (not append).",
                  "- If the file already exists, you must use Read first to see its current content.",
                  "- Prefer Edit over Write for modifying existing files \xE2\x80\x94 Edit only sends the diff.",
                  "- Use Write only for creating new files or complete rewrites."});
  return text;
}

json WriteTool::input_schema() const {
  static const json schema = object_schema({{"file_path", "string", "The absolute path to the file to write"},
                                            {"content", "string", "The content to write to the file"}},
                                           {"file_path", "content"});
  return schema;
}

std::string WriteTool::describe(const json& input) const { return "Write to " + path_or_unknown(input); }

boost::asio::awaitable<ToolResult> WriteTool::execute(json input) const {
  const auto* path_param = string_param(input, "file_path");
  if (!path_param) co_return ToolResult::error("Missing required parameter: file_path");
  const auto* content_param = string_param(input, "content");
  if (!content_param) co_return ToolResult::error("Missing required parameter: content");
  std::string path = *path_param;
  std::string content = *content_param;
  auto cache = cache_;

  auto work = [path, content, cache]() -> ToolResult {
    struct stat st {};
    const char* word = ::stat(path.c_str(), &st) == 0 ? "Updated" : "Created";
    // A pipe, socket or device at the path is nothing to replace.
    if (auto refused = not_a_file_to_write(path, false)) return ToolResult::error("Failed to write file: " + *refused);
    const auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty() && ::stat(parent.c_str(), &st) != 0) {
      const std::error_code ec = kalvex::process_umask::create_directories_for_user(parent);
      if (ec) return ToolResult::error("Failed to create directories: " + ec.message());
    }
    // A link at the path gives way to the new file rather than leading the
    // write elsewhere; a file that was there keeps its owner, its group and
    // its mode less set-user-id and set-group-id (written in place where the
    // owner cannot be given to a new file). Only a rename that cannot be done
    // at the path falls back to writing there: after a full disk the old
    // bytes stay.
    kalvex::ReplaceFileOptions options;
    options.follow_links = false;
    if (kalvex::process_umask::user()) options.new_file_mode = kalvex::process_umask::for_user(0666);
    bool rename_refused = false;
    options.rename_refused = &rename_refused;
    const std::error_code failed = kalvex::replace_file_atomically(path, content, options);
    if (!failed) {
      update_cache_after_write(cache, path, content);
      return ToolResult::success(std::string(word) + " " + path + " (" + std::to_string(split_lines(content).size()) +
                                 " lines)");
    }
    if (!rename_refused) return ToolResult::error("Failed to write file: " + failed.message());
    const std::string rename_error = failed.message();
    if (auto err = write_whole_file(path, content, false)) return ToolResult::error("Failed to write file: " + *err);
    update_cache_after_write(cache, path, content);
    return ToolResult::success("Updated " + path + " (rename failed: " + rename_error + ", used direct write)");
  };
  co_return co_await kalvex::blocking(std::move(work));
}

// ---------------------------------------------------------------------------
// Edit

std::string EditTool::description() const {
  static const std::string text = join_lines(
      {"Performs exact string replacements in files.", "",
       "Usage:", "- You must use the Read tool first before editing a file.",
       "- The old_string must be unique in the file. If multiple matches exist, the edit will fail. Provide more "
       "surrounding context to make it unique, or use replace_all to change every occurrence.",
       "- Use replace_all for renaming variables or replacing all instances of a string.",
       "- Prefer Edit over Write for modifying existing files \xE2\x80\x94 Edit only sends the diff.",
       "- When matching text from Read output, preserve the exact indentation (tabs/spaces)."});
  return text;
}

json EditTool::input_schema() const {
  static const json schema = object_schema({{"file_path", "string", "The absolute path to the file to modify"},
                                            {"old_string", "string", "The text to replace"},
                                            {"new_string", "string", "The replacement text"},
                                            {"replace_all", "boolean", "Replace all occurrences (default false)"}},
                                           {"file_path", "old_string", "new_string"});
  return schema;
}

std::string EditTool::describe(const json& input) const { return "Edit " + path_or_unknown(input); }

namespace {

// Non-overlapping occurrences, left to right; an empty needle stands at every
// character boundary, the end included.
std::vector<std::size_t> occurrences(std::string_view text, std::string_view needle) {
  std::vector<std::size_t> at;
  if (needle.empty()) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto b = static_cast<unsigned char>(text[i]);
      if (b < 0x80 || b > 0xBF) at.push_back(i);
    }
    at.push_back(text.size());
    return at;
  }
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size())) {
    at.push_back(pos);
  }
  return at;
}

}  // namespace

boost::asio::awaitable<ToolResult> EditTool::execute(json input) const {
  const auto* path_param = string_param(input, "file_path");
  if (!path_param) co_return ToolResult::error("Missing required parameter: file_path");
  const auto* old_param = string_param(input, "old_string");
  if (!old_param) co_return ToolResult::error("Missing required parameter: old_string");
  const auto* new_param = string_param(input, "new_string");
  if (!new_param) co_return ToolResult::error("Missing required parameter: new_string");
  const bool replace_all = input.is_object() && input.contains("replace_all") && input["replace_all"].is_boolean() &&
                           input["replace_all"].get<bool>();
  std::string path = *path_param;
  std::string old_string = *old_param;
  std::string new_string = *new_param;
  auto cache = cache_;

  auto work = [path, old_string, new_string, replace_all, cache]() -> ToolResult {
    if (cache) {
      enum class Check { Ok, NotRead, Modified };
      const Check check = cache->with([&](FileStateCache& c) {
        const FileState* s = c.get(path);
        if (!s) return Check::NotRead;
        const auto now = file_mtime_ms(path);
        return now && *now != s->modified_ms ? Check::Modified : Check::Ok;
      });
      if (check == Check::NotRead) {
        return ToolResult::error("You must Read " + path +
                                 " before editing. Use the Read tool first so the file content is loaded into context.");
      }
      if (check == Check::Modified) {
        return ToolResult::error("File " + path +
                                 " has been modified externally since last read. Read the file again to see the "
                                 "current content before editing.");
      }
    }
    auto text = read_whole_file(path);
    if (!text) return ToolResult::error("Failed to read file " + path + ": " + text.error());
    if (!kalvex::text::is_utf8(*text)) {
      return ToolResult::error("Failed to read file " + path + ": stream did not contain valid UTF-8");
    }
    const auto at = occurrences(*text, old_string);
    if (at.empty()) return ToolResult::error("old_string not found in file");
    if (at.size() > 1 && !replace_all) {
      return ToolResult::error("Multiple matches found (" + std::to_string(at.size()) +
                               "). Use replace_all or provide more context.");
    }
    std::string updated;
    updated.reserve(text->size() + at.size() * new_string.size());
    std::size_t copied = 0;
    for (std::size_t pos : at) {
      updated.append(*text, copied, pos - copied);
      updated += new_string;
      copied = pos + old_string.size();
    }
    updated.append(*text, copied, std::string::npos);
    // Edit reads through a link and so writes through it.
    if (auto err = write_whole_file(path, updated, true)) return ToolResult::error("Failed to write file: " + *err);
    update_cache_after_write(cache, path, updated);
    return ToolResult::success("Edited " + path + ": replaced " + std::to_string(at.size()) + " occurrence(s)");
  };
  co_return co_await kalvex::blocking(std::move(work));
}

}  // namespace kalvex_tools
