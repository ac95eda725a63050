#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api-types/extension.hpp"
#include "api-types/skill.hpp"
#include "record_checks.hpp"

namespace kalvex::api::extension_skill_test {

using Kind = JsonReadError::Kind;
using record_checks::read_failure;

TEST(ExtensionRecords, AnswersLeaveOutWhatIsAbsentOrEmpty) {
  HubExtensionListItem item;
  item.name = "x";
  item.version = "1.0.0";
  item.status = "installed";
  EXPECT_EQ(to_json_text(item), R"({"name":"x","version":"1.0.0","bundled":false,"status":"installed"})");
  item.display_name = "X";
  item.author = "A";
  item.tags = {"t"};
  item.bundled = true;
  item.cli_version = "2";
  item.hubs = {"main"};
  EXPECT_EQ(to_json_text(item),
            R"({"name":"x","version":"1.0.0","display_name":"X","author":"A","tags":["t"],"bundled":true,)"
            R"("cli_version":"2","hubs":["main"],"status":"installed"})");

  EXPECT_EQ(to_json_text(LocalCliProbeResponse{false, std::nullopt, std::nullopt, "not found", {}}),
            R"({"found":false,"error":"not found"})");
  EXPECT_EQ(to_json_text(LocalCliProbeResponse{true, "/usr/bin/x", "1.2", std::nullopt,
                                               {{"which", true, std::nullopt}, {"version", false, "exit 1"}}}),
            R"({"found":true,"resolved_path":"/usr/bin/x","version":"1.2","steps":[{"id":"which","ok":true},)"
            R"({"id":"version","ok":false,"error":"exit 1"}]})");
  EXPECT_EQ(to_json_text(ExtensionSummaryResponse{"e", "0.1", std::nullopt, "d", true, "hub"}),
            R"({"name":"e","version":"0.1","description":"d","enabled":true,"source":"hub"})");
  EXPECT_EQ(to_json_text(PermissionSummaryResponse{json::parse(R"({"net":true})"), "high",
                                                   {{"net", "high", "Network access"}}}),
            R"({"permissions":{"net":true},"risk_level":"high","details":[{"permission":"net","level":"high",)"
            R"("description":"Network access"}]})");
  EXPECT_EQ(to_json_text(HubUpdateInfo{"x", "1", "2"}), R"({"name":"x","current_version":"1","latest_version":"2"})");
  EXPECT_EQ(to_json_text(HubOperationResponse{true, std::nullopt}), R"({"success":true})");
  EXPECT_EQ(to_json_text(CreateLocalEngineResponse{true, "created", "local-x"}),
            R"({"success":true,"msg":"created","agent_id":"local-x"})");
}

TEST(ExtensionRecords, RequestBodies) {
  auto disable = from_json_text<DisableExtensionRequest>(R"({"name":"x"})");
  ASSERT_TRUE(disable);
  EXPECT_EQ(disable->reason, std::nullopt);
  EXPECT_EQ(read_failure<DisableExtensionRequest>(R"({"reason":"r"})").path, "$.name");

  auto probe = from_json_text<LocalCliProbeRequest>(R"({"command":"x"})");
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->args.empty());
  auto probe_args = from_json_text<LocalCliProbeRequest>(R"({"command":"x","args":["--version"]})");
  ASSERT_TRUE(probe_args);
  EXPECT_EQ(probe_args->args, std::vector<std::string>{"--version"});

  auto engine = from_json_text<CreateLocalEngineRequest>(R"({"name":"n","adapter":{"command":"x"}})");
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->adapter["command"], "x");
  EXPECT_EQ(read_failure<CreateLocalEngineRequest>(R"({"name":"n","icon_svg":"<svg/>"})").path, "$.adapter");
  EXPECT_EQ(read_failure<InstallExtensionRequest>(R"({"name":["x"]})").kind, Kind::WrongType);
  EXPECT_TRUE(from_json_text<GetI18nRequest>(R"({"locale":"zh-CN"})"));
}

