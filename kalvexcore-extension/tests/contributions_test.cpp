// Contribution resolution: the demo fixture resolved into the ten lists, and
// the rules of each kind's resolver and of the merge.
#include <algorithm>

#include "support.hpp"

namespace kalvexcore_extension::testing {
namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::vector<std::string> warnings(const LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& e : logs.at_least(kalvex::log::Level::warn)) out.push_back(e.message);
  return out;
}

TEST(DemoFixture, ResolvesIntoTheExpectedLists) {
  ScopedEnv env;
  env.set("HOME", "/home/demo").set("JWT_SECRET", "server-secret").set("KALVEX_DEMO_UNSET_VARIABLE", std::nullopt);
  const fs::path dir = fixtures_dir() / "demo";
  auto manifest = manifest::parse_manifest_inner(read_text_file(dir / "corlin-extension.json"), dir);
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->display_name, "Demo Extension");
  EXPECT_EQ(manifest->description, "The demo extension of the extension tests.");
  EXPECT_EQ(manifest->api_version, "1.0.0");
  EXPECT_EQ(manifest->entry_point, "dist/index.js");
  EXPECT_EQ(manifest->i18n, (I18nConfig{{"en-US"}, "locales"}));
  ASSERT_TRUE(manifest->lifecycle);
  EXPECT_EQ(manifest->lifecycle->on_uninstall, "hooks/uninstall.sh");
  EXPECT_EQ(manifest->lifecycle->on_activate, "");

  LogCapture logs(kalvex::log::Level::debug);
  const LoadedExtension ext = loaded(std::move(*manifest), dir);
  const auto resolved = resolvers::resolve_all_contributions(std::span(&ext, 1));

  const std::string expected_text = replace_all(
      replace_all(read_text_file(fixtures_dir() / "demo-expected.json"), "{dir}", dir.string()), "{home}", "/home/demo");
  const json expected = json::parse(expected_text);
  const json actual = to_json(resolved);
  for (const auto& [list, items] : expected.items()) {
    SCOPED_TRACE(list);
    EXPECT_EQ(actual.at(list), items) << actual.at(list).dump(2);
  }
  EXPECT_EQ(actual.size(), expected.size());

  // What was left out, each with its warning; refused asset paths silently.
  EXPECT_EQ(warnings(logs),
            (std::vector<std::string>{"Failed to resolve assistant: Path traversal detected: ../demo-outside.md",
                                      "Failed to resolve agent: File reference not found: " +
                                          (dir / "prompts/missing.md").string(),
                                      "Failed to resolve skill path", "Failed to resolve skill path",
                                      "Failed to resolve theme: Path traversal detected: ../demo-outside.css",
                                      "Failed to resolve theme: Theme CSS file not found: " +
                                          (dir / "themes/none.css").string(),
                                      "Dropping settings tab icon with invalid asset path",
                                      "Skipping settings tab with invalid asset path"}));
  const auto stolen = logs.find("Failed to resolve theme: Path traversal detected: ../demo-outside.css");
  ASSERT_TRUE(stolen);
  EXPECT_EQ(stolen->fields, (json{{"extension", "demo"}, {"theme_id", "stolen"}}));
  const auto skipped = logs.find("Skipping settings tab with invalid asset path");
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->fields, (json{{"extension", "demo"}, {"tab_id", "refused"}, {"url", "/etc/passwd"}}));
  EXPECT_TRUE(logs.contains("Merged ACP adapters"));

  // The declared permissions ("activeUser" is not a key of the record).
  const auto summary = permission::build_permission_summary(*ext.manifest.permissions);
  EXPECT_EQ(summary.risk_level, RiskLevel::Moderate);
  EXPECT_EQ(summary.details[5].level, PermissionLevel::None);
  // The translations, the last of a repeated key kept.
  EXPECT_EQ(resolvers::resolve_i18n_for_all(std::span(&ext, 1), "en-US"),
            (std::map<std::string, I18nTable>{{"demo", {{"farewell", "Bye"}, {"greeting", "Hi"}}}}));
}

