#include "kalvexcore-cron/skill_file.hpp"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "kalvex-memory/memory.hpp"
#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/fs.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvexcore_cron::skill_file {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::array<std::string_view, 5> kFrontmatterList{"skill-name", "one-line description", "your-skill-name",
                                                            "your skill name", "description of"};
constexpr std::array<std::string_view, 4> kBodyList{"(full skill.md body", "full skill.md body",
                                                     "(clear instructions for executing this task",
                                                     "<full instructions: output format, tone, sources to check"};

CronError invalid(std::string text) { return CronError::invalid_skill_content(std::move(text)); }

std::string normalize_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Lines of LF text; a final LF gives no extra empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::string join(const std::vector<std::string_view>& lines, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += sep;
    out += lines[i];
  }
  return out;
}

}  // namespace

const std::span<const std::string_view> kFrontmatterPlaceholders{kFrontmatterList};
const std::span<const std::string_view> kBodyPlaceholders{kBodyList};

CronResult<std::string> cron_skill_name(std::string_view job_id) {
  if (job_id.empty() || job_id.find('/') != std::string_view::npos || job_id.find('\\') != std::string_view::npos ||
      job_id.find("..") != std::string_view::npos) {
    return std::unexpected(invalid("invalid cron job id: " + std::string(job_id)));
  }
  return "cron-" + std::string(job_id);
}

CronResult<fs::path> cron_skill_dir(const fs::path& data_dir, std::string_view job_id) {
  auto name = cron_skill_name(job_id);
  if (!name) return std::unexpected(std::move(name.error()));
  return data_dir / "cron" / "skills" / *name;
}

CronResult<fs::path> cron_skill_file_path(const fs::path& data_dir, std::string_view job_id) {
  auto dir = cron_skill_dir(data_dir, job_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / "SKILL.md";
}

std::string content_hash(std::string_view text) {
  std::string bytes(kalvex::text::trim(normalize_breaks(text)));
  bytes += '\xff';
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(kalvex_memory::siphash13(bytes)));
  return out;
}

bool is_placeholder(std::string_view value, std::span<const std::string_view> placeholders) {
  std::string v(kalvex::text::trim(value));
  for (char& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (auto p : placeholders) {
    if (v.starts_with(p)) return true;
  }
  return false;
}

CronResult<ParsedSkill> parse_frontmatter(std::string_view text) {
  const std::string normalized = normalize_breaks(text);
  const auto lines = split_lines(normalized);
  if (lines.empty() || lines[0] != "---") return std::unexpected(invalid("skill file must start with YAML frontmatter"));
  std::size_t close = 1;
  while (close < lines.size() && lines[close] != "---") ++close;
  if (close == lines.size()) return std::unexpected(invalid("skill file is missing the closing frontmatter delimiter"));
  auto value_of = [&](std::string_view key) -> std::optional<std::string> {
    for (std::size_t i = 1; i < close; ++i) {
      if (lines[i].starts_with(key)) return std::string(kalvex::text::trim(lines[i].substr(key.size())));
    }
    return std::nullopt;
  };
  auto name = value_of("name:");
  if (!name || name->empty()) return std::unexpected(invalid("missing skill name"));
  auto description = value_of("description:");
  if (!description || description->empty()) return std::unexpected(invalid("missing skill description"));
  std::size_t first = close + 1;
  while (first < lines.size() && lines[first].empty()) ++first;
  std::vector<std::string_view> body(lines.begin() + static_cast<std::ptrdiff_t>(std::min(first, lines.size())),
                                     lines.end());
  return ParsedSkill{std::move(*name), std::move(*description), join(body, "\n")};
}

CronResult<ParsedSkill> validate_skill_content(std::string_view text) {
  auto parsed = parse_frontmatter(text);
  if (!parsed) return parsed;
  parsed->body = std::string(kalvex::text::trim(parsed->body));
  if (parsed->body.empty()) return std::unexpected(invalid("skill file body cannot be empty"));
  if (is_placeholder(parsed->name, kFrontmatterPlaceholders)) {
    return std::unexpected(invalid("skill name looks like a template placeholder"));
  }
  if (is_placeholder(parsed->description, kFrontmatterPlaceholders)) {
    return std::unexpected(invalid("skill description looks like a template placeholder"));
  }
  if (is_placeholder(parsed->body, kBodyPlaceholders)) {
    return std::unexpected(invalid("skill body looks like a template placeholder"));
  }
  return parsed;
}

std::string build_skill_content(std::string_view name, std::string_view description, std::string_view instructions,
                                const std::optional<std::string>& schedule) {
  const std::string normalized = normalize_breaks(description);
  std::vector<std::string_view> kept;
  for (auto line : split_lines(normalized)) {
    if (auto t = kalvex::text::trim(line); !t.empty()) kept.push_back(t);
  }
  std::string out = "---\nname: " + std::string(name) + "\ndescription: " + join(kept, " ") +
                    "\n---\n\nThis is a scheduled task: **" + std::string(name) + "**\n";
  if (schedule) out += "Schedule: " + *schedule + "\n";
  out +=
      "\n## Instructions\n\nYou are executing a scheduled task. Follow the instructions below directly.\n"
      "Do NOT ask clarifying questions \u2014 just execute the task and produce the result.\n\n";
  out += instructions;
  return out;
}

namespace {

std::string system_text(const std::error_code& ec) { return ec.message(); }

// The blocking part of a write: the folder, then the file replaced whole (a
// sibling renamed over it), so a killed writer leaves the old file or the
// new one and at most a sibling that the next start removes.
CronResult<fs::path> write_blocking(const fs::path& dir, const std::string& text) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(invalid(system_text(ec)));
  const fs::path target = dir / "SKILL.md";
  if (auto written = kalvex::replace_file_atomically(target, text)) return std::unexpected(invalid(system_text(written)));
  return target;
}

}  // namespace

