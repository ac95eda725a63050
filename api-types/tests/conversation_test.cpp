#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api-types/confirmation.hpp"
#include "api-types/conversation.hpp"

namespace kalvex::api {
namespace {

struct BodyCase {
  const char* text;
  bool ok;
};

template <class T>
void expect_bodies(std::initializer_list<BodyCase> cases) {
  for (const auto& c : cases) {
    auto r = from_json_text<T>(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text << (r ? "" : " -> " + r.error().to_string());
  }
}

ConversationResponse bare_conversation() {
  ConversationResponse c;
  c.id = "c1";
  c.name = "Chat";
  c.type = AgentType::Kalvexng;
  c.status = ConversationStatus::Running;
  c.created_at = 1700000000000;
  c.modified_at = 1700000000001;
  c.extra = json::object();
  return c;
}

TEST(ConversationResponse, AbsentPartsAreLeftOut) {
  EXPECT_EQ(to_json_text(bare_conversation()),
            R"({"id":"c1","name":"Chat","type":"kalvexng","status":"running","pinned":false,)"
            R"("created_at":1700000000000,"modified_at":1700000000001,"extra":{}})");
}

TEST(ConversationResponse, FullRecordInDeclarationOrder) {
  ConversationResponse c = bare_conversation();
  c.model = ProviderWithModel{"p", "m", std::nullopt};
  c.runtime = ConversationRuntimeSummary{ConversationRuntimeStateKind::WaitingConfirmation, false, true,
                                         ConversationStatus::Running, true, 2, "turn-1"};
  c.source = ConversationSource::Telegram;
  c.pinned = true;
  c.pinned_at = -5;
  c.channel_chat_id = "chat-1";
  c.assistant = ConversationAssistantIdentityResponse{"a1", "builtin", "Writer", "w.png", "claude"};
  c.extra = json::parse(R"({"z":1,"teamId":"t"})");
  EXPECT_EQ(to_json_text(c),
            R"({"id":"c1","name":"Chat","type":"kalvexng","model":{"provider_id":"p","model":"m","use_model":null},)"
            R"("status":"running","runtime":{"state":"waiting_confirmation","can_send_message":false,"has_task":true,)"
            R"("task_status":"running","is_processing":true,"pending_confirmations":2,"turn_id":"turn-1"},)"
            R"("source":"telegram","pinned":true,"pinned_at":-5,"channel_chat_id":"chat-1",)"
            R"("assistant":{"id":"a1","source":"builtin","name":"Writer","avatar":"w.png","backend":"claude"},)"
            R"("created_at":1700000000000,"modified_at":1700000000001,"extra":{"teamId":"t","z":1}})");
}

TEST(ConversationRuntimeSummary, NoTaskWritesNulls) {
  const ConversationRuntimeSummary idle{ConversationRuntimeStateKind::Idle, true, false, std::nullopt, false, 0,
                                        std::nullopt};
  EXPECT_EQ(to_json_text(idle),
            R"({"state":"idle","can_send_message":true,"has_task":false,"task_status":null,"is_processing":false,)"
            R"("pending_confirmations":0,"turn_id":null})");
  // Placed as an optional into a dynamic value: absent is null, present sorts its keys.
  EXPECT_EQ(dump_json(to_json_value(std::optional<ConversationRuntimeSummary>())), "null");
  EXPECT_EQ(dump_json(to_json_value(std::optional<ConversationRuntimeSummary>(idle))),
            R"({"can_send_message":true,"has_task":false,"is_processing":false,"pending_confirmations":0,)"
            R"("state":"idle","task_status":null,"turn_id":null})");
}

TEST(MessageResponse, AbsentIdsAndSidesAreNull) {
  MessageResponse m;
  m.id = "m1";
  m.conversation_id = "c1";
  m.type = MessageType::AvailableCommands;
  m.content = json::parse(R"({"commands":[]})");
  m.created_at = 7;
  EXPECT_EQ(to_json_text(m),
            R"({"id":"m1","conversation_id":"c1","msg_id":null,"type":"available_commands","content":{"commands":[]},)"
            R"("position":null,"status":null,"hidden":false,"created_at":7})");
  m.msg_id = "x";
  m.position = MessagePosition::Right;
  m.status = MessageStatus::Work;
  m.hidden = true;
  MessagePageItem item{m.id,       m.conversation_id, m.msg_id, m.type,      JsonText::of(m.content),
                       m.position, m.status,          m.hidden, m.created_at};
  MessageListResponse page{{item}, std::nullopt, "n1", true, false};
  EXPECT_EQ(to_json_text(page),
            R"({"items":[{"id":"m1","conversation_id":"c1","msg_id":"x","type":"available_commands",)"
            R"("content":{"commands":[]},"position":"right","status":"work","hidden":true,"created_at":7}],)"
            R"("oldest_cursor":null,"newest_cursor":"n1","has_more_before":true,"has_more_after":false})");
}

TEST(PaginatedResult, ConversationAndSearchPages) {
  ConversationPage page{{bare_conversation()}, 41, true};
  EXPECT_EQ(to_json_text(page),
            R"({"items":[{"id":"c1","name":"Chat","type":"kalvexng","status":"running","pinned":false,)"
            R"("created_at":1700000000000,"modified_at":1700000000001,"extra":{}}],"total":41,"has_more":true})");
  MessageSearchPage hits{{MessageSearchItem{"m1", "text", 9, "hello", bare_conversation()}}, 1, false};
  EXPECT_EQ(dump_json(to_json_value(hits)),
            R"({"has_more":false,"items":[{"conversation":{"created_at":1700000000000,"extra":{},"id":"c1",)"
            R"("modified_at":1700000000001,"name":"Chat","pinned":false,"status":"running","type":"kalvexng"},)"
            R"("message_created_at":9,"message_id":"m1","message_type":"text","preview_text":"hello"}],"total":1})");
  EXPECT_EQ(to_json_text(MessageSearchPage{}), R"({"items":[],"total":0,"has_more":false})");
}

TEST(ConversationAnswers, SmallRecordsExactText) {
  const ConversationRuntimeSummary run{ConversationRuntimeStateKind::Running, false, true,
                                       ConversationStatus::Running, true, 0, "t1"};
  EXPECT_EQ(to_json_text(SendMessageResponse{"msg-1", "t1", run}),
            R"({"msg_id":"msg-1","turn_id":"t1","runtime":{"state":"running","can_send_message":false,"has_task":true,)"
            R"("task_status":"running","is_processing":true,"pending_confirmations":0,"turn_id":"t1"}})");
  EXPECT_EQ(to_json_text(CancelConversationResponse{run}).substr(0, 22), R"({"runtime":{"state":"r)");
  EXPECT_EQ(to_json_text(ActiveCountResponse{3}), R"({"count":3})");
  AcpConfigOptionDto mode;
  mode.id = "mode";
  mode.name = "Mode";
  mode.current_value = "plan";
  mode.options = {{"plan", std::nullopt, std::nullopt, std::nullopt}};
  EXPECT_EQ(to_json_text(EnsureConversationRuntimeResponse{true, {mode}, run}),
            R"({"recovered":true,"config_options":[{"id":"mode","name":"Mode","type":"select","current_value":"plan",)"
            R"("options":[{"value":"plan"}]}],"runtime":{"state":"running","can_send_message":false,"has_task":true,)"
            R"("task_status":"running","is_processing":true,"pending_confirmations":0,"turn_id":"t1"}})");
  EXPECT_EQ(to_json_text(EnsureConversationRuntimeResponse{false, {}, run}).substr(0, 40),
            R"({"recovered":false,"config_options":[],")");
  EXPECT_EQ(to_json_text(ApprovalCheckResponse{true}), R"({"approved":true})");
  EXPECT_EQ(to_json_text(ConversationArtifactResponse{"a1", "c1", std::nullopt, ConversationArtifactKind::SkillSuggest,
                                                      ConversationArtifactStatus::Pending, json::parse(R"({"b":1,"a":2})"),
                                                      10, 11}),
            R"({"id":"a1","conversation_id":"c1","cron_job_id":null,"kind":"skill_suggest","status":"pending",)"
            R"("payload":{"a":2,"b":1},"created_at":10,"updated_at":11})");
  EXPECT_EQ(to_json_text(std::vector<ConversationMcpStatus>{{"m1", "files", ConversationMcpStatusKind::Loaded, std::nullopt},
                                                            {"m2", "web", ConversationMcpStatusKind::Unsupported, "sse"}}),
            R"([{"id":"m1","name":"files","status":"loaded"},{"id":"m2","name":"web","status":"unsupported","reason":"sse"}])");
  Confirmation conf;
  conf.id = "k";
  conf.call_id = "call";
  conf.description = "d";
  EXPECT_EQ(to_json_text(PendingConfirmationSummary{"c1", "Chat", {conf}}),
            R"({"conversation_id":"c1","title":"Chat","confirmations":[{"id":"k","call_id":"call","title":null,)"
            R"("action":null,"description":"d","command_type":null,"options":[]}]})");
}

TEST(ToolGroupEntry, ListIsTheMessageContent) {
  EXPECT_EQ(to_json_text(std::vector<ToolGroupEntry>{}), "[]");
  EXPECT_EQ(to_json_text(std::vector<ToolGroupEntry>{{"c2", "write", ToolCallStatus::Error, std::nullopt},
                                                     {"c1", "read", ToolCallStatus::Completed, "Read a.txt"}}),
            R"([{"call_id":"c2","name":"write","status":"error","description":null},)"
            R"({"call_id":"c1","name":"read","status":"completed","description":"Read a.txt"}])");
  EXPECT_EQ(enum_text(ToolCallStatus::Running), "running");
}

TEST(ConversationEnums, ExactTexts) {
  const std::vector<std::string> states{"idle", "starting", "running", "cancelling", "waiting_confirmation"};
  for (std::size_t i = 0; i < states.size(); ++i)
    EXPECT_EQ(enum_text(static_cast<ConversationRuntimeStateKind>(i)), states[i]);
  const std::vector<std::string> statuses{"active", "pending", "dismissed", "saved"};
  for (std::size_t i = 0; i < statuses.size(); ++i)
    EXPECT_EQ(enum_from_text<ConversationArtifactStatus>(statuses[i]), static_cast<ConversationArtifactStatus>(i));
  EXPECT_EQ(enum_from_text<ConversationArtifactKind>("cron_trigger"), ConversationArtifactKind::CronTrigger);
  EXPECT_EQ(enum_from_text<ConversationArtifactKind>("skill_suggest"), ConversationArtifactKind::SkillSuggest);
  EXPECT_EQ(enum_text(ConversationMcpStatusKind::Failed), "failed");
  expect_bodies<UpdateConversationArtifactRequest>({
      {R"({"status":"saved"})", true},
      {R"({"status":"Saved"})", false},
      {R"({"status":null})", false},
      {R"({})", false},
  });
  EXPECT_EQ(enum_from_text<ConversationArtifactKind>("skill-suggest"), std::nullopt);
}

// ---------------------------------------------------------------------------
// Request bodies

TEST(SendMessageRequest, DefaultsAndRefusals) {
  auto r = from_json_text<SendMessageRequest>(R"({"content":"hi"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (SendMessageRequest{"hi", {}, {}, false}));
  expect_bodies<SendMessageRequest>({
      {R"({"content":"hi","files":["/a"],"inject_skills":["s"],"hidden":true,"other":1})", true},
      {R"({"content":"hi","files":null})", false},
      {R"({"content":"hi","inject_skills":null})", false},
      {R"({"content":"hi","hidden":null})", false},
      {R"({"content":"hi","hidden":"true"})", false},
      {R"({"content":null})", false},
      {R"({"files":[]})", false},
      {R"({"content":"a","content":"b"})", false},
  });
}

TEST(CreateConversationRequest, ExtraIsRequiredButMayBeNull) {
  auto empty = from_json_text<CreateConversationRequest>(R"({"extra":{}})");
  ASSERT_TRUE(empty);
  CreateConversationRequest expected;
  expected.extra = json::object();
  EXPECT_EQ(*empty, expected);
  auto null_extra = from_json_text<CreateConversationRequest>(R"({"extra":null})");
  ASSERT_TRUE(null_extra);
  EXPECT_TRUE(null_extra->extra.is_null());

  auto full = from_json_text<CloneConversationRequest>(
      R"({"conversation":{"type":"acp","name":"n","model":{"provider_id":"p","model":"m"},"source":"lark",)"
      R"("channel_chat_id":"ch","extra":{"k":1},"assistant":{"id":"as","locale":"en",)"
      R"("conversation_overrides":{"model":"m2","model_selection":{"kind":"follow_system"},"skill_ids":[],)"
      R"("mcp_ids":["x"]}}}})");
  ASSERT_TRUE(full) << full.error().to_string();
  const CreateConversationRequest& c = full->conversation;
  EXPECT_EQ(c.type, AgentType::Acp);
  EXPECT_EQ(c.source, ConversationSource::Lark);
  ASSERT_TRUE(c.assistant && c.assistant->conversation_overrides);
  const auto& o = *c.assistant->conversation_overrides;
  EXPECT_EQ(o.skill_ids, std::vector<std::string>{});  // empty, not absent
  EXPECT_EQ(o.disabled_builtin_skill_ids, std::nullopt);
  EXPECT_EQ(o.mcp_ids, std::vector<std::string>{"x"});
  EXPECT_EQ(o.model_selection, ModelSelection{FollowSystemModel{}});

  expect_bodies<CreateConversationRequest>({
      {R"({"type":"acp"})", false},
      {R"({"type":"ACP","extra":{}})", false},
      {R"({"type":null,"name":null,"model":null,"assistant":null,"source":null,"extra":1})", true},
      {R"({"source":"wechat","extra":{}})", false},
      {R"({"model":{"provider_id":"p"},"extra":{}})", false},
      {R"({"assistant":{"locale":"en"},"extra":{}})", false},
      {R"({"assistant":{"id":"a","conversation_overrides":{"skill_ids":"s"}},"extra":{}})", false},
      {R"({"assistant":{"id":"a","conversation_overrides":{"model_selection":{"kind":"other"}}},"extra":{}})", false},
  });
  expect_bodies<CloneConversationRequest>({{R"({})", false}, {R"({"conversation":{}})", false}});
}

TEST(UpdateConversationRequest, EverythingOptional) {
  auto empty = from_json_text<UpdateConversationRequest>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, UpdateConversationRequest{});
  auto null_extra = from_json_text<UpdateConversationRequest>(R"({"extra":null,"pinned":true})");
  ASSERT_TRUE(null_extra);
  EXPECT_EQ(null_extra->extra, std::nullopt);
  EXPECT_EQ(null_extra->pinned, true);
  auto extra = from_json_text<UpdateConversationRequest>(R"({"extra":[]})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->extra, json::array());
  expect_bodies<UpdateConversationRequest>({{R"({"pinned":"yes"})", false}, {R"({"name":1})", false}});
}

TEST(ConfirmRequest, DataRequiredAndAlwaysAllowDefaultsFalse) {
  auto r = from_json_text<ConfirmRequest>(R"({"msg_id":"m","data":null})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->data.is_null());
  EXPECT_FALSE(r->always_allow);
  expect_bodies<ConfirmRequest>({
      {R"({"msg_id":"m","data":{"optionId":"allow"},"always_allow":true})", true},
      {R"({"msg_id":"m"})", false},
      {R"({"data":1})", false},
      {R"({"msg_id":"m","data":1,"always_allow":null})", false},
  });
  expect_bodies<CancelConversationRequest>({{R"({"turn_id":"t"})", true}, {R"({})", false}, {R"({"turn_id":1})", false}});
}

// ---------------------------------------------------------------------------
// Query strings

TEST(ConversationQueries, ReadFromText) {
  auto list = from_query<ListConversationsQuery>(
      QueryParams{{"cursor", "abc"}, {"limit", "20"}, {"pinned", "true"}, {"unknown", "x"}});
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (ListConversationsQuery{"abc", 20u, std::nullopt, std::nullopt, true}));

  struct Case {
    QueryParams params;
    bool ok;
  };
  const Case cases[] = {
      {{{"limit", "-1"}}, false},
      {{{"limit", "4294967296"}}, false},
      {{{"limit", "2.0"}}, false},
      {{{"pinned", "True"}}, false},
      {{{"pinned", "1"}}, false},
      {{{"cursor", "a"}, {"cursor", "b"}}, false},
      {{}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(from_query<ListConversationsQuery>(c.params).has_value(), c.ok);

  EXPECT_FALSE(from_query<SearchMessagesQuery>(QueryParams{{"page", "1"}}));
  auto search = from_query<SearchMessagesQuery>(QueryParams{{"keyword", "hello world"}, {"page_size", "10"}});
  ASSERT_TRUE(search);
  EXPECT_EQ(*search, (SearchMessagesQuery{"hello world", std::nullopt, 10u}));

  EXPECT_FALSE(from_query<ApprovalCheckQuery>(QueryParams{{"command_type", "bash"}}));
  auto approval = from_query<ApprovalCheckQuery>(QueryParams{{"action", "exec"}});
  ASSERT_TRUE(approval);
  EXPECT_EQ(approval->command_type, std::nullopt);
}

TEST(ListMessagesQuery, PageSizeAnchorsAndContentMode) {
  struct SizeCase {
    std::optional<std::uint32_t> limit;
    std::uint32_t size;
  };
  const SizeCase sizes[] = {{std::nullopt, 50}, {0u, 50}, {1u, 1}, {200u, 200}, {201u, 200}, {500u, 200}};
  for (const auto& c : sizes) {
    ListMessagesQuery q;
    q.limit = c.limit;
    EXPECT_EQ(q.page_size(), c.size);
  }

  auto q = from_query<ListMessagesQuery>(QueryParams{{"before", "c1"}, {"after", "c2"}});
  ASSERT_TRUE(q);
  auto refused = q->check_anchors();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status(), 400);
  EXPECT_EQ(refused.error().public_message(), "before, after, and anchor_message_id are mutually exclusive");

  const QueryParams single[] = {{}, {{"before", "c"}}, {{"after", "c"}}, {{"anchor_message_id", "m"}}};
  for (const auto& params : single) EXPECT_TRUE(from_query<ListMessagesQuery>(params)->check_anchors());
  EXPECT_FALSE(from_query<ListMessagesQuery>(QueryParams{{"after", "c"}, {"anchor_message_id", "m"}})->check_anchors());
  EXPECT_FALSE(from_query<ListMessagesQuery>(QueryParams{{"before", ""}, {"anchor_message_id", "m"}})->check_anchors());

  EXPECT_TRUE(from_query<ListMessagesQuery>(QueryParams{{"content_mode", "compact"}})->compact_content());
  EXPECT_FALSE(from_query<ListMessagesQuery>(QueryParams{{"content_mode", "Compact"}})->compact_content());
  EXPECT_FALSE(from_query<ListMessagesQuery>(QueryParams{})->compact_content());
}

}  // namespace
}  // namespace kalvex::api
