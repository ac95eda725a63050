#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api-types/team_tools.hpp"

namespace kalvex::api {
namespace {

std::string joined_lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  bool first = true;
  for (std::string_view line : lines) {
    if (!first) out += '\n';
    first = false;
    out += line;
  }
  return out;
}

std::vector<std::string> tool_names(const std::vector<TeamToolDescriptor>& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds) out.push_back(d.name);
  return out;
}

// ---------------------------------------------------------------------------
// The rows and their texts.

struct ToolRowCase {
  TeamToolName name;
  const char* text;
  std::vector<std::string> words;
  TeamToolPermission permission;
  const char* when;
  const char* summary;
  const char* schema;  // compact, keys in byte order
};

const std::vector<ToolRowCase>& tool_row_cases() {
  using P = TeamToolPermission;
  static const std::vector<ToolRowCase> cases = {
      {TeamToolName::Members, "team_members", {"members"}, P::AnyTeamAgent, "Check roster/status", "{}",
       R"({"additionalProperties":false,"properties":{},"type":"object"})"},
      {TeamToolName::SendMessage, "team_send_message", {"send-message"}, P::AnyTeamAgent, "Send teammate message",
       "to, message",
       R"({"additionalProperties":false,"properties":{"files":{"description":"Absolute attachment paths to forward to the target agent","items":{"type":"string"},"type":"array"},"message":{"description":"Message content","type":"string"},"to":{"description":"Target agent slot_id or \"*\" for broadcast","type":"string"}},"required":["to","message"],"type":"object"})"},
      {TeamToolName::TaskCreate, "team_task_create", {"task", "create"}, P::AnyTeamAgent, "Create task",
       "subject, optional owner/deps",
       R"({"additionalProperties":false,"properties":{"blocked_by":{"description":"Task IDs this task depends on","items":{"type":"string"},"type":"array"},"description":{"description":"Task description","type":"string"},"owner":{"description":"Owning agent slotId","type":"string"},"subject":{"description":"Task subject","type":"string"}},"required":["subject"],"type":"object"})"},
      {TeamToolName::TaskUpdate, "team_task_update", {"task", "update"}, P::AnyTeamAgent, "Update task",
       "task_id, optional status/owner/deps",
       R"({"additionalProperties":false,"properties":{"blocked_by":{"description":"New dependency list","items":{"type":"string"},"type":"array"},"description":{"description":"New description","type":"string"},"owner":{"description":"New owning agent slotId","type":"string"},"status":{"description":"New status","enum":["pending","in_progress","completed","deleted"],"type":"string"},"task_id":{"description":"Task ID to update","type":"string"}},"required":["task_id"],"type":"object"})"},
      {TeamToolName::TaskList, "team_task_list", {"task", "list"}, P::AnyTeamAgent, "List tasks",
       "owner, status, include_deleted, limit",
       R"({"additionalProperties":false,"properties":{"include_deleted":{"description":"When status is omitted, include deleted tasks. Defaults to true so {} returns the full board.","type":"boolean"},"limit":{"description":"Maximum number of returned tasks. Values above 200 are clamped to 200.","minimum":1,"type":"integer"},"owner":{"description":"Return only tasks owned by this exact agent slot_id","type":"string"},"status":{"anyOf":[{"enum":["pending","in_progress","completed","deleted"],"type":"string"},{"items":{"enum":["pending","in_progress","completed","deleted"],"type":"string"},"minItems":1,"type":"array"}],"description":"Return only tasks with these statuses. Accepts one status string or an array of status strings."}},"type":"object"})"},
      {TeamToolName::ListAssistants, "team_list_assistants", {"list-assistants"}, P::AnyTeamAgent,
       "List spawn assistants", "{}", R"({"additionalProperties":false,"properties":{},"type":"object"})"},
      {TeamToolName::DescribeAssistant, "team_describe_assistant", {"describe-assistant"}, P::AnyTeamAgent,
       "Inspect assistant", "assistant_id, optional locale",
       R"({"additionalProperties":false,"properties":{"assistant_id":{"description":"The assistant ID from the available assistants catalog (e.g., \"word-creator\").","type":"string"},"locale":{"description":"Locale like \"zh-CN\" or \"en-US\". Defaults to the user's current UI language when omitted.","type":"string"}},"required":["assistant_id"],"type":"object"})"},
      {TeamToolName::SpawnAgent, "team_spawn_agent", {"spawn-agent"}, P::LeadOnly, "Spawn teammate",
       "name, assistant_id",
       R"({"additionalProperties":false,"properties":{"assistant_id":{"description":"Assistant ID to spawn. Call team_list_assistants when you need candidates; the runtime backend is derived from this assistant.","type":"string"},"name":{"description":"Assistant display name","type":"string"}},"required":["name","assistant_id"],"type":"object"})"},
      {TeamToolName::RenameAgent, "team_rename_agent", {"rename-agent"}, P::LeadOnly, "Rename teammate",
       "slot_id, new_name",
       R"({"additionalProperties":false,"properties":{"new_name":{"description":"New display name","type":"string"},"slot_id":{"description":"Assistant slot_id to rename","type":"string"}},"required":["slot_id","new_name"],"type":"object"})"},
      {TeamToolName::ShutdownAgent, "team_shutdown_agent", {"shutdown-agent"}, P::LeadOnly, "Shut down teammate",
       "slot_id, optional reason",
       R"({"additionalProperties":false,"properties":{"reason":{"description":"Reason for shutdown","type":"string"},"slot_id":{"description":"Assistant slot_id to shut down","type":"string"}},"required":["slot_id"],"type":"object"})"},
  };
  return cases;
}

