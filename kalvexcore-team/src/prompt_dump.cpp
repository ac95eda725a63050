#include "kalvexcore-team/prompt_dump.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fmt/format.h>

#include "kalvexcore-common/text.hpp"
#include "kalvexcore-common/timestamp.hpp"

namespace kalvexcore_team::prompt_dump {

namespace {

std::int64_t now_ns() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ns < 0 ? 0 : static_cast<std::int64_t>(ns);
}

// The whole text in one write, replacing a file of the same name, readable
// by the owner alone.
std::error_code write_private(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code ec;
  if (::fchmod(fd, 0600) != 0) ec = {errno, std::generic_category()};
  std::size_t done = 0;
  while (!ec && done < text.size()) {
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = {errno, std::generic_category()};
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && !ec) ec = {errno, std::generic_category()};
  return ec;
}

std::string_view role_text(TeammateRole role) { return kalvex::enum_text(role); }

}  // namespace

std::string sanitize_segment(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < 96) {
    const std::size_t start = i;
    kalvex::text::next_code_point(text, i);
    ++count;
    const bool single = i - start == 1;
    const char c = text[start];
    const bool keep = single && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                 c == '-' || c == '.' || c == '_');
    out += keep ? c : '_';
  }
  if (out.empty()) out = "none";
  return out;
}

DumpResult dump_team_tools_list(const std::optional<std::filesystem::path>& folder, const ToolsListDump& dump) {
  if (!folder) return NotWritten{};
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (ec) return ec;
  const auto ns = now_ns();
  auto path = *folder / fmt::format("{}-team-tools-list-{}-{}.json", ns, sanitize_segment(dump.team_id),
                                    sanitize_segment(dump.caller_slot_id));
  kalvex::json doc = kalvex::json::object();
  doc["caller_role"] = role_text(dump.caller_role);
  doc["caller_slot_id"] = dump.caller_slot_id;
  doc["created_at_ms"] = kalvex::timestamp::now_ms();
  doc["kind"] = "team-tools-list";
  doc["not_final_agent_tools"] = true;
  doc["scope"] = "team-mcp-server-tools-only";
  doc["team_id"] = dump.team_id;
  doc["tools"] = dump.tools;
  std::string text;
  try {
    text = doc.dump(2);
  } catch (const std::exception&) {
    return std::make_error_code(std::errc::illegal_byte_sequence);
  }
  if (auto werr = write_private(path, text)) return werr;
  return path;
}

DumpResult dump_team_wake_prompt(const std::optional<std::filesystem::path>& folder, const WakePromptDump& dump) {
  if (!folder) return NotWritten{};
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (ec) return ec;
  const auto created_ms = kalvex::timestamp::now_ms();
  const auto ns = now_ns();
  auto path = *folder / fmt::format("{}-team-wake-prompt-{}-{}.txt", ns, sanitize_segment(dump.team_id),
                                    sanitize_segment(dump.slot_id));
  std::string text = fmt::format(
      "kind: team-wake-prompt\nscope: team-wake-content-only\nnot_final_agent_input: true\nteam_id: {}\nslot_id: "
      "{}\nconversation_id: {}\nrole: {}\nneeds_role_prompt: {}\nunread_count: {}\ncreated_at_ms: {}\n\n---- prompt "
      "----\n",
      dump.team_id, dump.slot_id, dump.conversation_id, role_text(dump.role), dump.needs_role_prompt ? "true" : "false",
      dump.unread_count, created_ms);
  text += dump.prompt;
  text += '\n';
  if (auto werr = write_private(path, text)) return werr;
  return path;
}

}  // namespace kalvexcore_team::prompt_dump

namespace kalvexcore_team::visibility {

std::string strip_system_notes(std::string_view text) {
  constexpr std::string_view kMarker = "[SYSTEM NOTE:";
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const auto hit = text.find(kMarker, pos);
    if (hit == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, hit - pos));
    const auto close = text.find(']', hit + kMarker.size());
    if (close == std::string_view::npos) {
      out.append(text.substr(hit));
      break;
    }
    pos = close + 1;
    if (!out.empty() && out.back() == '\n' && pos < text.size() && text[pos] == '\n') ++pos;
  }
  return std::string(kalvex::text::trim(out));
}

}  // namespace kalvexcore_team::visibility