TEST(ExtensionRecords, ModelSelectionContract) {
  auto empty = from_json_text<ExtModelSelectionContract>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, ExtModelSelectionContract{});

  auto full = from_json<ExtModelSelectionContract>(json::parse(R"({
      "urlStyle": "openai", "protocolFamily": ["openai"], "env": {"baseUrl": "OPENAI_BASE_URL", "apiKey": null},
      "staticEnv": {"X": "1"}, "configPathEnv": "CFG", "configPathFlag": "--config", "configFileName": "c.toml",
      "configTemplate": "t", "configFiles": [{"fileName": "a.json"}, {}],
      "engineModels": [{"label": "Only label"}, {"id": "m", "label": null}]})"));
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(full->url_style, ExtUrlStyle::OpenAi);
  ASSERT_TRUE(full->env);
  EXPECT_EQ(*full->env, (ExtModelEnvNames{"OPENAI_BASE_URL", std::nullopt, std::nullopt}));
  EXPECT_EQ(full->static_env.at("X"), "1");
  EXPECT_EQ(full->config_files, (std::vector<ExtModelConfigFile>{{"a.json", ""}, {"", ""}}));
  EXPECT_EQ(full->engine_models, (std::vector<ExtEngineModel>{{"", "Only label"}, {"m", std::nullopt}}));

  auto snake = from_json_text<ExtModelSelectionContract>(R"({"url_style":"bogus","protocol_family":null})");
  ASSERT_TRUE(snake);
  EXPECT_EQ(*snake, ExtModelSelectionContract{});
  auto null_style = from_json_text<ExtModelSelectionContract>(R"({"urlStyle":null,"env":null,"configPathEnv":null})");
  ASSERT_TRUE(null_style);
  EXPECT_EQ(*null_style, ExtModelSelectionContract{});

  struct Case {
    const char* text;
    const char* path;
  };
  for (const Case& c : {Case{R"({"urlStyle":"gemini"})", "$.urlStyle"},
                        Case{R"({"urlStyle":"OpenAI"})", "$.urlStyle"},
                        Case{R"({"protocolFamily":null})", "$.protocolFamily"},
                        Case{R"({"protocolFamily":"openai"})", "$.protocolFamily"},
                        Case{R"({"staticEnv":null})", "$.staticEnv"},
                        Case{R"({"configFiles":null})", "$.configFiles"},
                        Case{R"({"engineModels":null})", "$.engineModels"},
                        Case{R"({"configTemplate":1})", "$.configTemplate"},
                        Case{R"({"configFiles":[{"fileName":null}]})", "$.configFiles[0].fileName"},
                        Case{R"({"engineModels":[{"id":null}]})", "$.engineModels[0].id"},
                        Case{R"({"env":{"model":"A","model":"B"}})", "$.env.model"},
                        Case{R"({"urlStyle":"openai","urlStyle":"openai"})", "$.urlStyle"}}) {
    EXPECT_EQ(read_failure<ExtModelSelectionContract>(c.text).path, c.path) << c.text;
  }
}

TEST(SkillRecords, MaterializeAcceptsEitherSpellingButNotBoth) {
  struct Case {
    const char* body;
    std::vector<std::string> skills;
  };
  for (const Case& c : {Case{R"({"conversation_id":"c","skills":["a"]})", {"a"}},
                        Case{R"({"enabled_skills":["b","c"],"conversation_id":"c"})", {"b", "c"}},
                        Case{R"({"conversation_id":"c"})", {}}, Case{R"({"conversation_id":"c","skills":null})", {}}}) {
    auto r = from_json_text<MaterializeSkillsRequest>(c.body);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->skills, c.skills) << c.body;
  }
  for (const char* both : {R"({"conversation_id":"c","skills":["a"],"enabled_skills":["b"]})",
                           R"({"conversation_id":"c","enabled_skills":null,"skills":[]})"}) {
    EXPECT_EQ(read_failure<MaterializeSkillsRequest>(both).kind, Kind::DuplicateKey) << both;
  }
  EXPECT_EQ(read_failure<MaterializeSkillsRequest>(R"({"skills":[]})").path, "$.conversation_id");
}