asio::awaitable<CronResult<fs::path>> write_raw_skill_file(fs::path data_dir, std::string job_id, std::string text) {
  if (auto valid = validate_skill_content(text); !valid) co_return std::unexpected(std::move(valid.error()));
  auto dir = cron_skill_dir(data_dir, job_id);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  auto work = [dir = std::move(*dir), text = std::move(text)] { return write_blocking(dir, text); };
  co_return co_await kalvex::blocking(std::move(work));
}

asio::awaitable<CronResult<fs::path>> write_skill_file(fs::path data_dir, std::string job_id, std::string name,
                                                       std::string description, std::string instructions,
                                                       std::optional<std::string> schedule) {
  std::string text = build_skill_content(name, description, instructions, schedule);
  co_return co_await write_raw_skill_file(std::move(data_dir), std::move(job_id), std::move(text));
}

asio::awaitable<CronResult<std::optional<std::string>>> read_skill_content(fs::path data_dir, std::string job_id) {
  auto path = cron_skill_file_path(data_dir, job_id);
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto work = [path = std::move(*path)]() -> CronResult<std::optional<std::string>> {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
      if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(invalid(system_text(ec)));
      return std::optional<std::string>();
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(invalid("cannot open SKILL.md"));
    std::ostringstream text;
    text << in.rdbuf();
    std::string content = std::move(text).str();
    if (!kalvex::text::is_utf8(content)) return std::unexpected(invalid("stream did not contain valid UTF-8"));
    return std::optional<std::string>(std::move(content));
  };
  co_return co_await kalvex::blocking(std::move(work));
}

std::size_t remove_write_leftovers(const fs::path& data_dir) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(data_dir / "cron" / "skills", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) removed += kalvex::remove_replace_leftovers(it->path());
  }
  return removed;
}

asio::awaitable<CronResult<void>> delete_skill_file(fs::path data_dir, std::string job_id) {
  auto dir = cron_skill_dir(data_dir, job_id);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  auto work = [dir = std::move(*dir)]() -> CronResult<void> {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(invalid(system_text(ec)));
    return {};
  };
  co_return co_await kalvex::blocking(std::move(work));
}

}  // namespace kalvexcore_cron::skill_file
