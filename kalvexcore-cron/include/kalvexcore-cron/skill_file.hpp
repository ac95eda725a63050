#pragma once
// A job's own skill: "cron/skills/cron-<job id>/SKILL.md" under the data
// directory, a frontmatter block (name, description) and a body of
// instructions. Naming, the format's rules, building one from a job's
// values, a content hash of a text, and the atomic write, read and deletion.
// Every failure is CronError::InvalidSkillContent.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kalvexcore-cron/types.hpp"

namespace kalvexcore_cron::skill_file {

struct ParsedSkill {
  std::string name;
  std::string description;
  std::string body;
  friend bool operator==(const ParsedSkill&, const ParsedSkill&) = default;
};

// "cron-" + the id; an empty id, or one holding "/", "\" or "..", is
// refused: it names no folder of its own.
CronResult<std::string> cron_skill_name(std::string_view job_id);
CronResult<std::filesystem::path> cron_skill_dir(const std::filesystem::path& data_dir, std::string_view job_id);
CronResult<std::filesystem::path> cron_skill_file_path(const std::filesystem::path& data_dir, std::string_view job_id);

// 16 lower-case hex digits of SipHash-1-3 (zero keys) over the text with its
// line breaks made LF and its white space trimmed, then one byte 0xFF.
std::string content_hash(std::string_view text);

extern const std::span<const std::string_view> kFrontmatterPlaceholders;
extern const std::span<const std::string_view> kBodyPlaceholders;
bool is_placeholder(std::string_view value, std::span<const std::string_view> placeholders);

CronResult<ParsedSkill> parse_frontmatter(std::string_view text);
// The parsed skill with its body trimmed, or why it is refused.
CronResult<ParsedSkill> validate_skill_content(std::string_view text);
std::string build_skill_content(std::string_view name, std::string_view description, std::string_view instructions,
                                const std::optional<std::string>& schedule);

// Validates, then replaces SKILL.md whole (kalvex::replace_file_atomically:
// readers see the old text or the new one). Gives the SKILL.md path.
boost::asio::awaitable<CronResult<std::filesystem::path>> write_raw_skill_file(std::filesystem::path data_dir,
                                                                              std::string job_id, std::string text);
boost::asio::awaitable<CronResult<std::filesystem::path>> write_skill_file(std::filesystem::path data_dir,
                                                                          std::string job_id, std::string name,
                                                                          std::string description,
                                                                          std::string instructions,
                                                                          std::optional<std::string> schedule);
// The stored text as it is; none when the job has no SKILL.md.
boost::asio::awaitable<CronResult<std::optional<std::string>>> read_skill_content(std::filesystem::path data_dir,
                                                                                 std::string job_id);
// Removes the job's skill folder; nothing there counts as removed.
boost::asio::awaitable<CronResult<void>> delete_skill_file(std::filesystem::path data_dir, std::string job_id);
// Removes from every job's skill folder what a writer killed before its
// rename left; how many went. For the start, before any write. Blocking.
std::size_t remove_write_leftovers(const std::filesystem::path& data_dir);

}  // namespace kalvexcore_cron::skill_file
