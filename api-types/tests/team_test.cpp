#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api-types/acp.hpp"
#include "api-types/team.hpp"

namespace kalvex::api {
namespace {

using Kind = JsonReadError::Kind;

struct TeamRefusal {
  const char* name;
  const char* text;
  Kind kind;
  const char* path;
};

void PrintTo(const TeamRefusal& c, std::ostream* os) { *os << c.name; }
std::string team_case_name(const ::testing::TestParamInfo<TeamRefusal>& info) { return info.param.name; }

template <class T>
void expect_team_refusal(const TeamRefusal& tc) {
  auto r = from_json_text<T>(tc.text);
  ASSERT_FALSE(r.has_value()) << tc.text;
  EXPECT_EQ(r.error().kind, tc.kind) << r.error().to_string();
  EXPECT_EQ(r.error().path, tc.path) << r.error().to_string();
}

// ---------------------------------------------------------------------------
// Create-team members: strict form, then a required non-blank assistant id.

class CreateTeamRefusal : public ::testing::TestWithParam<TeamRefusal> {};
TEST_P(CreateTeamRefusal, Fails) { expect_team_refusal<CreateTeamRequest>(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Members, CreateTeamRefusal,
    ::testing::Values(
        TeamRefusal{"NoAssistantId", R"({"name":"t","agents":[{"name":"a","role":"lead","model":"m"}]})",
                    Kind::MissingField, "$.agents[0].assistant_id"},
        TeamRefusal{"NullAssistantId",
                    R"({"name":"t","agents":[{"name":"a","role":"lead","model":"m","assistant_id":null}]})",
                    Kind::MissingField, "$.agents[0].assistant_id"},
        TeamRefusal{"BlankAssistantId",
                    R"({"name":"t","agents":[{"name":"a","role":"lead","model":"m","assistant_id":"  \t\u3000"}]})",
                    Kind::MissingField, "$.agents[0].assistant_id"},
        TeamRefusal{"EmptyAssistantId",
                    R"({"name":"t","agents":[{"name":"a","role":"r","model":"m","assistant_id":"x"},
                                             {"name":"b","role":"r","model":"m","assistant_id":""}]})",
                    Kind::MissingField, "$.agents[1].assistant_id"},
        TeamRefusal{"UnknownMemberKey",
                    R"({"name":"t","agents":[{"name":"a","role":"r","model":"m","assistant_id":"x","backend":"claude"}]})",
                    Kind::UnknownField, "$.agents[0].backend"},
        TeamRefusal{"MemberWithoutModel", R"({"name":"t","agents":[{"name":"a","role":"r","assistant_id":"x"}]})",
                    Kind::MissingField, "$.agents[0].model"},
        TeamRefusal{"AssistantIdNumber",
                    R"({"name":"t","agents":[{"name":"a","role":"r","model":"m","assistant_id":7}]})",
                    Kind::WrongType, "$.agents[0].assistant_id"},
        TeamRefusal{"NoAgents", R"({"name":"t"})", Kind::MissingField, "$.agents"},
        TeamRefusal{"AgentsAndAssistantsBoth",
                    R"({"name":"t","agents":[],"assistants":[]})", Kind::DuplicateKey, "$.assistants"},
        TeamRefusal{"DuplicateName", R"({"name":"t","agents":[],"name":"u"})", Kind::DuplicateKey, "$.name"}),
    team_case_name);

TEST(CreateTeamRequest, TrimsAssistantIdAndSkipsUnknownTopLevelKeys) {
  auto r = from_json_text<CreateTeamRequest>(
      R"({"name":"Crew","extra":true,"agents":[
          {"name":"Ann","role":"lead","model":"m1","assistant_id":"  word-creator\n","conversation_id":"c1"}]})");
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->agents.size(), 1u);
  const TeamAgentInput& a = r->agents[0];
  EXPECT_EQ(a.assistant_id, "word-creator");
  EXPECT_EQ(a.conversation_id, "c1");
  EXPECT_EQ(a.name, "Ann");
  EXPECT_FALSE(a.backend);
  EXPECT_FALSE(r->workspace);
}