TEST(SkillRecords, RequestBodies) {
  auto rule = from_json_text<WriteAssistantRuleRequest>(R"({"assistant_id":"a","content":""})");
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->locale, std::nullopt);
  EXPECT_EQ(read_failure<WriteAssistantRuleRequest>(R"({"assistant_id":"a"})").path, "$.content");
  EXPECT_EQ(read_failure<ExportSkillRequest>(R"({"skill_path":"/s"})").path, "$.target_dir");
  EXPECT_EQ(read_failure<AddExternalPathRequest>(R"({"name":"n","path":null})").kind, Kind::WrongType);
  EXPECT_TRUE(from_json_text<ReadAssistantRuleRequest>(R"({"assistant_id":"a","locale":"en-US"})"));
  EXPECT_TRUE(from_json_text<ReadBuiltinResourceRequest>(R"({"file_name":"rule.md"})"));
  EXPECT_TRUE(from_json_text<ScanForSkillsRequest>(R"({"folder_path":"/f"})"));
  EXPECT_TRUE(from_json_text<RemoveExternalPathRequest>(R"({"path":"/f"})"));
}

TEST(SkillRecords, Answers) {
  EXPECT_EQ(to_json_text(SkillListItemResponse{"s", "d", "/l", std::nullopt, true, false,
                                               SkillSourceResponse::Extension}),
            R"({"name":"s","description":"d","location":"/l","is_auto_inject":true,"is_custom":false,)"
            R"("source":"extension"})");
  for (auto [value, text] : {std::pair{SkillSourceResponse::Builtin, "builtin"},
                             std::pair{SkillSourceResponse::Custom, "custom"}, std::pair{SkillSourceResponse::Cron, "cron"},
                             std::pair{SkillSourceResponse::Extension, "extension"}}) {
    EXPECT_EQ(enum_text(value), text);
  }

  EXPECT_EQ(to_json_text(ImportSkillResponse{"s", {}, {}}), R"({"skill_name":"s"})");
  EXPECT_EQ(to_json_text(ImportSkillResponse{"s", {"s", "t"}, {{"big", "TOO_LARGE", "a/b.bin", 20, 10, {}, {}}}}),
            R"({"skill_name":"s","skill_names":["s","t"],"failed":[{"source_name":"big","code":"TOO_LARGE",)"
            R"("error_path":"a/b.bin","actual_bytes":20,"limit_bytes":10}]})");

  SkillImportRecordResponse rec;
  rec.id = "r";
  rec.operation_id = "op";
  rec.source_label = "zip";
  rec.source_name = "x.zip";
  rec.status = "failed";
  rec.error_code = "PARSE";
  rec.line = 3;
  rec.column = 14;
  rec.created_at = 1700000000000;
  EXPECT_EQ(to_json_text(rec),
            R"({"id":"r","operation_id":"op","source_label":"zip","source_name":"x.zip","status":"failed",)"
            R"("error_code":"PARSE","line":3,"column":14,"created_at":1700000000000})");

  EXPECT_EQ(to_json_text(ExternalSkillSourceResponse{"n", "/p", "user", 1, {{"s", "d", "/p/s"}}}),
            R"({"name":"n","path":"/p","source":"user","skill_count":1,"skills":[{"name":"s","description":"d",)"
            R"("path":"/p/s"}]})");
  EXPECT_EQ(to_json_text(SkillImportLimitsResponse{1048576, 10485760}),
            R"({"max_file_bytes":1048576,"max_total_bytes":10485760})");
  EXPECT_EQ(to_json_text(SkillPathsResponse{"/u", "/b"}), R"({"user_skills_dir":"/u","builtin_skills_dir":"/b"})");
  EXPECT_EQ(to_json_text(MaterializeSkillsResponse{{{"s", "/src/s"}}}),
            R"({"skills":[{"name":"s","source_path":"/src/s"}]})");
  EXPECT_EQ(to_json_text(ScanForSkillsResponse{}), R"({"skills":[]})");
  EXPECT_EQ(to_json_text(NamedPathResponse{"n", "/p"}), R"({"name":"n","path":"/p"})");
  EXPECT_EQ(to_json_text(ReadSkillInfoResponse{"n", "d"}), R"({"name":"n","description":"d"})");
}

}  // namespace kalvex::api::extension_skill_test
