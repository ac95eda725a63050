// The manifest record and its reading rules: object and array forms, null,
// unknown and repeated keys, and the texts a refused manifest reports.
#include "support.hpp"

namespace kalvexcore_extension::testing {
namespace {

TEST(ManifestRecord, MinimalManifestInObjectAndArrayForm) {
  const ExtensionManifest from_object = parsed(R"({"name": "a", "version": "1.0.0"})");
  EXPECT_EQ(from_object.name, "a");
  EXPECT_EQ(from_object.version, "1.0.0");
  EXPECT_TRUE(from_object.dependencies.empty());
  EXPECT_FALSE(from_object.contributes);
  EXPECT_FALSE(from_object.engine || from_object.permissions || from_object.lifecycle || from_object.i18n ||
               from_object.display_name || from_object.api_version);
  EXPECT_EQ(parsed(R"(["a", "1.0.0"])"), from_object);
  // Unknown keys are ignored whatever their value; null reads as absent.
  EXPECT_EQ(parsed(R"({"name": "a", "version": "1.0.0", "foo": [1, 2], "note": null, "description": null})"),
            from_object);
}

TEST(ManifestRecord, RefusedManifestsReportTheReadersTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"[]", "invalid length 0, expected struct ExtensionManifest with 16 elements"},
      {R"(["a"])", "invalid length 1, expected struct ExtensionManifest with 16 elements"},
      {R"(["a","1.0.0",null,null,null,null,null,null,null,null,{},null,null,null,null,null,null])",
       "invalid length 17, expected fewer elements in array"},
      {"{}", "missing field `name` at $.name"},
      {R"({"Name": "a", "version": "1.0.0"})", "missing field `name` at $.name"},
      {R"({"name": "a"})", "missing field `version` at $.version"},
      {R"({"name": "a", "version": "1.0.0", "description": 3})",
       "invalid type: integer `3`, expected a string at $.description"},
      {R"({"name": "a", "version": "1.0.0", "dependencies": null})",
       "invalid type: null, expected a map at $.dependencies"},
      {R"({"name": "a", "version": "1.0.0", "dependencies": {"b": 1}})",
       "invalid type: integer `1`, expected a string at $.dependencies.b"},
      {R"({"name": "a", "version": "1.0.0", "contributes": {"agents": null}})",
       "invalid type: null, expected a sequence at $.contributes.agents"},
      {R"("a")", "invalid type: string \"a\", expected struct ExtensionManifest"},
      {"12", "invalid type: integer `12`, expected struct ExtensionManifest"},
      // Among several bad members the first key in byte order is reported.
      {R"({"name": "a", "version": 5, "author": 7})", "invalid type: integer `7`, expected a string at $.author"},
      {R"({"name": "a", "version": "1.0.0", "engine": "x"})",
       "invalid type: string \"x\", expected struct EngineConfig at $.engine"},
      {R"({"name": "a", "version": "1.0.0", "lifecycle": [1]})",
       "invalid type: integer `1`, expected a string at $.lifecycle[0]"},
      {R"({"name": "a", "version": "1.0.0", "contributes": 1})",
       "invalid type: integer `1`, expected struct ExtContributes at $.contributes"},
      {R"({"name": "a", "version": "1.0.0", "contributes": {"mcp_servers": [["x", "y"]]}})",
       "invalid type: sequence, expected struct ExtMcpServer at $.contributes.mcp_servers[0]"},
      {R"({"name": "a", "version": "1.0.0", "contributes": {"assistants": [{"id": "x", "name": "y", "agentId": "p", "agent_id": "q"}]}})",
       "duplicate field `agent_id` at $.contributes.assistants[0].agent_id"},
      {R"({"name": "a", "version": "1.0.0", "contributes": {"channel_plugins": [{"id": "x", "name": "y", "configFields": [], "config_fields": []}]}})",
       "duplicate field `config_fields` at $.contributes.channel_plugins[0].config_fields"},
      {R"({"name": "a", "version": "1.0.0", "contributes": {"acp_adapters": [{"id": "x", "name": "y", "cli_host_path": "yes"}]}})",
       "invalid type: string \"yes\", expected a boolean at $.contributes.acp_adapters[0].cli_host_path"},
      {R"({"name": "a", "version": "1.0.0", "contributes": {"acp_adapters": [{"id": "x", "name": "y", "acp_args": null}]}})",
       "invalid type: null, expected a sequence at $.contributes.acp_adapters[0].acp_args"},
      {R"({"name": "a", "version": "1.0.0", "contributes": {"model_providers": [{"id": "x"}]}})",
       "missing field `name` at $.contributes.model_providers[0].name"},
      {R"({"name": "a", "version": "1.0.0", "contributes": {"model_providers": [{"id": "x", "name": "y", "models": "m"}]}})",
       "invalid type: string \"m\", expected a sequence at $.contributes.model_providers[0].models"},
      {R"({"name": "a", "version": "1.0.0", "contributes": {"assistants": [["x"]]}})",
       "invalid length 1, expected struct ExtAssistant with 10 elements at $.contributes.assistants[0]"},
      {R"({"name": "a", "version": "1.0.0", "contributes": {"settings_tabs": [{"id": "t", "label": "L", "url": "u", "order": -1}]}})",
       "invalid value: integer `-1`, expected an unsigned 32-bit integer at $.contributes.settings_tabs[0].order"},
      {R"({"name": "a", "version": "1.0.0", "i18n": {"directory": "x"}})", "missing field `locales` at $.i18n.locales"},
      {R"({"name": "a", "version": "1.0.0", "i18n": {"locales": ["en"], "directory": null}})",
       "invalid type: null, expected a string at $.i18n.directory"},
      {R"({"name": "a", "version": "1.0.0", )", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string error = refusal(c.text);
    ASSERT_FALSE(error.empty());
    if (*c.error) {
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST(ManifestRecord, RepeatedKeysKeepTheLastValue) {
  EXPECT_EQ(parsed(R"({"name": "a", "version": "0.1.0", "version": "1.0.0"})").version, "1.0.0");
  EXPECT_EQ(parsed(R"({"name": "a", "version": "1.0.0", "name": "b"})").name, "b");
  // Inside a map member too.
  EXPECT_EQ(parsed(R"({"name": "a", "version": "1.0.0", "dependencies": {"b": "1", "b": "2"}})").dependencies.at("b"),
            "2");
}

TEST(ManifestRecord, SmallRecordsInEveryForm) {
  const auto engine_of = [](const char* engine) {
    return parsed(std::string(R"({"name": "a", "version": "1.0.0", "engine": )") + engine + "}").engine;
  };
  EXPECT_EQ(engine_of(R"({"velnor": "^9", "kalvexcore": ">=0.1"})"), (EngineConfig{"^9", ">=0.1"}));
  EXPECT_EQ(engine_of(R"(["^9"])"), (EngineConfig{"^9", std::nullopt}));
  EXPECT_EQ(engine_of("[]"), EngineConfig{});
  EXPECT_EQ(engine_of("{}"), EngineConfig{});
  EXPECT_EQ(engine_of("null"), std::nullopt);

  const auto contributes_of = [](const char* contributes) {
    return parsed(with_contributes(contributes)).contributes;
  };
  EXPECT_EQ(contributes_of("[]"), ExtContributes{});
  EXPECT_EQ(contributes_of("{}"), ExtContributes{});
  EXPECT_EQ(contributes_of(R"({"unknown_kind": [1]})"), ExtContributes{});
  // The lists take their entries in array form as well.
  const auto c = contributes_of(R"({"assistants": [["a1", "Writer"]], "agents": [["g", "G", null, "acp"]],
      "skills": [["s"]], "channel_plugins": [["matrix", "Matrix"]], "model_providers": [["p", "P", null, "openai"]],
      "acp_adapters": [["x", "X", null, null, null, null, [], null, {}, null, null, null, null, null, [], [["m", "M"]]]],
      "settings_tabs": [["t", "Tab", null, "t.html", ["general", "after"]]], "webui": [["w", "dist"]],
      "themes": [["th", "Theme", null, "a.css"]]})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->assistants.at(0), (ExtAssistant{.id = "a1", .name = "Writer"}));
  EXPECT_EQ(c->agents.at(0).agent_type, "acp");
  EXPECT_EQ(c->skills.at(0), (ExtSkill{"s", std::nullopt, std::nullopt}));
  EXPECT_EQ(c->channel_plugins.at(0), (ExtChannelPlugin{.id = "matrix", .name = "Matrix"}));
  EXPECT_EQ(c->model_providers.at(0).protocol, "openai");
  EXPECT_EQ(c->acp_adapters.at(0).modes, (std::vector<ExtModeDecl>{{"m", "M", std::nullopt}}));
  EXPECT_EQ(c->settings_tabs.at(0).position, (SettingsTabPosition{"general", "after"}));
  EXPECT_EQ(c->settings_tabs.at(0).order, 100u);
  EXPECT_EQ(c->webui.at(0), (ExtWebui{"w", "dist", {}}));
  EXPECT_EQ(c->themes.at(0).css_file, "a.css");

  const auto hooks = parsed(R"({"name": "a", "version": "1.0.0", "lifecycle": {"on_install": ""}})").lifecycle;
  ASSERT_TRUE(hooks);
  EXPECT_EQ(hooks->on_install, "");
  const auto i18n = parsed(R"({"name": "a", "version": "1.0.0", "i18n": {"locales": ["en-US"]}})").i18n;
  ASSERT_TRUE(i18n);
  EXPECT_EQ(i18n->directory, "i18n");
}

TEST(ManifestRecord, AcpAdapterReadsAndWritesItsForm) {
  const auto c = parsed(with_contributes(R"({"acp_adapters": [
      {"id": "x", "name": "X", "skills_dirs": [], "acp_args": [], "yolo_mode": false, "health_check": null,
       "color": "red", "modes": [["m", "M"], {"id": "n", "name": "N", "description": null}],
       "model_selection": {"urlStyle": {"openai": null}}},
      ["y", "Y"]]})"))
                     .contributes;
  ASSERT_TRUE(c);
  const ExtAcpAdapter& x = c->acp_adapters.at(0);
  EXPECT_EQ(x.skills_dirs, std::vector<std::string>{});
  EXPECT_EQ(x.yolo_mode, kalvex::json(false));
  EXPECT_FALSE(x.health_check);
  ASSERT_TRUE(x.model_selection);
  EXPECT_EQ(x.model_selection->url_style, kalvex::api::ExtUrlStyle::OpenAi);
  // Written back: absent members and empty lists left out, skills_dirs kept
  // when present, unknown keys gone.
  EXPECT_EQ(kalvex::to_json_text(x),
            R"({"id":"x","name":"X","skills_dirs":[],"modes":[{"id":"m","name":"M"},{"id":"n","name":"N"}],)"
            R"("yolo_mode":false,"model_selection":{"urlStyle":"openai","env":null,"configPathEnv":null,)"
            R"("configPathFlag":null,"configFileName":null,"configTemplate":null}})");
  EXPECT_EQ(kalvex::to_json_text(c->acp_adapters.at(1)), R"({"id":"y","name":"Y"})");
}

TEST(ManifestRecord, ModelSelectionContractReadsItsFormsAndWritesItsStoredText) {
  const auto contract_of = [](const std::string& contract) {
    return manifest::parse_manifest(
        with_contributes(R"({"acp_adapters": [{"id": "x", "name": "X", "model_selection": )" + contract + "}]}"));
  };
  const auto url_style = [&](const char* contract) {
    auto m = contract_of(contract);
    EXPECT_TRUE(m) << contract << ": " << (m ? "" : m.error().to_string());
    return m ? m->contributes->acp_adapters.at(0).model_selection->url_style : std::nullopt;
  };
  EXPECT_EQ(url_style(R"({"urlStyle": "openai"})"), kalvex::api::ExtUrlStyle::OpenAi);
  EXPECT_EQ(url_style(R"({"urlStyle": {"openai": null}})"), kalvex::api::ExtUrlStyle::OpenAi);
  EXPECT_EQ(url_style(R"(["openai"])"), kalvex::api::ExtUrlStyle::OpenAi);
  EXPECT_EQ(url_style(R"({"urlStyle": null})"), std::nullopt);
  EXPECT_EQ(url_style(R"({"url_style": "anthropic"})"), std::nullopt);
  struct Case {
    const char* contract;
    const char* error_part;
  };
  for (const Case& c : {Case{R"({"urlStyle": "OpenAI"})", "unknown variant `OpenAI`"},
                        Case{R"({"urlStyle": 1})", "expected string or map"},
                        Case{R"({"urlStyle": {}})", "expected map with a single key"},
                        Case{R"({"protocolFamily": null})", "expected a sequence"},
                        Case{R"({"staticEnv": null})", "expected a map"},
                        Case{R"({"configFiles": [{"fileName": null}]})", "expected a string"},
                        Case{R"("x")", "expected struct ExtModelSelectionContract"},
                        Case{R"({"env": 1})", "expected struct ExtModelEnvNames"}}) {
    auto m = contract_of(c.contract);
    ASSERT_FALSE(m) << c.contract;
    EXPECT_NE(m.error().to_string().find(c.error_part), std::string::npos) << m.error().to_string();
  }
  // The stored text: optional members as null, lists and the map only when
  // not empty; reading it again gives the same contract.
  const ExtModelSelectionContract empty;
  EXPECT_EQ(kalvex::to_json_text(empty),
            R"({"urlStyle":null,"env":null,"configPathEnv":null,"configPathFlag":null,"configFileName":null,"configTemplate":null})");
  auto full = contract_of(R"({"urlStyle": "anthropic", "configPathEnv": "CFG", "env": {}, "protocolFamily": ["anthropic"],
      "staticEnv": {"A": "1"}, "configFiles": [{}], "engineModels": [{"id": "m1"}, {"id": "m2", "label": "M2"}]})");
  ASSERT_TRUE(full) << full.error().to_string();
  const auto& contract = *full->contributes->acp_adapters.at(0).model_selection;
  const std::string text = kalvex::to_json_text(contract);
  EXPECT_EQ(text,
            R"({"urlStyle":"anthropic","protocolFamily":["anthropic"],"env":{"baseUrl":null,"apiKey":null,"model":null},)"
            R"("staticEnv":{"A":"1"},"configPathEnv":"CFG","configPathFlag":null,"configFileName":null,"configTemplate":null,)"
            R"("configFiles":[{"fileName":"","template":""}],"engineModels":[{"id":"m1"},{"id":"m2","label":"M2"}]})");
  auto again = kalvex::from_json_text<ExtModelSelectionContract>(text);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, contract);
}

TEST(ManifestRecord, McpServerKeepsItsOtherMembersAsConfig) {
  const auto c = parsed(with_contributes(R"({"mcp_servers": [
      {"id": "a", "name": "fs", "description": null, "transport": {"type": "stdio"}, "enabled": false, "tags": [1]}]})"))
                     .contributes;
  ASSERT_TRUE(c);
  const ExtMcpServer& s = c->mcp_servers.at(0);
  EXPECT_FALSE(s.description);
  EXPECT_EQ(s.config, json::parse(R"({"enabled": false, "tags": [1], "transport": {"type": "stdio"}})"));
  EXPECT_EQ(refusal(with_contributes(R"({"mcp_servers": [{"id": "a"}]})")),
            "missing field `name` at $.contributes.mcp_servers[0].name");
  EXPECT_EQ(refusal(with_contributes(R"({"mcp_servers": [{"name": "n", "id": 1}]})")),
            "invalid type: integer `1`, expected a string at $.contributes.mcp_servers[0].id");
}

}  // namespace
}  // namespace kalvexcore_extension::testing