TEST(CreateTeamRequest, MembersMayComeUnderAssistants) {
  auto r = from_json_text<CreateTeamRequest>(
      R"({"name":"Crew","assistants":[{"name":"Ann","role":"lead","model":"m","assistant_id":"a1"}]})");
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->agents.size(), 1u);
  EXPECT_EQ(r->agents[0].assistant_id, "a1");
  // Written back under its own key.
  EXPECT_TRUE(to_json_text(*r).starts_with(R"({"name":"Crew","agents":[)"));
}

TEST(CreateTeamRequest, MemberIsWrittenInItsJsonForm) {
  CreateTeamRequest req{"Crew", {{"Ann", "lead", "m1", "ignored-backend", "a1", std::nullopt}}, "/w"};
  const std::string text = to_json_text(req);
  EXPECT_EQ(text,
            R"({"name":"Crew","agents":[{"assistant_id":"a1","name":"Ann","role":"lead","model":"m1"}],"workspace":"/w"})");
  auto back = from_json_text<CreateTeamRequest>(text);
  ASSERT_TRUE(back);
  req.agents[0].backend.reset();
  EXPECT_EQ(*back, req);
}

// ---------------------------------------------------------------------------
// Add-member body: nested member or top-level fields.

class AddAgentRefusal : public ::testing::TestWithParam<TeamRefusal> {};
TEST_P(AddAgentRefusal, Fails) { expect_team_refusal<AddAgentRequest>(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Bodies, AddAgentRefusal,
    ::testing::Values(
        TeamRefusal{"NothingGivenFailsOnName", R"({})", Kind::MissingField, "$.name"},
        TeamRefusal{"FailsOnRoleBeforeModel", R"({"name":"a","assistant_id":"x"})", Kind::MissingField, "$.role"},
        TeamRefusal{"FailsOnModel", R"({"name":"a","role":"r","assistant_id":"x"})", Kind::MissingField, "$.model"},
        TeamRefusal{"BlankTopLevelAssistantId", R"({"name":"a","role":"r","model":"m","assistant_id":" "})",
                    Kind::MissingField, "$.assistant_id"},
        TeamRefusal{"KeyOutsideTheFive", R"({"name":"a","role":"r","model":"m","assistant_id":"x","icon":"i"})",
                    Kind::UnknownField, "$.icon"},
        TeamRefusal{"NestedWithoutAssistantId", R"({"assistant":{"name":"a","role":"r","model":"m"}})",
                    Kind::MissingField, "$.assistant.assistant_id"},
        TeamRefusal{"NestedUnknownKey",
                    R"({"assistant":{"name":"a","role":"r","model":"m","assistant_id":"x","backend":"b"}})",
                    Kind::UnknownField, "$.assistant.backend"},
        TeamRefusal{"TopLevelWrongTypeStillChecked",
                    R"({"assistant":{"name":"a","role":"r","model":"m","assistant_id":"x"},"name":5})",
                    Kind::WrongType, "$.name"}),
    team_case_name);

TEST(AddAgentRequest, NestedMemberWinsOverTopLevelFields) {
  auto r = from_json_text<AddAgentRequest>(
      R"({"role":"ignored","assistant_id":"top",
          "assistant":{"name":"Bo","role":"teammate","model":"m","assistant_id":" nested ","conversation_id":"c"}})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, (AddAgentRequest{"Bo", "teammate", "m", std::nullopt, "nested"}));
}