TEST(ContributionMerge, KeepsExtensionAndManifestOrderAndSortsOnlyTabs) {
  TempDir root;
  const auto ext_with = [&](const std::string& name, const char* contributes, bool enabled = true) {
    return loaded(parsed(with_contributes(contributes, name)), root / name, enabled);
  };
  std::vector<LoadedExtension> exts = {
      ext_with("first", R"({"acp_adapters": [{"id": "x", "name": "X1"}],
          "settings_tabs": [{"id": "a", "label": "a", "url": "a.html"}, {"id": "b", "label": "b", "url": "b.html", "order": 200},
                            {"id": "Z", "label": "Zeta", "url": "z.html", "order": 300}, {"id": "al", "label": "alpha", "url": "al.html", "order": 300}]})"),
      ext_with("off", R"({"acp_adapters": [{"id": "x", "name": "Off"}], "mcp_servers": [{"id": "m", "name": "M"}]})", false),
      ext_with("second", R"({"acp_adapters": [{"id": "x", "name": "X2"}, {"id": "x", "name": "X3"}],
          "settings_tabs": [{"id": "z", "label": "z", "url": "z.html"}, {"id": "a2", "label": "a", "url": "a2.html"}]})"),
      loaded(parsed(R"({"name": "bare", "version": "1.0.0"})"), root / "bare"),
  };
  LogCapture logs(kalvex::log::Level::debug);
  const auto all = resolvers::resolve_all_contributions(exts);
  std::vector<std::string> adapters;
  for (const auto& a : all.acp_adapters) adapters.push_back(a.extension_name + "/" + a.name);
  EXPECT_EQ(adapters, (std::vector<std::string>{"first/X1", "second/X2", "second/X3"}));
  std::vector<std::string> tabs;
  for (const auto& t : all.settings_tabs) tabs.push_back(t.id);
  EXPECT_EQ(tabs, (std::vector<std::string>{"ext-first-a", "ext-second-a2", "ext-second-z", "ext-first-b",
                                            "ext-first-Z", "ext-first-al"}));
  EXPECT_TRUE(all.mcp_servers.empty());

  const auto skipped = logs.with_message("Skipping disabled extension");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].fields, (json{{"extension", "off"}}));
  const auto merged = logs.with_message("Merged ACP adapters");
  ASSERT_EQ(merged.size(), 2u);  // none for "bare"
  EXPECT_EQ(merged[1].fields, (json{{"extension", "second"}, {"count", 2}}));

  // One extension alone is resolved whatever its flag; an empty list or all
  // disabled gives nothing.
  EXPECT_EQ(resolvers::resolve_extension_contributions(exts[1]).acp_adapters.size(), 1u);
  EXPECT_EQ(resolvers::resolve_all_contributions({}), ResolvedContributions{});
  for (auto& e : exts) e.state.enabled = false;
  EXPECT_EQ(resolvers::resolve_all_contributions(exts), ResolvedContributions{});
}

TEST(EntryResolvers, AssistantsAgentsAndSkills) {
  TempDir root;
  const fs::path ext = root / "ext";
  root.write("ext/prompts/writer.md", "Write.\n");
  root.write("notes.md", "outside");
  root.write("ext/skills/file-skill.md", "x");
  fs::create_directories(ext / "skills/folder");

  auto a = assistant::resolve_assistant(ExtAssistant{.id = "a1", .name = "Writer"}, "demo", ext);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (ResolvedAssistant{.extension_name = "demo", .id = "a1", .name = "Writer"}));
  auto full = assistant::resolve_assistant(
      ExtAssistant{.id = "a", .name = "A", .system_prompt = "@file:prompts/writer.md", .icon = "img/a.png", .context = ""},
      "demo", ext);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->system_prompt, "Write.\n");
  EXPECT_EQ(full->context, "");
  EXPECT_EQ(full->icon_url, "/api/extensions/demo/assets/img/a.png");
  EXPECT_EQ(assistant::resolve_assistant(ExtAssistant{.id = "a", .name = "A", .icon = "../a.png"}, "demo", ext)->icon_url,
            std::nullopt);

  LogCapture logs;
  const std::vector<ExtAssistant> assistants = {
      {.id = "one", .name = "One"},
      {.id = "two", .name = "Two", .system_prompt = "@file:", .context = "@file:../notes.md"},
      {.id = "three", .name = "Three", .context = "@file:../notes.md"},
      {.id = "four", .name = "Four"}};
  const auto kept = assistant::resolve_assistants(assistants, "demo", ext);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, "one");
  EXPECT_EQ(kept[1].id, "four");
  EXPECT_EQ(warnings(logs), (std::vector<std::string>{"Failed to resolve assistant: File reference not found: @file: with empty path",
                                                      "Failed to resolve assistant: Path traversal detected: ../notes.md"}));
  EXPECT_EQ(logs.events()[0].fields, (json{{"assistant_id", "two"}, {"extension", "demo"}}));

  logs.clear();
  const std::vector<ExtAgent> agents = {{.id = "g", .name = "G", .agent_type = "acp"},
                                        {.id = "bad", .name = "Bad", .context = "@file:none.md"}};
  const auto kept_agents = agent::resolve_agents(agents, "demo", ext);
  ASSERT_EQ(kept_agents.size(), 1u);
  EXPECT_EQ(kept_agents[0].agent_type, "acp");
  EXPECT_EQ(warnings(logs), (std::vector<std::string>{"Failed to resolve agent: File reference not found: " +
                                                      (ext / "none.md").string()}));

  logs.clear();
  const std::vector<ExtSkill> skills = {{"folder", std::nullopt, "skills/folder"},
                                        {"file", "d", "skills/file-skill.md"},
                                        {"absolute", std::nullopt, (ext / "skills/folder").string()},
                                        {"none", std::nullopt, std::nullopt},
                                        {"gone", std::nullopt, "skills/gone"}};
  const auto kept_skills = skill::resolve_skills(skills, "demo", ext);
  ASSERT_EQ(kept_skills.size(), 3u);
  EXPECT_EQ(kept_skills[0].location, (ext / "skills/folder").string());
  EXPECT_EQ(kept_skills[1], (ResolvedSkill{"demo", "file", "d", (ext / "skills/file-skill.md").string()}));
  EXPECT_EQ(kept_skills[2].location, (ext / "skills/folder").string());
  const auto skill_warnings = logs.with_message("Failed to resolve skill path");
  ASSERT_EQ(skill_warnings.size(), 2u);
  EXPECT_EQ(skill_warnings[1].fields, (json{{"extension", "demo"}, {"skill_name", "gone"}}));
}

