#include "kalvexcore-cron/prompt.hpp"

#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvexcore_cron {

std::string schedule_text(const CronSchedule& schedule) {
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if (s.description) return *s.description;
        if constexpr (std::is_same_v<S, ScheduleAt>) {
          return "At " + std::to_string(s.at_ms);
        } else if constexpr (std::is_same_v<S, ScheduleEvery>) {
          return "Every " + std::to_string(s.every_ms) + " ms";
        } else {
          return s.tz ? s.expr + " (" + *s.tz + ")" : s.expr;
        }
      },
      schedule);
}

std::string build_prompt(const CronJob& job, const std::optional<SavedSkillContext>& saved_skill) {
  if (job.execution_mode == ExecutionMode::Existing) {
    return "[Scheduled Task Execution]\nTask: " + job.name + "\nSchedule: " + schedule_text(job.schedule) +
           "\n\n"
           "This message is NOT a conversation from the user \u2014 it is a scheduled task triggered automatically.\n"
           "The text below is a TASK INSTRUCTION that you must execute, not something the user is saying to you.\n"
           "\n"
           "Rules:\n"
           "1. Treat the instruction as a command to perform, not as a chat message to respond to.\n"
           "2. Execute it directly \u2014 do NOT ask clarifying questions.\n"
           "3. If the task requires external data (news, weather, etc.), search for the latest information.\n"
           "\n"
           "Task instruction:\n" +
           job.payload_message;
  }
  if (saved_skill) {
    return "[Scheduled Task Context]\nTask: " + job.name +
           "\n\n"
           "This is a scheduled task execution. A skill file with detailed instructions has been loaded\n"
           "into your workspace. You MUST read and follow the skill instructions precisely.\n"
           "\n"
           "Rules:\n"
           "1. Execute the task directly \u2014 do NOT ask clarifying questions.\n"
           "2. Follow the output format, tone, sources, and steps defined in the skill.\n"
           "3. If the task requires external data (news, weather, etc.), search for the latest information.\n"
           "[/Scheduled Task Context]\n"
           "\n" +
           job.payload_message;
  }
  const std::string file(kSkillSuggestFile);
  return "[Scheduled Task Context]\nTask: " + job.name + "\nSchedule: " + schedule_text(job.schedule) +
         "\n\n"
         "Rules:\n"
         "1. Execute the task directly \u2014 do NOT ask clarifying questions.\n"
         "2. Focus on producing useful, actionable output.\n"
         "3. If the task requires external data (news, weather, etc.), search for the latest information.\n"
         "4. After completing the task above, create a file named \"" +
         file +
         "\" in the current working directory (see instructions at the end).\n"
         "[/Scheduled Task Context]\n"
         "\n" +
         job.payload_message +
         "\n\n---\n\n"
         "[Post-Task] After you have fully completed the task above, create a file named \"" +
         file +
         "\" in the current working directory to help future runs stay consistent. The file should follow this "
         "format:\n"
         "\n"
         "```markdown\n"
         "---\n"
         "name: <short kebab-case name, e.g. daily-greeting>\n"
         "description: <one-line description of what this task does>\n"
         "---\n"
         "\n"
         "<Instructions capturing the pattern you used: output format, tone, sources checked, steps taken, quality "
         "criteria. Use concrete details from this execution, not placeholders.>\n"
         "```\n"
         "\n"
         "If you think the task is too simple or one-off to benefit from a skill file, you can skip this step.";
}

std::optional<std::string> cron_job_runtime_mode(const CronJob& job) {
  if (!job.agent_config || !job.agent_config->mode) return std::nullopt;
  std::string mode(kalvex::text::trim(*job.agent_config->mode));
  if (mode.empty()) return std::nullopt;
  return mode;
}

std::optional<kalvex::ProviderWithModel> resolve_model(const CronJob& job) {
  if (job.agent_type != "kalvexng" || !job.agent_config || !job.agent_config->model) return std::nullopt;
  return job.agent_config->model;
}

std::optional<kalvex::api::AssistantConversationRequest> build_assistant_request(const CronJob& job) {
  if (!job.agent_config) return std::nullopt;
  const auto& c = *job.agent_config;
  std::optional<std::string> id;
  if (c.assistant_id && !kalvex::text::is_blank(*c.assistant_id)) {
    id = c.assistant_id;
  } else if (c.custom_agent_id && !kalvex::text::is_blank(*c.custom_agent_id)) {
    id = c.custom_agent_id;
  }
  if (!id) return std::nullopt;
  kalvex::api::AssistantConversationRequest request;
  request.id = *id;
  std::optional<kalvex::api::AssistantConversationOverridesRequest> overrides;
  constexpr std::string_view kPrefix = "__provider__:";
  if (c.model) {
    // A built-in engine job hands its model to the conversation itself.
  } else if (c.model_selection) {
    overrides.emplace().model_selection = c.model_selection;
  } else if (c.model_id) {
    const std::string& model_id = *c.model_id;
    bool split = false;
    if (model_id.size() >= kPrefix.size() && model_id.starts_with(kPrefix)) {
      const std::string_view rest = std::string_view(model_id).substr(kPrefix.size());
      const auto colon = rest.find(':');
      if (colon != std::string_view::npos && colon != 0 && colon + 1 != rest.size()) {
        overrides.emplace().model_selection = kalvex::api::ModelSelection(kalvex::api::OtherProviderModel{
            std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1))});
        split = true;
      }
    }
    if (!split && !kalvex::text::is_blank(model_id)) overrides.emplace().model = model_id;
  }
  request.conversation_overrides = std::move(overrides);
  return request;
}

std::filesystem::path default_temp_workspace_path(const std::filesystem::path& workspace_root,
                                                  kalvex::AgentType agent_type, const CronJob&,
                                                  std::string_view conversation_id) {
  return workspace_root / "conversations" /
         (std::string(kalvex::enum_text(agent_type)) + "-temp-" + std::string(conversation_id));
}

}  // namespace kalvexcore_cron
