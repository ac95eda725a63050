// Parsing a manifest: "$file:" references inside the extension folder, the
// camelCase normalisation with the legacy web UI form, and validation.
#include <unistd.h>

#include "support.hpp"

namespace kalvexcore_extension::testing {
namespace {

std::string manifest_with(std::string_view key, std::string_view value) {
  return R"({"name": "a", "version": "1.0.0", ")" + std::string(key) + R"(": )" + std::string(value) + "}";
}

TEST(FileReferences, ReplaceTextAndJsonInsideTheFolder) {
  TempDir root;
  const fs::path ext = root / "ext";
  root.write("ext/notes.md", "hello\n\n");
  root.write("ext/crlf.txt", "hello\r\n");
  root.write("ext/prompt.md", "prompt");
  root.write("ext/contributes.json", R"({"acpAdapters": [{"id": "x", "name": "X", "cliCommand": "$file:cmd.txt"}]})");
  root.write("ext/cmd.txt", "run-x\n");

  auto m = parsed(R"({"name": "a", "version": "1.0.0", "description": "$file:notes.md", "author": "$file:crlf.txt",
      "license": "$file:$file:  ./prompt.md  ", "homepage": "$file:notes.md",
      "contributes": "$file:contributes.json"})",
                  ext);
  EXPECT_EQ(m.description, "hello");      // trailing line feeds dropped
  EXPECT_EQ(m.author, "hello\r");         // a carriage return stays
  EXPECT_EQ(m.license, "prompt");         // repeated prefix, blanks trimmed
  EXPECT_EQ(m.homepage, "hello");         // one file, two places
  ASSERT_TRUE(m.contributes);             // keys of the JSON file normalised too
  ASSERT_EQ(m.contributes->acp_adapters.size(), 1u);
  EXPECT_EQ(m.contributes->acp_adapters[0].cli_command, "run-x");  // relative to the folder

  // Without a folder the text stays as written.
  EXPECT_EQ(parsed(manifest_with("description", R"("$file:notes.md")")).description, "$file:notes.md");
}

TEST(FileReferences, RefusalsNameThePathAsWritten) {
  TempDir root;
  const fs::path ext = root / "ext";
  root.write("ext/keep.txt", "x");
  root.write("other/x.md", "outside");
  root.write("ext-sibling/x.md", "sibling");
  fs::create_symlink(root / "other/x.md", ext / "link.md");
  fs::create_symlink(root / "nowhere.md", ext / "broken.md");
  root.write("ext/a.json", R"({"next": "$file:b.json"})");
  root.write("ext/b.json", R"(["$file:a.json"])");
  root.write("ext/c.jsonc", "{\"a\": 1 // comment\n}");
  root.write("ext/latin1.txt", std::string("caf\xe9"));
  root.write("ext/dup.json", R"({"k": 1, "k": 2})");

  struct Case {
    std::string value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"("$file:../other/x.md")", "Path traversal detected: ../other/x.md"},
      {R"("$file:../ext-sibling/x.md")", "Path traversal detected: ../ext-sibling/x.md"},
      {"\"$file:" + (root / "other/x.md").string() + "\"", "Path traversal detected: " + (root / "other/x.md").string()},
      {R"("$file:link.md")", "Path traversal detected: link.md"},
      {R"("$file:missing.md")", "File reference not found: missing.md"},
      {R"("$file:broken.md")", "File reference not found: broken.md"},
      {R"("$file:../other/none.md")", "File reference not found: ../other/none.md"},
      {R"("$file:a.json")", "Manifest validation failed: circular $file reference detected: a.json"},
      {R"("$file:latin1.txt")", "stream did not contain valid UTF-8"},
      {R"("$file:")", std::error_code(EISDIR, std::generic_category()).message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(refusal(manifest_with("description", c.value), ext), c.error);
  }
  // A JSON file with a comment fails with the reader's message; a key
  // repeated in a referenced file keeps its last value.
  EXPECT_NE(refusal(manifest_with("description", R"("$file:c.jsonc")"), ext).find("syntax error"), std::string::npos);
  EXPECT_EQ(refusal(manifest_with("description", R"("$file:dup.json")"), ext),
            "invalid type: map, expected a string at $.description");
  // The first failure in key order ends the walk.
  EXPECT_EQ(refusal(R"({"name": "a", "version": "1.0.0", "author": "$file:x1", "description": "$file:x2"})", ext),
            "File reference not found: x1");
}