TEST(EntryResolvers, ThemesWebUisAndTabs) {
  TempDir root;
  const fs::path ext = root / "ext";
  root.write("ext/themes/ok.css", "a{}");
  root.write("ext/themes/latin1.css", std::string("a{content:'\xe9'}"));
  fs::create_directories(ext / "themes/folder.css");
  root.write("secret/id_rsa", "PRIVATE KEY");
  fs::create_symlink(root / "secret/id_rsa", ext / "themes/link.css");

  struct ThemeCase {
    std::string css_file;
    std::string error;  // empty: resolves
  };
  const std::vector<ThemeCase> themes = {
      {"themes/ok.css", ""},
      {"themes/none.css", "Theme CSS file not found: " + (ext / "themes/none.css").string()},
      {"themes/folder.css", std::error_code(EISDIR, std::generic_category()).message()},
      {"themes/latin1.css", "stream did not contain valid UTF-8"},
      {"../secret/id_rsa", "Path traversal detected: ../secret/id_rsa"},
      {(root / "secret/id_rsa").string(), "Path traversal detected: " + (root / "secret/id_rsa").string()},
      {"themes/link.css", "Path traversal detected: themes/link.css"},
  };
  for (const auto& c : themes) {
    SCOPED_TRACE(c.css_file);
    auto t = theme::resolve_theme(ExtTheme{"t", "T", std::nullopt, c.css_file, "../cover.png"}, "demo", ext);
    EXPECT_EQ(t ? std::string() : t.error().to_string(), c.error);
    if (t) {
      EXPECT_EQ(t->css, "a{}");
      EXPECT_EQ(t->cover_image, std::nullopt);
    }
  }

  struct WebuiCase {
    std::string extension;
    std::vector<std::string> paths;
    std::string error;
  };
  const std::vector<WebuiCase> webuis = {
      {"demo", {"/demo/", "/demo/app"}, ""},
      {"demo", {"/demo/ok", "/demo"}, "WebUI route '/demo' must be under '/demo/' namespace"},
      {"demo", {"/other/x"}, "WebUI route '/other/x' must be under '/demo/' namespace"},
      {"api", {"/api/x"}, "WebUI route '/api/x' uses reserved prefix '/api/'"},
      {"api", {"/x"}, "WebUI route '/x' must be under '/api/' namespace"},
      {"ws", {"/ws/feed"}, "WebUI route '/ws/feed' uses reserved prefix '/ws/'"},
      {"demo", {}, ""},
  };
  for (const auto& c : webuis) {
    SCOPED_TRACE(c.extension + (c.paths.empty() ? "" : " " + c.paths.back()));
    ExtWebui w{"w", "dist", {}};
    for (const auto& p : c.paths) w.routes.push_back({p, "GET", "h.js"});
    auto r = webui::resolve_webui(w, c.extension, ext);
    EXPECT_EQ(r ? std::string() : r.error().to_string(), c.error);
    if (r && c.paths.empty()) {
      EXPECT_EQ(kalvex::to_json_text(*r),
                R"({"extension_name":"demo","id":"w","directory":")" + (ext / "dist").string() + R"("})");
    }
  }

  LogCapture logs;
  const std::vector<ExtSettingsTab> tabs = {
      {.id = "x", .label = "b", .icon = "../i.png", .url = "x.html", .position = SettingsTabPosition{"general", "before"}},
      {.id = "y", .label = "B", .url = "https://example.invalid/y"},
      {.id = "z", .label = "bad", .url = "../z.html"},
      {.id = "w", .label = "a", .url = "w.html", .order = 50}};
  const auto kept = settings_tab::resolve_settings_tabs(tabs, "demo", ext);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kalvex::to_json_text(kept[0]),
            R"({"extensionName":"demo","id":"ext-demo-w","label":"a","url":"/api/extensions/demo/assets/w.html","order":50})");
  EXPECT_EQ(kept[1].id, "ext-demo-y");  // "B" sorts before "b"
  EXPECT_EQ(kalvex::to_json_text(kept[2]),
            R"({"extensionName":"demo","id":"ext-demo-x","label":"b","url":"/api/extensions/demo/assets/x.html",)"
            R"("position":{"relativeTo":"general","placement":"before"},"order":100})");
  EXPECT_EQ(warnings(logs), (std::vector<std::string>{"Dropping settings tab icon with invalid asset path",
                                                      "Skipping settings tab with invalid asset path"}));
}