TEST(AddAgentRequest, TopLevelFieldsAreUsedWithoutNestedMember) {
  auto r = from_json_text<AddAgentRequest>(
      R"({"name":"Bo","role":"teammate","model":"","assistant_id":"\u00a0a-1 ","assistant":null})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, (AddAgentRequest{"Bo", "teammate", "", std::nullopt, "a-1"}));
  EXPECT_EQ(to_json_text(*r), R"({"name":"Bo","role":"teammate","model":"","assistant_id":"a-1"})");
}

// ---------------------------------------------------------------------------
// The plain request bodies.

TEST(TeamRequests, OptionalFieldsReadMissingAndNullAlike) {
  for (const char* text : {R"({})", R"({"target_slot_id":null,"reason":null})"}) {
    auto r = from_json_text<CancelTeamRunRequest>(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, CancelTeamRunRequest{});
  }
  auto pause = from_json_text<PauseTeamSlotRequest>(R"({"reason":"later","other":1})");
  ASSERT_TRUE(pause);
  EXPECT_EQ(pause->reason, "later");

  auto send = from_json_text<SendAgentMessageRequest>(R"({"content":"hi","files":null})");
  ASSERT_TRUE(send);
  EXPECT_FALSE(send->files);
  auto with_files = from_json_text<SendTeamMessageRequest>(R"({"content":"hi","files":["/a","/b"]})");
  ASSERT_TRUE(with_files);
  EXPECT_EQ(with_files->files, (std::vector<std::string>{"/a", "/b"}));
}

class PlainTeamRequestRefusal : public ::testing::TestWithParam<TeamRefusal> {};
TEST_P(PlainTeamRequestRefusal, Fails) {
  const std::string name = GetParam().name;
  if (name.starts_with("Send")) {
    expect_team_refusal<SendTeamMessageRequest>(GetParam());
  } else if (name.starts_with("Mode")) {
    expect_team_refusal<SetModeRequest>(GetParam());
  } else {
    expect_team_refusal<RenameAgentRequest>(GetParam());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, PlainTeamRequestRefusal,
    ::testing::Values(TeamRefusal{"SendWithoutContent", R"({"files":[]})", Kind::MissingField, "$.content"},
                      TeamRefusal{"SendFilesAsString", R"({"content":"x","files":"/a"})", Kind::WrongType, "$.files"},
                      TeamRefusal{"RenameWithoutName", R"({"title":"x"})", Kind::MissingField, "$.name"},
                      TeamRefusal{"RenameNullName", R"({"name":null})", Kind::WrongType, "$.name"},
                      TeamRefusal{"ModeWithoutMode", R"({"value":"yolo"})", Kind::MissingField, "$.mode"},
                      TeamRefusal{"ModeNumber", R"({"mode":1})", Kind::WrongType, "$.mode"}),
    team_case_name);

// ---------------------------------------------------------------------------
// Answers and payloads: left out versus null.

TeamSlotWorkPayload idle_slot(std::string slot) {
  TeamSlotWorkPayload s;
  s.slot_id = std::move(slot);
  s.role = TeamRunTargetRole::Teammate;
  s.state = TeamSlotWorkState::Idle;
  return s;
}

TEST(TeamWrite, SlotWithoutActiveTurnWritesEveryTurnFieldAsNull) {
  EXPECT_EQ(to_json_text(idle_slot("s1")),
            R"({"slot_id":"s1","role":"teammate","state":"idle","queued_foreground_count":0,)"
            R"("queued_background_count":0,"active_turn_id":null,"active_turn_started_at_ms":null,)"
            R"("active_turn_elapsed_ms":null,"active_turn_slow":null,"active_turn_slow_threshold_ms":null,)"
            R"("blocked_reason":null,"team_run_id":null})");
}

TEST(TeamWrite, RunAckWithBusySlot) {
  TeamSlotWorkPayload slot = idle_slot("lead-1");
  slot.role = TeamRunTargetRole::Lead;
  slot.state = TeamSlotWorkState::Blocked;
  slot.queued_foreground_count = 2;
  slot.active_turn_id = "turn-9";
  slot.active_turn_started_at_ms = 1700000000000;
  slot.active_turn_elapsed_ms = 600001;
  slot.active_turn_slow = true;
  slot.active_turn_slow_threshold_ms = 600000;
  slot.blocked_reason = TeamSlotBlockedReason::RuntimeStarting;
  slot.team_run_id = "run-1";

  TeamRunAckResponse ack;
  ack.enqueue_status = TeamEnqueueStatus::BlockedRuntimeStarting;
  ack.message_id = "msg-1";
  ack.run.team_id = "team-1";
  ack.run.team_run_id = "run-1";
  ack.run.has_user_intervention = true;
  ack.run.target_slot_id = "lead-1";
  ack.run.status = TeamRunStatus::Cancelling;
  ack.run.queued_intent_count = 18446744073709551615ull;
  ack.run.slot_work = {slot};

  EXPECT_EQ(to_json_text(ack),
            R"({"enqueue_status":"blocked_runtime_starting","message_id":"msg-1","run":{"team_id":"team-1",)"
            R"("team_run_id":"run-1","source":"user_message","has_user_intervention":true,)"
            R"("target_slot_id":"lead-1","target_role":"lead","status":"cancelling",)"
            R"("queued_intent_count":18446744073709551615,"starting_batch_count":0,"running_batch_count":0,)"
            R"("active_enqueue_lease_count":0,"slot_work":[{"slot_id":"lead-1","role":"lead","state":"blocked",)"
            R"("queued_foreground_count":2,"queued_background_count":0,"active_turn_id":"turn-9",)"
            R"("active_turn_started_at_ms":1700000000000,"active_turn_elapsed_ms":600001,"active_turn_slow":true,)"
            R"("active_turn_slow_threshold_ms":600000,"blocked_reason":"runtime_starting","team_run_id":"run-1"}]}})");
  // The event form carries the same keys, sorted.
  const json v = to_json_value(ack.run);
  EXPECT_EQ(v.begin().key(), "active_enqueue_lease_count");
  EXPECT_EQ(v["slot_work"][0]["active_turn_slow"], true);
}

TEST(TeamWrite, AbsentLeadIsLeftOutButAbsentActiveRunIsNull) {
  TeamAgentResponse member{"s1", "Writer", "Ann", "lead", "c1", "claude", "acp", std::nullopt, "m", std::nullopt,
                           std::nullopt, 3};
  TeamResponse team{"t1", "Crew", "/w", {member}, std::nullopt, 1, 2};
  EXPECT_EQ(to_json_text(team),
            R"({"id":"t1","name":"Crew","workspace":"/w","assistants":[{"slot_id":"s1","assistant_name":"Writer",)"
            R"("name":"Ann","role":"lead","conversation_id":"c1","assistant_backend":"claude","backend":"acp",)"
            R"("model":"m","pending_confirmations":3}],"created_at":1,"updated_at":2})");

  EXPECT_EQ(to_json_text(TeamRunStateResponse{}), R"({"session_generation":null,"active_run":null,"slot_work":[]})");
  EXPECT_EQ(to_json_text(TeamSendMessageQueuedResponse{std::nullopt, idle_slot("s")}).substr(0, 36),
            R"({"team_run_id":null,"target":{"slot_)");
}

TEST(TeamWrite, PayloadsLeaveOutAbsentFields) {
  EXPECT_EQ(to_json_text(TeamSessionStatusPayload{"t1", TeamSessionStatus::Ready, {}, {}, {}}),
            R"({"team_id":"t1","status":"ready"})");
  EXPECT_EQ(to_json_text(TeamSessionStatusPayload{"t1", TeamSessionStatus::Failed,
                                                  TeamSessionPhase::AttachingAgents, 0, "boom"}),
            R"({"team_id":"t1","status":"failed","phase":"attaching_agents","server_count":0,"error":"boom"})");
  EXPECT_EQ(dump_json(to_json_value(
                TeamAgentRuntimeStatusPayload{"t1", "s1", "c1", TeamAgentRuntimeStatus::Failed, std::nullopt})),
            R"({"conversation_id":"c1","slot_id":"s1","status":"failed","team_id":"t1"})");
  EXPECT_EQ(to_json_text(TeamChildTurnPayload{"t", "r", "s", TeamRunTargetRole::Teammate, "c", "u",
                                              TeamRunStatus::Completed}),
            R"({"team_id":"t","team_run_id":"r","slot_id":"s","role":"teammate","conversation_id":"c",)"
            R"("turn_id":"u","status":"completed"})");
  EXPECT_EQ(to_json_text(TeamAgentRenamedPayload{"t", "s", "New"}), R"({"team_id":"t","slot_id":"s","name":"New"})");
}

TEST(TeamEnums, WriteTheirExactTexts) {
  EXPECT_EQ(enum_text(TeamSessionPhase::StartingBridge), "starting_bridge");
  EXPECT_EQ(enum_text(TeamSlotWorkState::Paused), "paused");
  EXPECT_EQ(enum_text(TeamSlotBlockedReason::SessionStopped), "session_stopped");
  EXPECT_EQ(enum_text(TeamRunStatus::Cancelled), "cancelled");
  EXPECT_EQ(enum_text(TeamEnqueueStatus::Queued), "queued");
  EXPECT_EQ(enum_text(TeamSessionStatus::Stopped), "stopped");
  EXPECT_EQ(enum_text(TeamAgentRuntimeStatus::Ready), "ready");
}

// ---------------------------------------------------------------------------
// The stored member record.

TEST(TeamAgent, RoleAndStatusReadTheirOlderWords) {
  struct Case {
    const char* text;
    std::optional<TeammateStatus> status;
  };
  const Case statuses[] = {
      {"idle", TeammateStatus::Idle},         {"pending", TeammateStatus::Idle},
      {"working", TeammateStatus::Working},   {"active", TeammateStatus::Working},
      {"thinking", TeammateStatus::Thinking}, {"tool_use", TeammateStatus::ToolUse},
      {"completed", TeammateStatus::Completed}, {"error", TeammateStatus::Error},
      {"failed", TeammateStatus::Error},      {"Idle", std::nullopt},
      {"done", std::nullopt},                 {"idle ", std::nullopt},
  };
  for (const Case& c : statuses) {
    EXPECT_EQ(enum_from_text<TeammateStatus>(c.text), c.status) << c.text;
  }
  EXPECT_EQ(enum_from_text<TeammateRole>("lead"), TeammateRole::Lead);
  EXPECT_EQ(enum_from_text<TeammateRole>("leader"), TeammateRole::Lead);
  EXPECT_EQ(enum_from_text<TeammateRole>("teammate"), TeammateRole::Teammate);
  EXPECT_EQ(enum_from_text<TeammateRole>("Lead"), std::nullopt);
  EXPECT_EQ(enum_from_text<TeammateRole>("member"), std::nullopt);
}

TEST(TeamAgent, ReadsCamelCaseSpellingsAndDefaults) {
  auto legacy = from_json_text<TeamAgent>(
      R"({"agentName":"Ann","role":"leader","conversationId":"c1","agentType":"acp","customAgentId":"a1",
          "status":"active","cliPath":"/bin/x","conversationType":"acp","unknown":[1]})");
  ASSERT_TRUE(legacy) << legacy.error().to_string();
  EXPECT_EQ(*legacy, (TeamAgent{"", "Ann", TeammateRole::Lead, "c1", "acp", "", "a1", TeammateStatus::Working,
                                "acp", "/bin/x"}));
  auto current = from_json_text<TeamAgent>(
      R"({"slot_id":"","name":"Ann","role":"lead","conversation_id":"c1","backend":"acp","model":"",
          "assistant_id":"a1","status":"working","conversation_type":"acp","cli_path":"/bin/x"})");
  ASSERT_TRUE(current);
  EXPECT_EQ(*current, *legacy);
  // Written back in the current spelling only, the role and status by their main text.
  EXPECT_EQ(to_json_text(*legacy),
            R"({"slot_id":"","name":"Ann","role":"lead","conversation_id":"c1","backend":"acp","model":"",)"
            R"("assistant_id":"a1","status":"working","conversation_type":"acp","cli_path":"/bin/x"})");
  EXPECT_EQ(to_json_text(TeamAgent{"s", "B", TeammateRole::Teammate, "c", "kalvexng", "m", {}, {}, {}, {}}),
            R"({"slot_id":"s","name":"B","role":"teammate","conversation_id":"c","backend":"kalvexng","model":"m"})");
}