TEST(TeamToolCatalogue, RowsHoldTheirExactTextsAndSchemas) {
  const auto specs = tool_specs();
  const auto descriptors = team_tool_descriptors();
  const auto& cases = tool_row_cases();
  ASSERT_EQ(specs.size(), cases.size());
  ASSERT_EQ(descriptors.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const ToolRowCase& c = cases[i];
    SCOPED_TRACE(c.text);
    EXPECT_EQ(specs[i].name, c.name);
    EXPECT_EQ(enum_text(specs[i].name), c.text);
    EXPECT_EQ(specs[i].permission, c.permission);
    EXPECT_EQ(std::vector<std::string>(specs[i].cli_command.begin(), specs[i].cli_command.end()), c.words);
    EXPECT_EQ(specs[i].when, c.when);
    EXPECT_EQ(specs[i].input_summary, c.summary);
    EXPECT_EQ(dump_json(specs[i].input_schema), c.schema);

    const TeamToolDescriptor& d = descriptors[i];
    EXPECT_EQ(d.name, c.text);
    EXPECT_EQ(d.permission, c.permission);
    EXPECT_EQ(d.cli_command, c.words);
    EXPECT_EQ(d.description, specs[i].description);
    EXPECT_EQ(d.when, c.when);
    EXPECT_EQ(d.input_summary, c.summary);
    EXPECT_EQ(dump_json(d.input_schema), c.schema);
  }
}

TEST(TeamToolCatalogue, DescriptionsAreExact) {
  const auto specs = tool_specs();
  const std::vector<std::string> single_line = {
      "List all team members with their roles and current status.",
      "Send a message to a teammate or broadcast to all (to=\"*\"). When delegating work that depends on user "
      "attachments, forward their absolute paths in files.",
      "Create a new task on the team task board.",
      "Update an existing task on the team task board.",
      "List tasks on the team task board. Pass {} for the full board, or use owner/status/include_deleted/limit for "
      "filtered views.",
  };
  for (std::size_t i = 0; i < single_line.size(); ++i) EXPECT_EQ(specs[i].description, single_line[i]);
  EXPECT_EQ(specs[8].description, "Rename a team member. Lead only.");
  EXPECT_EQ(specs[9].description,
            "Initiate shutdown of a teammate. Lead only. Sends a shutdown_request to the target agent.");

  EXPECT_EQ(specs[5].description,
            joined_lines({"List the assistants available for team spawning. Returns the real assistant catalog with "
                          "real assistant_id values, names, backends, descriptions, and skills.",
                          "",
                          "Use this before team_spawn_agent when you need the exact assistant_id for a teammate. Do "
                          "NOT guess from backend names like claude/codex/gemini \xE2\x80\x94 only use assistant_id "
                          "values returned here."}));
  EXPECT_EQ(specs[6].description,
            joined_lines({"Get detailed information about an assistant before spawning it as a teammate.", "",
                          "Returns the assistant's full description, enabled skills, and example tasks so you can",
                          "judge whether it fits the user's request. Use this when two or more assistants look",
                          "relevant from the one-line catalog in your system prompt.", "",
                          "Use team_list_assistants to find candidate assistant_id values.",
                          "After confirming a match, call team_spawn_agent with the same assistant_id."}));
  EXPECT_EQ(
      specs[7].description,
      joined_lines(
          {"Create a new teammate agent to join the team.", "",
           "Use this only when one of the following is true:",
           "- The user explicitly approved the proposed teammate lineup in a previous message",
           "- The user explicitly instructed you to create a specific teammate immediately", "",
           "Before calling this tool in the normal planning flow:",
           "- Start with one short sentence explaining why additional teammates would help",
           "- Tell the user which teammate(s) you recommend",
           "- Present the proposal as a table with: name, responsibility, and recommended assistant",
           "- Include each teammate's responsibility and recommended assistant",
           "- Ask whether to create them as proposed or change any names, responsibilities, or assistant choices",
           "- In that approval question, remind the user that they can later ask you to replace or adjust any "
           "teammate if the lineup is not working well",
           "- Do NOT call this tool in that same turn; wait for explicit approval in a later user message", "",
           "When calling this tool, always provide assistant_id from the available assistants catalog.",
           "Do not provide a model. The new teammate uses the selected assistant's configured/default model; users "
           "can adjust models from the UI model selector.",
           "",
           "The new agent will be created and added to the team. You can then assign tasks and send messages to "
           "it."}));
}

