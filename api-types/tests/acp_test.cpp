#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api-types/acp.hpp"

namespace kalvex::api {
namespace {

using Kind = JsonReadError::Kind;

TEST(AcpConfigOption, BareSettingWritesIdTypeAndEmptyOptionsOnly) {
  AcpConfigOptionDto o;
  o.id = "mode";
  EXPECT_EQ(to_json_text(o), R"({"id":"mode","type":"select","options":[]})");
}

TEST(AcpConfigOption, ChangeAnswerWritesEverySettingInOrder) {
  AcpConfigOptionDto model{"model", "Model", {}, {}, "model", "select", "sonnet",
                           {{"sonnet", "Sonnet", {}, "balanced"}, {"opus", {}, "Opus", {}}}};
  const SetConfigOptionResponse r{ConfigOptionConfirmation::CommandAck, {model}};
  EXPECT_EQ(to_json_text(r),
            R"({"confirmation":"command_ack","config_options":[{"id":"model","name":"Model","category":"model",)"
            R"("type":"select","current_value":"sonnet","options":[{"value":"sonnet","name":"Sonnet",)"
            R"("description":"balanced"},{"value":"opus","label":"Opus"}]}]})");
  EXPECT_EQ(to_json_text(GetConfigOptionsResponse{}), R"({"config_options":[]})");
  EXPECT_EQ(enum_text(ConfigOptionConfirmation::Observed), "observed");
}

TEST(AcpRequests, ReadRequiredStringsAndSkipUnknownKeys) {
  auto set = from_json_text<SetConfigOptionRequest>(R"({"value":"high","option":"ignored"})");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->value, "high");
  auto mode = from_json_text<SetModeRequest>(R"({"mode":"plan"})");
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->mode, "plan");
  auto q = from_json_text<SideQuestionRequest>(R"({"question":"why?"})");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->question, "why?");

  struct Case {
    const char* text;
    Kind kind;
  };
  for (const Case& c : {Case{R"({})", Kind::MissingField}, Case{R"({"value":3})", Kind::WrongType},
                        Case{R"({"value":null})", Kind::WrongType},
                        Case{R"({"value":"a","value":"b"})", Kind::DuplicateKey}}) {
    auto r = from_json_text<SetConfigOptionRequest>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
  }
}

TEST(TryConnectCustomAgent, RequestDefaultsAndRefusals) {
  auto bare = from_json_text<TryConnectCustomAgentRequest>(R"({"command":"my-agent"})");
  ASSERT_TRUE(bare) << bare.error().to_string();
  EXPECT_EQ(*bare, (TryConnectCustomAgentRequest{"my-agent", {}, {}, std::nullopt}));
  auto full = from_json_text<TryConnectCustomAgentRequest>(
      R"({"command":"npx","acp_args":["--acp"],"env":{"B":"2","A":"1"},"runtime_scope_id":"scope-1"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (TryConnectCustomAgentRequest{"npx", {"--acp"}, {{"A", "1"}, {"B", "2"}}, "scope-1"}));

  struct Case {
    const char* text;
    Kind kind;
    const char* path;
  };
  for (const Case& c : {
           Case{R"({"command":"x","env":["A=1"]})", Kind::WrongType, "$.env"},
           Case{R"({"command":"x","env":null})", Kind::WrongType, "$.env"},
           Case{R"({"command":"x","env":{"A":1}})", Kind::WrongType, "$.env.A"},
           Case{R"({"command":"x","acp_args":null})", Kind::WrongType, "$.acp_args"},
           Case{R"({"command":"x","acp_args":["a",1]})", Kind::WrongType, "$.acp_args[1]"},
           Case{R"({"acp_args":[]})", Kind::MissingField, "$.command"},
       }) {
    auto r = from_json_text<TryConnectCustomAgentRequest>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().path, c.path) << c.text;
  }
}

TEST(TryConnectCustomAgent, ResponseTagComesFirst) {
  EXPECT_EQ(to_json_text(TryConnectCustomAgentResponse{TryConnectSuccess{}}), R"({"step":"success"})");
  EXPECT_EQ(to_json_text(TryConnectCustomAgentResponse{TryConnectFailCli{"not found"}}),
            R"({"step":"fail_cli","error":"not found"})");
  EXPECT_EQ(to_json_text(TryConnectCustomAgentResponse{TryConnectFailAcp{"no initialize answer"}}),
            R"({"step":"fail_acp","error":"no initialize answer"})");
  EXPECT_EQ(to_json_text(TryConnectCustomAgentResponse{TryConnectFailAuth{"login required"}}),
            R"({"step":"fail_auth","error":"login required"})");
  // Read back from anywhere in the object.
  auto back = from_json_text<TryConnectCustomAgentResponse>(R"({"error":"x","step":"fail_auth"})");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, TryConnectCustomAgentResponse{TryConnectFailAuth{"x"}});
}

TEST(ModelInfoPayload, AbsentCurrentModelIsNullAndLabelComesFromTheOfferedModels) {
  EXPECT_EQ(dump_json(to_json_value(ModelInfoPayload::from_models(std::nullopt, {}))),
            R"({"available_models":[],"current_model_id":null,"current_model_label":null})");

  const std::vector<ModelInfoEntry> offered = {{"m-1", "Fast"}, {"m-2", "Deep"}};
  const auto known = ModelInfoPayload::from_models("m-2", offered);
  EXPECT_EQ(to_json_text(known),
            R"({"current_model_id":"m-2","current_model_label":"Deep","available_models":[{"id":"m-1","label":"Fast"},)"
            R"({"id":"m-2","label":"Deep"}]})");
  const auto unknown = ModelInfoPayload::from_models("m-9", offered);
  EXPECT_EQ(unknown.current_model_label, "m-9");
}

TEST(WorkspaceBrowse, QueryNeedsPathAndAnswersWithEntries) {
  const QueryParams ok = {{"search", "main"}, {"path", "src/app"}, {"page", "2"}};
  auto q = from_query<WorkspaceBrowseQuery>(ok);
  ASSERT_TRUE(q) << q.error().to_string();
  EXPECT_EQ(*q, (WorkspaceBrowseQuery{"src/app", "main"}));
  auto no_search = from_query<WorkspaceBrowseQuery>(QueryParams{{"path", ""}});
  ASSERT_TRUE(no_search);
  EXPECT_FALSE(no_search->search);

  auto no_path = from_query<WorkspaceBrowseQuery>(QueryParams{{"search", "x"}});
  ASSERT_FALSE(no_path);
  EXPECT_EQ(no_path.error().kind, Kind::MissingField);
  auto twice = from_query<WorkspaceBrowseQuery>(QueryParams{{"path", "a"}, {"path", "b"}});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, Kind::DuplicateKey);

  const std::vector<WorkspaceEntry> entries = {{"src", "directory"}, {"README.md", "file"}};
  EXPECT_EQ(to_json_text(entries), R"([{"name":"src","type":"directory"},{"name":"README.md","type":"file"}])");
  EXPECT_EQ(to_json_text(SideQuestionResponse{"unsupported", std::nullopt}), R"({"status":"unsupported"})");
  EXPECT_EQ(to_json_text(SideQuestionResponse{"ok", "42"}), R"({"status":"ok","answer":"42"})");
}

}  // namespace
}  // namespace kalvex::api