TEST(Normalisation, RewritesTheAcceptedSpellings) {
  json value = json::parse(R"({
    "displayName": "D", "display_name": "kept", "apiVersion": "1.0.0", "entryPoint": "main.js",
    "i18n": {"localesDir": "loc", "defaultLocale": "en-US"},
    "lifecycle": {"onInstall": "i.sh", "onUninstall": "u.sh", "onActivate": "a.sh", "onDeactivate": "d.sh"},
    "permissions": {"activeUser": true},
    "contributes": {
      "acpAdapters": [{"cliCommand": "c", "defaultCliPath": "p", "cliHostPath": true, "acpArgs": [], "skillsDirs": [],
                       "authRequired": true, "supportsStreaming": false, "connectionType": "stdio", "apiKeyFields": [],
                       "yoloMode": 1, "healthCheck": 2, "nodeRuntime": "n", "icon": "i.png", "avatar": "kept.png",
                       "modelSelection": {"urlStyle": "openai", "url_style": "x"}}, "not an object"],
      "mcpServers": [{"name": "fs"}, {"id": "a", "name": "fs"}, {"name": 3}],
      "assistants": [{"avatar": "a.png", "systemPrompt": "p", "contextFile": "rules.md"},
                     {"context": "c", "contextFile": "rules.md"}, {"contextFile": 5}],
      "agents": [{"agentType": "acp", "contextFile": "ctx.md"}],
      "skills": [{"file": "s"}],
      "channelPlugins": [{"id": "x", "type": "lark"}, {"type": "lark", "entryPoint": "e.js"}],
      "themes": [{"file": "t.css", "cover": "c.png"}],
      "settingsTabs": [{"name": "N", "entryPoint": "u.html", "position": {"anchor": "general"}}],
      "modelProviders": [{"baseUrl": "b", "platform": "p"}, {"baseUrl": "b", "base_url": "kept", "platform": "p", "protocol": "kept"}]
    }})");
  manifest::normalize_manifest_json(value);
  const json expected = json::parse(R"({
    "display_name": "kept", "api_version": "1.0.0", "entry_point": "main.js",
    "i18n": {"directory": "loc", "locales": ["en-US"]},
    "lifecycle": {"on_install": "i.sh", "on_uninstall": "u.sh", "on_activate": "a.sh", "on_deactivate": "d.sh"},
    "permissions": {"activeUser": true},
    "contributes": {
      "acp_adapters": [{"cli_command": "c", "default_cli_path": "p", "cli_host_path": true, "acp_args": [], "skills_dirs": [],
                        "auth_required": true, "supports_streaming": false, "connection_type": "stdio", "api_key_fields": [],
                        "yolo_mode": 1, "health_check": 2, "node_runtime": "n", "avatar": "kept.png",
                        "model_selection": {"urlStyle": "openai", "url_style": "x"}}, "not an object"],
      "mcp_servers": [{"id": "fs", "name": "fs"}, {"id": "a", "name": "fs"}, {"name": 3}],
      "assistants": [{"icon": "a.png", "system_prompt": "p", "context": "@file:rules.md"}, {"context": "c"}, {}],
      "agents": [{"agent_type": "acp", "context": "@file:ctx.md"}],
      "skills": [{"path": "s"}],
      "channel_plugins": [{"id": "x", "type": "lark"}, {"id": "lark", "entry_point": "e.js"}],
      "themes": [{"css_file": "t.css", "cover_image": "c.png"}],
      "settings_tabs": [{"label": "N", "url": "u.html", "position": {"relativeTo": "general"}}],
      "model_providers": [{"base_url": "b", "protocol": "p"}, {"base_url": "kept", "protocol": "kept"}]
    }})");
  EXPECT_EQ(value, expected) << value.dump(2);

  // With "locales" present, "defaultLocale" is dropped; a root that is not
  // an object is left alone.
  json i18n = json::parse(R"({"i18n": {"locales": ["de"], "defaultLocale": "en-US"}})");
  manifest::normalize_manifest_json(i18n);
  EXPECT_EQ(i18n, json::parse(R"({"i18n": {"locales": ["de"]}})"));
  json text = "x";
  manifest::normalize_manifest_json(text);
  EXPECT_EQ(text, "x");
}

