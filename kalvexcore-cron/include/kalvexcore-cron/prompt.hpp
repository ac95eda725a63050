#pragma once
// What an agent run of a job needs from the job: the scheduled-task prompt,
// the mode the run asks for, the model of a built-in engine job, the
// assistant part of a conversation creation and the fallback workspace.
// Pure functions.
#include <filesystem>
#include <optional>
#include <string>

#include "api-types/conversation.hpp"
#include "kalvexcore-common/enums.hpp"
#include "kalvexcore-cron/executor.hpp"
#include "kalvexcore-cron/types.hpp"

namespace kalvexcore_cron {

inline constexpr std::string_view kSkillSuggestFile = "SKILL_SUGGEST.md";

// The schedule's description, else "At {ms}", "Every {ms} ms", "{expr} ({tz})"
// or the expression alone.
std::string schedule_text(const CronSchedule& schedule);
// EXECUTION ("existing"), SKILL CONTEXT (new conversation with a saved
// skill) or SKILL SUGGESTION (new conversation without one).
std::string build_prompt(const CronJob& job, const std::optional<SavedSkillContext>& saved_skill);
// The configuration's mode trimmed, when not blank.
std::optional<std::string> cron_job_runtime_mode(const CronJob& job);
// The configured model of a "kalvexng" job.
std::optional<kalvex::ProviderWithModel> resolve_model(const CronJob& job);
std::optional<kalvex::api::AssistantConversationRequest> build_assistant_request(const CronJob& job);
// workspace root / "conversations" / "{agent type}-temp-{conversation id}".
std::filesystem::path default_temp_workspace_path(const std::filesystem::path& workspace_root,
                                                  kalvex::AgentType agent_type, const CronJob& job,
                                                  std::string_view conversation_id);

}  // namespace kalvexcore_cron