TEST(EntryResolvers, AdaptersServersPluginsAndProviders) {
  ScopedEnv env;
  env.set("HOME", "/home/u").set("KALVEX_DEMO_UNSET_VARIABLE", std::nullopt);
  ExtAcpAdapter adapter{.id = "x", .name = "X", .cli_command = "bin/x", .env = {{"A", "${HOME}/x"}, {"B", "${KALVEX_DEMO_UNSET_VARIABLE}"}, {"C", "c"}}, .avatar = "img/a.png"};
  auto r = acp_adapter::resolve_acp_adapter(adapter, "demo");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->env, (std::map<std::string, std::string>{{"A", "/home/u/x"}, {"B", ""}, {"C", "c"}}));
  EXPECT_EQ(r->avatar, "/api/extensions/demo/assets/img/a.png");
  EXPECT_EQ(r->cli_command, "bin/x");  // path-like members stay as written
  EXPECT_EQ(r->extension_name, "demo");
  adapter.avatar = "/abs.png";
  EXPECT_EQ(acp_adapter::resolve_acp_adapter(adapter, "demo")->avatar, std::nullopt);
  const std::vector<ExtAcpAdapter> twins = {{.id = "x", .name = "A"}, {.id = "x", .name = "B"}};
  EXPECT_EQ(acp_adapter::resolve_acp_adapters(twins, "demo", "/nowhere").size(), 2u);

  LogCapture logs(kalvex::log::Level::debug);
  const std::vector<ExtMcpServer> servers = {{"", "n", std::nullopt, json::object()}, {"a", "", std::nullopt, json::object()},
                                             {"b", "B", "d", json{{"enabled", true}}}};
  const auto kept = mcp_server::resolve_mcp_servers(servers, "demo");
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[2], (ResolvedMcpServer{"demo", "b", "B", "d", json{{"enabled", true}}}));
  EXPECT_EQ(logs.with_message("MCP server has empty id or name").size(), 2u);
  EXPECT_EQ(logs.find("Resolving MCP servers")->fields, (json{{"count", 3}, {"extension", "demo"}}));
  logs.clear();
  EXPECT_TRUE(mcp_server::resolve_mcp_servers({}, "demo").empty());
  EXPECT_TRUE(logs.events().empty());

  const auto plugin = channel_plugin::resolve_channel_plugin(
      ExtChannelPlugin{.id = "matrix", .name = "Matrix", .entry_point = "dist/index.js", .icon = "../i.png"}, "demo",
      "/opt/ext");
  EXPECT_EQ(plugin.entry_point, "/opt/ext/dist/index.js");
  EXPECT_EQ(plugin.icon_url, std::nullopt);
  EXPECT_EQ(channel_plugin::resolve_channel_plugin(ExtChannelPlugin{.id = "m", .name = "M"}, "demo", "/opt/ext"),
            (ResolvedChannelPlugin{.extension_name = "demo", .id = "m", .name = "M"}));

  EXPECT_EQ(model_provider::resolve_model_provider(ExtModelProvider{.id = "p", .name = "P", .base_url = " u "}, "demo"),
            (ResolvedModelProvider{.extension_name = "demo", .id = "p", .name = "P", .base_url = " u "}));
}

}  // namespace
}  // namespace kalvexcore_extension::testing