class TeamAgentRefusal : public ::testing::TestWithParam<TeamRefusal> {};
TEST_P(TeamAgentRefusal, Fails) { expect_team_refusal<TeamAgent>(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Stored, TeamAgentRefusal,
    ::testing::Values(
        TeamRefusal{"NameTwiceUnderTwoSpellings",
                    R"({"name":"a","agentName":"b","role":"lead","conversation_id":"c","backend":"x"})",
                    Kind::DuplicateKey, "$.name"},
        TeamRefusal{"AssistantIdUnderTwoSpellings",
                    R"({"name":"a","role":"lead","conversation_id":"c","backend":"x","assistantId":"1",
                        "custom_agent_id":"2"})",
                    Kind::DuplicateKey, "$.custom_agent_id"},
        TeamRefusal{"NoBackend", R"({"name":"a","role":"lead","conversation_id":"c"})", Kind::MissingField,
                    "$.backend"},
        TeamRefusal{"NoRole", R"({"name":"a","conversation_id":"c","backend":"x"})", Kind::MissingField, "$.role"},
        TeamRefusal{"UnknownRole", R"({"name":"a","role":"boss","conversation_id":"c","backend":"x"})",
                    Kind::InvalidValue, "$.role"},
        TeamRefusal{"RoleNotAString", R"({"name":"a","role":0,"conversation_id":"c","backend":"x"})",
                    Kind::WrongType, "$.role"},
        TeamRefusal{"UnknownStatus",
                    R"({"name":"a","role":"lead","conversation_id":"c","backend":"x","status":"busy"})",
                    Kind::InvalidValue, "$.status"}),
    team_case_name);