TEST(TeamToolCatalogue, SchemasAreBuiltAnewForEveryCall) {
  auto first = tool_specs();
  first[1].input_schema["properties"].erase("to");
  EXPECT_TRUE(tool_specs()[1].input_schema["properties"].contains("to"));
}

TEST(TeamToolCatalogue, DescriptorJsonFormKeepsDeclarationOrderAsTextAndSortsAsValue) {
  const auto d = team_tool_descriptor("team_rename_agent");
  ASSERT_TRUE(d);
  EXPECT_EQ(to_json_text(*d),
            R"({"name":"team_rename_agent","permission":"lead_only","description":"Rename a team member. Lead only.",)"
            R"("input_schema":{"additionalProperties":false,"properties":{"new_name":{"description":"New display name",)"
            R"("type":"string"},"slot_id":{"description":"Assistant slot_id to rename","type":"string"}},)"
            R"("required":["slot_id","new_name"],"type":"object"},"cli_command":["rename-agent"],)"
            R"("when":"Rename teammate","input_summary":"slot_id, new_name"})");
  const json v = to_json_value(*d);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cli_command", "description", "input_schema", "input_summary", "name",
                                            "permission", "when"}));
}

// ---------------------------------------------------------------------------
// Lookups.

TEST(TeamToolLookup, NameParsingIsExact) {
  EXPECT_EQ(parse_team_tool_name("team_task_list"), TeamToolName::TaskList);
  EXPECT_EQ(parse_team_tool_name("team_shutdown_agent"), TeamToolName::ShutdownAgent);
  for (const char* bad : {"TEAM_TASK_LIST", "Team_task_list", " team_task_list", "team_task_list ", "task_list", "",
                          "members"}) {
    EXPECT_EQ(parse_team_tool_name(bad), std::nullopt) << '"' << bad << '"';
  }
  EXPECT_FALSE(team_tool_descriptor("members"));
  EXPECT_FALSE(team_tool_descriptor("team_members "));
  ASSERT_TRUE(team_tool_descriptor("team_members"));
  EXPECT_EQ(team_tool_descriptor("team_members")->cli_command, std::vector<std::string>{"members"});
}

TEST(TeamToolLookup, CommandWordsMustMatchExactly) {
  struct Case {
    std::vector<std::string> words;
    std::optional<TeamToolName> tool;
  };
  const Case cases[] = {
      {{"task", "create"}, TeamToolName::TaskCreate},
      {{"task", "update"}, TeamToolName::TaskUpdate},
      {{"task", "list"}, TeamToolName::TaskList},
      {{"members"}, TeamToolName::Members},
      {{"send-message"}, TeamToolName::SendMessage},
      {{"list-assistants"}, TeamToolName::ListAssistants},
      {{"describe-assistant"}, TeamToolName::DescribeAssistant},
      {{"spawn-agent"}, TeamToolName::SpawnAgent},
      {{"rename-agent"}, TeamToolName::RenameAgent},
      {{"shutdown-agent"}, TeamToolName::ShutdownAgent},
      {{"task"}, std::nullopt},
      {{}, std::nullopt},
      {{"task", "create", "now"}, std::nullopt},
      {{"Task", "create"}, std::nullopt},
      {{"send_message"}, std::nullopt},
      {{"team", "members"}, std::nullopt},
      {{"context"}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tool_name_for_cli_path(c.words), c.tool) << ::testing::PrintToString(c.words);
  }
}

