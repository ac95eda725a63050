#include "kalvexcore-common/text.hpp"
#include "kalvexcore-ai-agent/dev_prompt_dump.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "util/files.hpp"
#include "util/text_util.hpp"

namespace kalvexcore_ai_agent::dev_prompt_dump {

namespace fs = std::filesystem;

namespace {

std::int64_t clock_ms() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  return d.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::int64_t clock_ns() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  return d.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

std::string file_name(std::string_view kind, std::string_view conversation_id, std::optional<std::string_view> msg_id,
                      std::optional<std::string_view> session_id, std::optional<std::string_view> turn_id,
                      std::string_view ext) {
  std::optional<std::string_view> last = msg_id ? msg_id : session_id ? session_id : turn_id;
  return std::to_string(clock_ns()) + "-" + sanitize_segment(kind) + "-" + sanitize_segment(conversation_id) + "-" +
         sanitize_segment(last.value_or("")) + std::string(ext);
}

std::expected<fs::path, std::string> write_new(const fs::path& dir, const std::string& name, const std::string& text) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  const fs::path path = dir / name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  // An earlier file of the same name may have been made with other bits.
  (void)::fchmod(fd, 0600);
  const int err = detail::write_all_fd(fd, text);
  ::close(fd);
  if (err != 0) return std::unexpected(std::error_code(err, std::generic_category()).message());
  return path;
}

}  // namespace

fs::path dump_dir(const fs::path& data_dir) { return data_dir / "prompt-dumps"; }

std::expected<fs::path, std::string> write_dump_file(const fs::path& dir, const std::string& name,
                                                     const std::string& text) {
  return write_new(dir, name, text);
}

std::string sanitize_segment(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < 96; ++count) {
    const std::size_t start = i;
    const char32_t cp = kalvex::text::next_code_point(text, i);
    (void)start;
    const bool keep = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '-' ||
                      cp == '.' || cp == '_';
    out.push_back(keep ? static_cast<char>(cp) : '_');
  }
  return out.empty() ? "none" : out;
}

std::expected<fs::path, std::string> dump_prompt(const fs::path& dir, const PromptDump& d) {
  const std::int64_t created = clock_ms();
  const std::string name = file_name(d.kind, d.conversation_id, d.msg_id, d.session_id, d.turn_id, ".txt");
  std::string text;
  text += "kind: " + std::string(d.kind) + "\n";
  text += "backend: " + std::string(d.backend.value_or("none")) + "\n";
  text += "conversation_id: " + std::string(d.conversation_id) + "\n";
  text += "session_id: " + std::string(d.session_id.value_or("none")) + "\n";
  text += "msg_id: " + std::string(d.msg_id.value_or("none")) + "\n";
  text += "turn_id: " + std::string(d.turn_id.value_or("none")) + "\n";
  text += "created_at_ms: " + std::to_string(created) + "\n";
  text += "\n---- prompt ----\n";
  text += std::string(d.prompt) + "\n";
  return write_new(dir, name, text);
}

std::expected<fs::path, std::string> dump_agent_final_input(const fs::path& dir, AgentFinalInputDump d) {
  kalvex::json doc = kalvex::json::object();
  doc["backend"] = std::string(d.backend);
  doc["conversation_id"] = std::string(d.conversation_id);
  doc["created_at_ms"] = clock_ms();
  doc["input"] = std::move(d.input);
  doc["kind"] = std::string(d.kind);
  doc["msg_id"] = std::string(d.msg_id.value_or("none"));
  doc["resolved_context"] = std::move(d.resolved_context);
  doc["session_id"] = std::string(d.session_id.value_or("none"));
  doc["turn_id"] = std::string(d.turn_id.value_or("none"));
  const std::string name = file_name(d.kind, d.conversation_id, d.msg_id, d.session_id, d.turn_id, ".json");
  std::string text;
  try {
    text = doc.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("serialize dump: ") + e.what());
  }
  return write_new(dir, name, text);
}

}  // namespace kalvexcore_ai_agent::dev_prompt_dump