TEST(Normalisation, TurnsTheLegacyWebUiObjectIntoAList) {
  struct Case {
    const char* webui;
    const char* list;
  };
  const Case cases[] = {
      {R"({"apiRoutes": [{"path": "/x", "entryPoint": "h.js"}, "raw"],
           "staticAssets": [{"urlPrefix": "/my_app.beta/", "directory": "dist"}, "s", {}, {"url_prefix": "//", "directory": 3}],
           "other": 1})",
       R"([{"id": "legacy-webui-routes", "directory": ".", "routes": [{"path": "/x", "handler": "h.js", "method": "GET"}, "raw"]},
           {"id": "my-app-beta", "directory": "dist", "routes": []},
           {"id": "legacy-webui-assets-2", "directory": ".", "routes": []},
           {"id": "legacy-webui-assets-3", "directory": 3, "routes": []}])"},
      {R"({"api_routes": [{"path": "/y", "method": "POST"}], "apiRoutes": [], "static_assets": [{"urlPrefix": 1}]})",
       R"([{"id": "legacy-webui-assets-0", "directory": ".", "routes": []}])"},
      {R"({"directory": "dist"})", "[]"},
      {R"({"routes": [], "staticAssets": "x"})", "[]"},
      // Both keys: untouched (and then refused by the reader).
      {R"({"directory": "d", "routes": []})", R"({"directory": "d", "routes": []})"},
      {R"([{"id": "w", "directory": "d"}])", R"([{"id": "w", "directory": "d"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.webui);
    json value = {{"contributes", {{"webui", json::parse(c.webui)}}}};
    manifest::normalize_manifest_json(value);
    EXPECT_EQ(value["contributes"]["webui"], json::parse(c.list));
  }
  EXPECT_EQ(refusal(with_contributes(R"({"webui": {"directory": "d", "routes": []}})")),
            "invalid type: map, expected a sequence at $.contributes.webui");
}

TEST(Validation, NameAndVersion) {
  struct Case {
    const char* name;
    const char* version;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "1.0.0", "Manifest validation failed: extension name must not be empty"},
      {"Kalvexcore-tools", "1.0.0", "Extension name 'Kalvexcore-tools' uses reserved prefix 'kalvexcore-'"},
      {"INTERNAL-x", "1.0.0", "Extension name 'INTERNAL-x' uses reserved prefix 'internal-'"},
      {"builtin-", "1.0.0", "Extension name 'builtin-' uses reserved prefix 'builtin-'"},
      {"system-helper", "1.0.0", "Extension name 'system-helper' uses reserved prefix 'system-'"},
      {"\xE2\x84\xAA" "alvexcore-x", "1.0.0",  // the Kelvin sign lower-cases to "k"
       "Extension name '\xE2\x84\xAA" "alvexcore-x' uses reserved prefix 'kalvexcore-'"},
      {"systemhelper", "1.0.0", ""},
      {"my-system-x", "1.0.0", ""},
      {"system", "1.0.0", ""},
      {"a", "", "Manifest validation failed: extension version must not be empty"},
      {"", "", "Manifest validation failed: extension name must not be empty"},
      {"a", "1.0.0-beta.1+build.5", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExtensionManifest m{.name = c.name, .version = c.version};
    auto r = manifest::validate_manifest(m);
    EXPECT_EQ(r ? std::string() : r.error().to_string(), c.error);
    EXPECT_EQ(refusal(kalvex::to_json_text(json{{"name", c.name}, {"version", c.version}})), c.error);
  }
  for (const char* bad : {"1.0", "v1.0.0", "01.0.0"}) {
    ExtensionManifest m{.name = "a", .version = bad};
    auto r = manifest::validate_manifest(m);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), ExtensionError::Kind::InvalidVersion);
    EXPECT_TRUE(r.error().to_string().starts_with(std::string("Invalid version '") + bad + "': ")) << r.error();
  }
}

}  // namespace
}  // namespace kalvexcore_extension::testing