TEST(TeamToolLookup, TeammatesGetTheSevenOpenTools) {
  EXPECT_EQ(tool_names(team_tool_descriptors_for_role(TeamToolRole::Teammate)),
            (std::vector<std::string>{"team_members", "team_send_message", "team_task_create", "team_task_update",
                                      "team_task_list", "team_list_assistants", "team_describe_assistant"}));
  EXPECT_EQ(tool_names(team_tool_descriptors_for_role(TeamToolRole::Lead)),
            (std::vector<std::string>{"team_members", "team_send_message", "team_task_create", "team_task_update",
                                      "team_task_list", "team_list_assistants", "team_describe_assistant",
                                      "team_spawn_agent", "team_rename_agent", "team_shutdown_agent"}));
}

TEST(TeamToolEnums, TextsAndErrorStatuses) {
  struct Case {
    TeamToolErrorCode code;
    const char* text;
    std::uint16_t status;
  };
  const Case cases[] = {
      {TeamToolErrorCode::UnknownTool, "unknown_tool", 400},
      {TeamToolErrorCode::SchemaValidationFailed, "schema_validation_failed", 400},
      {TeamToolErrorCode::PermissionDenied, "permission_denied", 403},
      {TeamToolErrorCode::TeamNotFound, "team_not_found", 404},
      {TeamToolErrorCode::ConversationNotFound, "conversation_not_found", 404},
      {TeamToolErrorCode::AgentNotFound, "agent_not_found", 404},
      {TeamToolErrorCode::NotInTeam, "not_in_team", 403},
      {TeamToolErrorCode::TransportUnavailable, "transport_unavailable", 409},
      {TeamToolErrorCode::RuntimeContextMissing, "runtime_context_missing", 409},
      {TeamToolErrorCode::RuntimeAuthFailed, "runtime_auth_failed", 401},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(enum_text(c.code), c.text);
    EXPECT_EQ(team_tool_error_status(c.code), c.status) << c.text;
  }
  EXPECT_EQ(enum_from_text<TeamToolTransport>("cli_assumed"), TeamToolTransport::CliAssumed);
  EXPECT_EQ(enum_from_text<TeamToolTransport>("MCP"), std::nullopt);
  EXPECT_EQ(enum_from_text<TeamToolRole>("leader"), std::nullopt);
  EXPECT_EQ(enum_from_text<TeamToolPermission>("lead_only"), TeamToolPermission::LeadOnly);
}

// ---------------------------------------------------------------------------
// The runtime request and the envelope.

