#include "kalvexcore-team/prompt_dump.hpp"

#include <chrono>
#include <fmt/format.h>

#include "kalvexcore-ai-agent/dev_prompt_dump.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-common/timestamp.hpp"

namespace kalvexcore_team::prompt_dump {

namespace {

std::int64_t now_ns() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ns < 0 ? 0 : static_cast<std::int64_t>(ns);
}

DumpResult write_dump(const std::filesystem::path& folder, const std::string& name, const std::string& text) {
  auto written = kalvexcore_ai_agent::dev_prompt_dump::write_dump_file(folder, name, text);
  if (!written) return DumpFailed{std::move(written.error())};
  return std::move(*written);
}

std::string_view role_text(TeammateRole role) { return kalvex::enum_text(role); }

}  // namespace

std::string sanitize_segment(std::string_view text) {
  return kalvexcore_ai_agent::dev_prompt_dump::sanitize_segment(text);
}

DumpResult dump_team_tools_list(const std::optional<std::filesystem::path>& folder, const ToolsListDump& dump) {
  if (!folder) return NotWritten{};
  const auto ns = now_ns();
  const auto name = fmt::format("{}-team-tools-list-{}-{}.json", ns, sanitize_segment(dump.team_id),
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
  } catch (const std::exception& e) {
    return DumpFailed{e.what()};
  }
  return write_dump(*folder, name, text);
}

DumpResult dump_team_wake_prompt(const std::optional<std::filesystem::path>& folder, const WakePromptDump& dump) {
  if (!folder) return NotWritten{};
  const auto created_ms = kalvex::timestamp::now_ms();
  const auto ns = now_ns();
  const auto name = fmt::format("{}-team-wake-prompt-{}-{}.txt", ns, sanitize_segment(dump.team_id),
                                sanitize_segment(dump.slot_id));
  std::string text = fmt::format(
      "kind: team-wake-prompt\nscope: team-wake-content-only\nnot_final_agent_input: true\nteam_id: {}\nslot_id: "
      "{}\nconversation_id: {}\nrole: {}\nneeds_role_prompt: {}\nunread_count: {}\ncreated_at_ms: {}\n\n---- prompt "
      "----\n",
      dump.team_id, dump.slot_id, dump.conversation_id, role_text(dump.role), dump.needs_role_prompt ? "true" : "false",
      dump.unread_count, created_ms);
  text += dump.prompt;
  text += '\n';
  return write_dump(*folder, name, text);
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
