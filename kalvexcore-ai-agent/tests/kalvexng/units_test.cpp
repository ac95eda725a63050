// The built-in engine adapter's pure pieces: content blocks, the error
// table, the two sinks' events and the mode option.
#include <gtest/gtest.h>

#include "kalvexcore-ai-agent/capability/backend_output_sink.hpp"
#include "kalvexcore-ai-agent/capability/backend_protocol_sink.hpp"
#include "kalvexcore-ai-agent/manager/kalvexng/agent.hpp"
#include "kalvexcore-ai-agent/manager/kalvexng/content.hpp"
#include "kalvexcore-ai-agent/manager/kalvexng/error.hpp"
#include "kalvexcore-common/record.hpp"

namespace kalvexng_units_test {
namespace {

using kalvex::json;
using namespace kalvexcore_ai_agent;
using kalvex_agent::AgentError;
using kalvex_providers::ProviderError;

std::string text_of(const std::vector<kalvex_types::ContentBlock>& blocks) {
  if (blocks.empty()) return "<none>";
  EXPECT_EQ(blocks.size(), 1u);
  return std::get<kalvex_types::TextBlock>(blocks[0]).text;
}

TEST(KalvexngContent, BuildsOneTextBlockWithTheAttachedFiles) {
  using kalvexng::content::build_content_blocks;
  struct Case {
    std::string text;
    std::vector<std::string> files;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"  hi  ", {}, "hi"},
      {"look", {"a.txt", "b.txt"}, "look\n\n[Attached files]\na.txt\nb.txt"},
      // The marker block that lists exactly the files is replaced by the list.
      {"look\n[[MARNAX_FILES]]\na.txt\n  b.txt \n\n", {"a.txt", "b.txt"}, "look\n\n[Attached files]\na.txt\nb.txt"},
      // It lists more than was sent: the text keeps it.
      {"look\n[[MARNAX_FILES]]\na.txt\nb.txt", {"a.txt"},
       "look\n[[MARNAX_FILES]]\na.txt\nb.txt\n\n[Attached files]\na.txt"},
      // Only the last marker counts.
      {"x [[MARNAX_FILES]] y\n[[MARNAX_FILES]]\na.txt", {"a.txt"}, "x [[MARNAX_FILES]] y\n\n[Attached files]\na.txt"},
      // Without files the marker is plain text.
      {"look\n[[MARNAX_FILES]]\na.txt", {}, "look\n[[MARNAX_FILES]]\na.txt"},
      {"  \n ", {}, "<none>"},
      {"", {"/w/a.png"}, "[Attached files]\n/w/a.png"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(build_content_blocks(c.text, c.files)), c.expected) << c.text;
  }
}

TEST(KalvexngErrors, EngineErrorsMapToTheirUserFacingClass) {
  struct Case {
    AgentError error;
    std::string message;
    std::string code;
    bool retryable;
    std::string resolution;
    std::string ownership;
  };
  const auto api = [](std::uint16_t status) { return AgentError::from_provider(ProviderError::api(status, "x")); };
  const std::vector<Case> cases = {
      {AgentError::api("boom"), "The upstream Engine failed while handling the request", "UNKNOWN_UPSTREAM_ERROR",
       true, "send_feedback", "unknown_upstream"},
      {AgentError::user_aborted(), "The upstream Engine failed while handling the request",
       "UNKNOWN_UPSTREAM_ERROR", true, "send_feedback", "unknown_upstream"},
      {AgentError::tool_call_malformed(3, 3), "The model provider repeatedly returned malformed tool calls",
       "USER_LLM_PROVIDER_INVALID_REQUEST", false, "change_model", "user_llm_provider"},
      {AgentError::tool_call_failures(3, 3), "The upstream Engine repeatedly failed while executing tool calls",
       "UNKNOWN_UPSTREAM_ERROR", true, "retry", "unknown_upstream"},
      {AgentError::context_too_long(10, 5), "The request is too large for the configured model context window",
       "USER_LLM_PROVIDER_CONTEXT_TOO_LARGE", false, "reduce_context", "user_llm_provider"},
      {AgentError::from_provider(ProviderError::prompt_too_long("x")),
       "The request is too large for the configured model context window", "USER_LLM_PROVIDER_CONTEXT_TOO_LARGE",
       false, "reduce_context", "user_llm_provider"},
      {AgentError::from_provider(ProviderError::http("refused", true)), "The model provider could not be reached",
       "USER_LLM_PROVIDER_NETWORK_ERROR", true, "check_provider_base_url", "user_llm_provider"},
      {AgentError::from_provider(ProviderError::connection("reset")), "The model provider could not be reached",
       "USER_LLM_PROVIDER_NETWORK_ERROR", true, "check_provider_base_url", "user_llm_provider"},
      {AgentError::from_provider(ProviderError::parse("bad")), "The model provider returned a server error",
       "USER_LLM_PROVIDER_GATEWAY_ERROR", true, "retry", "user_llm_provider"},
      {AgentError::from_provider(ProviderError::rate_limited(0, std::nullopt)),
       "The model provider rate limited the request", "USER_LLM_PROVIDER_RATE_LIMITED", true, "retry",
       "user_llm_provider"},
      {api(400), "The model provider rejected the request", "USER_LLM_PROVIDER_INVALID_REQUEST", false,
       "send_feedback", "user_llm_provider"},
      {api(401), "The model provider rejected the request", "USER_LLM_PROVIDER_AUTH_FAILED", false,
       "check_provider_credentials", "user_llm_provider"},
      {api(402), "The model provider account requires billing attention", "USER_LLM_PROVIDER_BILLING_REQUIRED",
       false, "check_provider_billing", "user_llm_provider"},
      {api(403), "The model provider denied access to the request", "USER_LLM_PROVIDER_PERMISSION_DENIED", false,
       "check_provider_credentials", "user_llm_provider"},
      {api(404), "The model provider endpoint was not found", "USER_LLM_PROVIDER_ENDPOINT_NOT_FOUND", false,
       "check_provider_base_url", "user_llm_provider"},
      {api(408), "The model provider did not respond in time", "USER_LLM_PROVIDER_TIMEOUT", true, "retry",
       "user_llm_provider"},
      {api(504), "The model provider did not respond in time", "USER_LLM_PROVIDER_TIMEOUT", true, "retry",
       "user_llm_provider"},
      {api(429), "The model provider rate limited the request", "USER_LLM_PROVIDER_RATE_LIMITED", true, "retry",
       "user_llm_provider"},
      {api(503), "The model provider returned a server error", "USER_LLM_PROVIDER_GATEWAY_ERROR", true, "retry",
       "user_llm_provider"},
      {api(418), "The model provider returned an error", "USER_LLM_PROVIDER_GATEWAY_ERROR", true, "retry",
       "user_llm_provider"},
  };
  for (const auto& c : cases) {
    const auto mapped = kalvexng::error::kalvexng_engine_error_to_send_error(c.error);
    const json j = kalvex::to_json_value(mapped.stream_error());
    SCOPED_TRACE(c.error.display());
    EXPECT_EQ(j["message"], c.message);
    EXPECT_EQ(j["code"], c.code);
    EXPECT_EQ(j["retryable"], c.retryable);
    EXPECT_EQ(j["resolution"]["kind"], c.resolution);
    EXPECT_EQ(j["ownership"], c.ownership);
    EXPECT_EQ(j["feedback_recommended"].get<bool>(), c.ownership == "unknown_upstream");
    EXPECT_FALSE(j.contains("model"));
    EXPECT_EQ(j["detail"].get<std::string>().rfind("Kalvexng agent error: ", 0), 0u) << j.dump();
  }
}

TEST(KalvexngErrors, RateLimitBodyIsTrimmedIntoTheDetail) {
  const auto with_body = kalvexng::error::kalvexng_engine_error_to_send_error(
      AgentError::from_provider(ProviderError::rate_limited(0, std::string("  slow down please  "))));
  const std::string detail = *with_body.stream_error().detail;
  EXPECT_NE(detail.find("Provider response: slow down please"), std::string::npos) << detail;
  EXPECT_EQ(detail.find("please  "), std::string::npos) << detail;
  const auto blank = kalvexng::error::kalvexng_engine_error_to_send_error(
      AgentError::from_provider(ProviderError::rate_limited(0, std::string("   "))));
  EXPECT_EQ(blank.stream_error().detail->find("Provider response"), std::string::npos);
}

TEST(KalvexngErrors, DiagnosticsNameTheKindAndTheProviderClass) {
  using kalvexng::error::EngineErrorDiagnostics;
  using kalvexng::error::engine_error_diagnostics;
  EXPECT_EQ(engine_error_diagnostics(AgentError::tool_call_failures(4, 3)),
            (EngineErrorDiagnostics{"tool_call_failures", std::nullopt, std::nullopt, 4, 3}));
  EXPECT_EQ(engine_error_diagnostics(AgentError::from_provider(ProviderError::api(502, "x"))),
            (EngineErrorDiagnostics{"provider", "http_status", 502, std::nullopt, std::nullopt}));
  EXPECT_EQ(engine_error_diagnostics(AgentError::from_provider(ProviderError::rate_limited(5, std::nullopt))),
            (EngineErrorDiagnostics{"provider", "rate_limited", 429, std::nullopt, std::nullopt}));
  EXPECT_EQ(engine_error_diagnostics(AgentError::context_too_long(9, 8)),
            (EngineErrorDiagnostics{"context_too_large", "context_too_large", std::nullopt, std::nullopt, std::nullopt}));
}

// Everything one sink publishes, as {"type","data"} JSON.
std::vector<json> drain(EventReceiver& rx) {
  std::vector<json> out;
  while (auto ev = rx.try_recv()) out.push_back(ev->to_json());
  return out;
}

TEST(KalvexngOutputSink, EachCallPublishesOneEvent) {
  AgentRuntime runtime("c1", "/w", kEngineEventCapacity);
  auto rx = runtime.subscribe();
  capability::BackendOutputSink sink(runtime);
  sink.emit_stream_start("m1");
  sink.emit_text_delta(" hi ", "m1");
  sink.emit_thinking("hmm", "m1");
  sink.emit_tool_call("  tu_1 ", "Write", R"({"file_path":"/w/a"})");
  sink.emit_tool_call("tu_2", "Bash", "not json");
  sink.emit_tool_call("tu_3", "Glob", "{}");
  sink.emit_tool_result("tu_1", "Write", false, "done");
  sink.emit_tool_result("tu_2", "Bash", true, "");
  sink.emit_info("compacted");
  sink.emit_error("Failed to save session: disk full");
  // Refused: empty ids and names publish nothing.
  sink.emit_tool_call(" ", "Write", "{}");
  sink.emit_tool_call("tu_4", "  ", "{}");
  sink.emit_tool_result("", "Write", false, "x");
  sink.emit_tool_result("tu_5", "", false, "x");
  const std::vector<json> expected = {
      {{"type", "start"}, {"data", {{"session_id", nullptr}}}},
      {{"type", "content"}, {"data", {{"content", " hi "}}}},
      {{"type", "thinking"},
       {"data", {{"content", "hmm"}, {"subject", nullptr}, {"duration", nullptr}, {"status", nullptr}}}},
      {{"type", "tool_call"},
       {"data",
        {{"call_id", "kalvexng-tu_1"},
         {"name", "Write"},
         {"args", {{"file_path", "/w/a"}}},
         {"status", "running"},
         {"input", {{"file_path", "/w/a"}}}}}},
      {{"type", "tool_call"},
       {"data",
        {{"call_id", "kalvexng-tu_2"}, {"name", "Bash"}, {"args", "not json"}, {"status", "running"}, {"input", "not json"}}}},
      {{"type", "tool_call"},
       {"data",
        {{"call_id", "kalvexng-tu_3"},
         {"name", "Glob"},
         {"args", json::object()},
         {"status", "running"},
         {"input", json::object()}}}},
      {{"type", "tool_call"},
       {"data", {{"call_id", "kalvexng-tu_1"}, {"name", "Write"}, {"args", nullptr}, {"status", "completed"}, {"output", "done"}}}},
      {{"type", "tool_call"},
       {"data", {{"call_id", "kalvexng-tu_2"}, {"name", "Bash"}, {"args", nullptr}, {"status", "error"}}}},
      {{"type", "tips"}, {"data", {{"content", "compacted"}, {"type", "success"}}}},
      // A notice the run survives is a tip, not the "error" that ends a turn.
      {{"type", "tips"}, {"data", {{"content", "Failed to save session: disk full"}, {"type", "error"}}}},
  };
  EXPECT_EQ(drain(rx), expected);
}

// Deltas emitted as a run are one "content" event each, in order, however
// long the run and the texts.
TEST(KalvexngOutputSink, ARunOfDeltasPublishesOneContentEventEach) {
  AgentRuntime runtime("c1", "/w", kEngineEventCapacity);
  auto rx = runtime.subscribe();
  capability::BackendOutputSink sink(runtime);
  std::vector<std::string> texts;
  for (int i = 0; i < 37; ++i) texts.push_back(i == 5 ? "" : i == 9 ? std::string(100, 'x') : "t" + std::to_string(i));
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  sink.emit_text_deltas(views, "m1");
  std::vector<json> expected;
  for (const auto& t : texts) expected.push_back({{"type", "content"}, {"data", {{"content", t}}}});
  EXPECT_EQ(drain(rx), expected);
}

TEST(KalvexngOutputSink, StreamEndSendsTheTurnsOnlyFinish) {
  AgentRuntime runtime("c1", "/w", kEngineEventCapacity);
  auto rx = runtime.subscribe();
  capability::BackendOutputSink sink(runtime);
  runtime.mark_turn_started();
  sink.emit_stream_end();
  runtime.emit_finish(std::nullopt);
  const std::vector<json> expected = {{{"type", "finish"}, {"data", {{"session_id", nullptr}}}}};
  EXPECT_EQ(drain(rx), expected);
  // Without a subscriber nothing is kept and nothing fails.
  AgentRuntime lonely("c2", "/w", kEngineEventCapacity);
  capability::BackendOutputSink quiet(lonely);
  quiet.emit_text_delta("lost", "m");
  EXPECT_FALSE(lonely.subscribe().try_recv());
}

kalvex_protocol::ToolInfo tool(std::string name, std::string description, kalvex_types::ToolCategory category) {
  return kalvex_protocol::ToolInfo{std::move(name), std::move(description), json::object(), category};
}

TEST(KalvexngProtocolSink, ApprovalRequestsBecomeConfirmationsAndDenialsRemoveThem) {
  AgentRuntime runtime("c1", "/w", kEngineEventCapacity);
  auto rx = runtime.subscribe();
  auto list = std::make_shared<capability::ConfirmationList>();
  capability::BackendProtocolSink sink(runtime, list);

  kalvex_protocol::ApprovalRequested one{"m1", "tu_1", tool("Write", "", kalvex_types::ToolCategory::Edit), {}, {}};
  EXPECT_FALSE(sink.emit(one));
  kalvex_protocol::ApprovalRequested three{"m1",
                                           "tu_a",
                                           tool("Bash", " run ls ", kalvex_types::ToolCategory::Exec),
                                           {tool("Glob", "   ", kalvex_types::ToolCategory::Info),
                                            tool("Write", "write a", kalvex_types::ToolCategory::Edit)},
                                           {"tu_b", "tu_c"}};
  EXPECT_FALSE(sink.emit(three));
  // Announcements are not the sink's business.
  EXPECT_FALSE(sink.emit(kalvex_protocol::ToolStarted{"m1", "tu_1", "Write"}));

  auto events = drain(rx);
  ASSERT_EQ(events.size(), 2u);
  const json options = json::array({{{"label", "messages.confirmation.yesAllowOnce"}, {"value", "proceed_once"}, {"params", nullptr}},
                                     {{"label", "messages.confirmation.yesAllowAlways"}, {"value", "proceed_always"}, {"params", nullptr}},
                                     {{"label", "messages.confirmation.no"}, {"value", "cancel"}, {"params", nullptr}}});
  json first = events[0];
  EXPECT_EQ(first["type"], "acp_permission");
  EXPECT_FALSE(first["data"]["id"].get<std::string>().empty());
  first["data"].erase("id");
  EXPECT_EQ(first["data"], (json{{"call_id", "tu_1"},
                                 {"title", "edit wants to use: Write"},
                                 {"action", "Write"},
                                 {"description", ""},
                                 {"command_type", "edit"},
                                 {"options", options}}));
  json batch = events[1]["data"];
  batch.erase("id");
  EXPECT_EQ(batch, (json{{"call_id", "tu_a"},
                         {"title", "3 tools want to use: Bash, Glob, Write"},
                         {"action", "tu_a, tu_b, tu_c"},
                         {"description", "run ls\nGlob\nwrite a"},
                         {"command_type", "batch"},
                         {"options", options}}));

  auto pending = list->snapshot();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_NE(pending[0].id, pending[1].id);
  // A denial of a later call of the batch leaves its confirmation alone.
  EXPECT_FALSE(sink.emit(kalvex_protocol::ToolDenied{"m1", "tu_b", "User denied the tool request"}));
  EXPECT_EQ(list->snapshot().size(), 2u);
  EXPECT_FALSE(sink.emit(kalvex_protocol::ToolDenied{"m1", "tu_1", "User denied the tool request"}));
  pending = list->snapshot();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].call_id, "tu_a");
  events = drain(rx);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], (json{{"type", "tool_call"},
                             {"data",
                              {{"call_id", "tu_1"},
                               {"name", "cancelled: User denied the tool request"},
                               {"args", nullptr},
                               {"status", "error"}}}}));
}

TEST(KalvexngMode, OptionListsTheThreeModesWithoutLabels) {
  const json option = kalvex::to_json_value(kalvexng_mode_config_option("auto_edit"));
  EXPECT_EQ(option["id"], "mode");
  EXPECT_EQ(option["name"], "Mode");
  EXPECT_EQ(option["type"], "select");
  EXPECT_EQ(option["category"], "mode");
  EXPECT_EQ(option["current_value"], "auto_edit") << option.dump();
  ASSERT_EQ(option["options"].size(), 3u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"default", "Default"}, {"auto_edit", "Auto Edit"}, {"yolo", "YOLO"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(option["options"][i]["value"], expected[i].first);
    EXPECT_EQ(option["options"][i]["name"], expected[i].second);
    EXPECT_FALSE(option["options"][i].contains("label")) << option.dump();
    EXPECT_FALSE(option["options"][i].contains("description"));
  }
  EXPECT_FALSE(option.contains("label"));
}

}  // namespace
}  // namespace kalvexng_units_test