TEST(TeamToolRuntimeCall, ReadsToolAndArguments) {
  auto bare = from_json_text<TeamToolRuntimeCallRequest>(R"({"tool":"team_members"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->tool, TeamToolName::Members);
  EXPECT_TRUE(bare->arguments.is_null());

  auto full = from_json_text<TeamToolRuntimeCallRequest>(
      R"({"arguments":{"to":"*","message":"hi"},"extra":1,"tool":"team_send_message"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->arguments, json::parse(R"({"message":"hi","to":"*"})"));
  EXPECT_EQ(to_json_text(*full), R"({"tool":"team_send_message","arguments":{"message":"hi","to":"*"}})");
  EXPECT_EQ(to_json_text(*bare), R"({"tool":"team_members","arguments":null})");

  using Kind = JsonReadError::Kind;
  const std::pair<const char*, Kind> refused[] = {
      {R"({"arguments":{}})", Kind::MissingField},
      {R"({"tool":"team_members","tool":"team_members"})", Kind::DuplicateKey},
      {R"({"tool":"team_context"})", Kind::InvalidValue},
      {R"({"tool":"TEAM_MEMBERS"})", Kind::InvalidValue},
      {R"({"tool":null})", Kind::WrongType},
      {R"({"tool":"team_members","arguments":{"a":1,"a":2}})", Kind::DuplicateKey},
  };
  for (const auto& [text, kind] : refused) {
    auto r = from_json_text<TeamToolRuntimeCallRequest>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, kind) << text << ": " << r.error().to_string();
  }
}

TEST(TeamToolEnvelope, FailureHasSuccessErrorAndMetaOnly) {
  auto e = TeamToolCliEnvelope<>::failure(TeamToolErrorPayload::make(TeamToolErrorCode::UnknownTool, "no such tool"));
  EXPECT_EQ(to_json_text(e),
            R"({"success":false,"error":{"code":"unknown_tool","message":"no such tool"},"meta":{"schema_version":1}})");
  EXPECT_EQ(team_tool_cli_text(e),
            "{\n"
            "  \"success\": false,\n"
            "  \"error\": {\n"
            "    \"code\": \"unknown_tool\",\n"
            "    \"message\": \"no such tool\"\n"
            "  },\n"
            "  \"meta\": {\n"
            "    \"schema_version\": 1\n"
            "  }\n"
            "}\n");
}

TEST(TeamToolEnvelope, DetailsAreLeftOutUntilSetAndThenReplaced) {
  const auto bare = TeamToolErrorPayload::make(TeamToolErrorCode::PermissionDenied, "lead only");
  EXPECT_EQ(to_json_text(bare), R"({"code":"permission_denied","message":"lead only"})");
  const auto with_null = bare.with_details(nullptr);
  EXPECT_EQ(to_json_text(with_null), R"({"code":"permission_denied","message":"lead only","details":null})");
  const auto replaced = with_null.with_details(json{{"tool", "team_spawn_agent"}});
  EXPECT_EQ(to_json_text(replaced),
            R"({"code":"permission_denied","message":"lead only","details":{"tool":"team_spawn_agent"}})");
  EXPECT_FALSE(bare.details);  // the original is unchanged
}

TEST(TeamToolEnvelope, SuccessCarriesDataAndCommand) {
  auto result = TeamToolCliEnvelope<>::ok(json{{"members", json::array()}, {"count", 0}}, "team members");
  EXPECT_EQ(to_json_text(result),
            R"({"success":true,"data":{"count":0,"members":[]},"meta":{"schema_version":1,"command":"team members"}})");
  EXPECT_EQ(team_tool_cli_text(result),
            "{\n  \"success\": true,\n  \"data\": {\n    \"count\": 0,\n    \"members\": []\n  },\n"
            "  \"meta\": {\n    \"schema_version\": 1,\n    \"command\": \"team members\"\n  }\n}\n");
  // A tool result that is itself null is still written.
  EXPECT_EQ(to_json_text(TeamToolCliEnvelope<>::ok(nullptr)), R"({"success":true,"data":null,"meta":{"schema_version":1}})");

  TeamToolContextResponse outside;
  outside.conversation_id = "c1";
  EXPECT_EQ(to_json_text(TeamToolCliEnvelope<TeamToolContextResponse>::ok(outside, "team context")),
            R"({"success":true,"data":{"in_team":false,"conversation_id":"c1","allowed_tools":[]},)"
            R"("meta":{"schema_version":1,"command":"team context"}})");

  TeamToolContextResponse inside{true, "c2", "t1", "Crew", "s1", TeamToolRole::Teammate, "Bo",
                                 TeamToolTransport::CliAssumed, {"team_members"}};
  EXPECT_EQ(to_json_text(inside),
            R"({"in_team":true,"conversation_id":"c2","team_id":"t1","team_name":"Crew","slot_id":"s1",)"
            R"("role":"teammate","agent_name":"Bo","transport":"cli_assumed","allowed_tools":["team_members"]})");
}

TEST(TeamToolEnvelope, IndentingMatchesTheJsonLibraryAndLeavesStringsAlone) {
  // Keys already in byte order, so the library's indented form is the reference.
  const char* compact =
      R"({"a":[1,{"b":"x,y:{z}[","c":[]},"q\"{"],"d":{},"e":{"f":null,"g":-1.5,"h":"\\"}})";
  EXPECT_EQ(indent_compact_json(compact), dump_json(json::parse(compact), 2));
}

}  // namespace
}  // namespace kalvex::api
