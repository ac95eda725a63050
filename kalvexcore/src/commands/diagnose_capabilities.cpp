#include <utility>

#include "kalvexcore/capabilities.hpp"

namespace kalvex::app::diagnose_capabilities {
namespace {

using DiagnoseWords = std::vector<std::string_view>;
const DiagnoseWords kServerContext{"KALVEX_BASE_URL", "KALVEX_CONVERSATION_ID", "KALVEX_USER_ID"};

std::vector<json> diagnose_rows(std::initializer_list<CommandRecord> records) {
  std::vector<json> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(command(r));
  return out;
}

// Rows read as: path, description, input, stdin fields, selectors, required
// context, redacted fields, escape hatch.
json diagnose_domains() {
  const DiagnoseWords conversation{"conversation_id"};
  auto summary = [](std::string_view domain, std::string_view description) {
    return diagnose_rows({{{domain, "summary"}, description, "none", {}, {}, kServerContext, {}, false}});
  };
  return json::array({
      domain("core",
             diagnose_rows({
                 {{"capabilities"}, "Print this agent-readable capability contract.", "none", {}, {}, {}, {}, false},
                 {{"context"}, "Read current runtime context.", "none", {}, {}, kServerContext, {}, false},
                 {{"health"}, "Read backend health.", "none", {}, {}, kServerContext, {}, false},
                 {{"overview"}, "Read a cross-domain diagnostic snapshot.", "none", {}, {}, kServerContext, {}, false},
             })),
      domain("conversations",
             diagnose_rows({
                 {{"conversations", "list"}, "List conversations with runtime summary.", "optional_stdin_json",
                  {"limit"}, {}, kServerContext, {}, false},
                 {{"conversations", "get"}, "Read one conversation and stuck/waiting hints.", "stdin_json",
                  conversation, conversation, kServerContext, {}, false},
                 {{"conversations", "messages"}, "Read conversation messages.", "stdin_json",
                  {"conversation_id", "limit", "errors_only"}, conversation, kServerContext, {}, false},
             })),
      domain("providers", summary("providers", "Summarize provider model health.")),
      domain("mcp", summary("mcp", "Summarize MCP servers and enabled servers with zero tools.")),
      domain("cron", summary("cron", "Summarize scheduled jobs and failing last run state.")),
      domain("teams", summary("teams", "Summarize teams and member conversation states.")),
      // Log files are read on this machine: no server, so no context.
      domain("logs", diagnose_rows({{{"logs", "tail"},
                                     "Tail kalvexcore logs from KALVEX_LOG_DIR or stdin log_dir.",
                                     "stdin_json",
                                     {"log_dir", "lines", "errors_only", "conversation_id"},
                                     conversation,
                                     {},
                                     {"Authorization", "token", "secret", "password"},
                                     false}})),
      domain("http", diagnose_rows({{{"http", "get"},
                                     "Controlled GET escape hatch for uncovered diagnostic reads.",
                                     "stdin_json",
                                     {"path", "reason"},
                                     {},
                                     kServerContext,
                                     {"api_key", "headers", "env", "token", "secret", "password"},
                                     true}})),
  });
}

}  // namespace

json command(const CommandRecord& record) {
  return json{
      {"command", capability_records::label("diagnose", record.path)},
      {"description", record.description},
      {"destructive", false},
      {"escape_hatch", record.escape_hatch},
      {"input", record.input},
      {"path", capability_records::words(record.path)},
      {"readback", false},
      {"redacted_fields", capability_records::words(record.redacted_fields)},
      {"requires_context", capability_records::words(record.requires_context)},
      {"selectors", capability_records::words(record.selectors)},
      {"stdin_fields", capability_records::words(record.stdin_fields)},
  };
}

json domain(std::string_view name, std::vector<json> commands) {
  return capability_records::domain(name, std::move(commands));
}

json data() {
  return json{
      {"contract", "agent-facing-diagnose-cli"},
      {"domains", diagnose_domains()},
      {"input",
       {{"business_flags", false},
        {"default_mode", "stdin_json"},
        {"selectors",
         {{"conversation_id",
           {{"current", "resolve from KALVEX_CONVERSATION_ID"}, {"literal", "treat as conversation id"}}}}}}},
      {"output",
       {{"stderr", "single stable DIAGNOSE_... error line"},
        {"stdout", "JSON envelope"},
        {"success_shape", {{"data", json::object()}, {"meta", {{"schema_version", 1}}}, {"success", true}}}}},
      {"runtime_context",
       {{"environment", capability_records::words(kServerContext)},
        {"optional_environment", json::array({"KALVEX_LOG_DIR"})},
        {"primary", "KALVEX_CONVERSATION_ID"}}},
      {"safety",
       {{"http_escape_hatch",
         {{"allowed_paths", json::array({"/health", "/api/..."})},
          {"command", "diagnose http get"},
          {"method", "GET only"},
          {"prefer_named_commands", true}}},
        {"read_only", true},
        {"redacted_by_default", json::array({"provider api keys", "Authorization headers", "MCP headers",
                                             "environment variables", "tokens", "passwords", "secrets"})}}},
      {"schema_version", 1},
      {"stability", "stable"},
  };
}

}  // namespace kalvex::app::diagnose_capabilities