TEST(TeamAgent, RefusalsListTheOlderWordsAndNameTheFieldOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"name":"a","role":"boss","conversation_id":"c","backend":"x"})",
       "unknown variant `boss`, expected one of `lead`, `leader`, `teammate`"},
      {R"({"name":"a","role":"lead","conversation_id":"c","backend":"x","status":"busy"})",
       "unknown variant `busy`, expected one of `idle`, `pending`, `active`, `working`, `thinking`, `tool_use`, "
       "`completed`, `error`, `failed`"},
      {R"({"name":"a","agentName":"b","role":"lead","conversation_id":"c","backend":"x"})", "duplicate field `name`"},
      {R"({"name":"a","role":"lead","conversation_id":"c","backend":"x","assistantId":"1","custom_agent_id":"2"})",
       "duplicate field `assistant_id`"},
  };
  for (const auto& [text, message] : cases) {
    auto member = from_json_text<TeamAgent>(text);
    ASSERT_FALSE(member) << text;
    EXPECT_EQ(member.error().message, message);
    // As the stored member list reads it.
    auto list = from_json_text<std::vector<TeamAgent>>("[" + std::string(text) + "]");
    ASSERT_FALSE(list) << text;
    EXPECT_EQ(list.error().message, message);
  }
}

TEST(TeamAgent, OneBadElementMakesTheWholeListUnreadable) {
  auto list = from_json_text<std::vector<TeamAgent>>(
      R"([{"name":"a","role":"lead","conversation_id":"c","backend":"x"},
          {"name":"b","role":"teammate","conversation_id":"d"}])");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().path, "$[1].backend");
}

}  // namespace
}  // namespace kalvex::api
