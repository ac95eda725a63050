// The extension routes through a real HTTP server over a registry loaded
// from real folders, and the HTTP form of every ExtensionError.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "http_test_support.hpp"
#include "kalvex-testing/run_coroutine.hpp"
#include "kalvexcore-extension/routes.hpp"
#include "kalvexcore-realtime/event_bus.hpp"
#include "support.hpp"

namespace kalvexcore_extension::testing {
namespace {

namespace asio = boost::asio;
namespace ht = kalvex::http::test;
using kalvex::ApiError;

void place(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

json body_json(const ht::HttpResult& r) {
  auto v = json::parse(r.body, nullptr, false);
  EXPECT_FALSE(v.is_discarded()) << r.status << " " << r.body;
  return v;
}

// Three extensions under one root: "demo" (every list), "bare" (nothing),
// "off" (disabled in the state file, with an MCP server).
class ExtensionRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto root = tmp_.path() / "extensions";
    const auto demo = root / "demo";
    place(demo / "corlin-extension.json", R"({
      "name": "demo", "version": "1.0.0", "displayName": "Demo", "description": "Every list",
      "permissions": {"network": {"allowedDomains": ["a.example"], "reasoning": "api"}, "storage": true},
      "i18n": {"locales": ["en-US", "fr-FR"], "directory": "locales"},
      "contributes": {
        "agents": [{"id": "writer", "name": "Writer", "icon": "img/icon.svg", "models": ["m1"]}],
        "assistants": [{"id": "helper", "name": "Helper", "agentId": "writer", "context": "ctx"}],
        "acpAdapters": [{"id": "cli-one", "name": "CLI One", "cliCommand": "one"},
                        {"id": "bare", "name": "Bare"}],
        "mcpServers": [{"id": "m", "name": "srv", "enabled": "yes", "command": "x"},
                       {"id": "n", "name": "srv", "enabled": false, "transport": {"type": "stdio"}}],
        "skills": [{"name": "s1", "path": "skills/s1"}],
        "themes": [{"id": "dark", "name": "Dark", "file": "themes/dark.css"}],
        "channelPlugins": [{"id": "chat", "name": "Chat", "platform": "web"}],
        "settingsTabs": [{"id": "t", "label": "Tab", "url": "settings/t.html", "order": 5}],
        "webui": [{"id": "page", "directory": "web", "routes": [{"path": "/demo/x", "method": "GET", "handler": "h"}]}]
      }})");
    place(demo / "img" / "icon.svg", "<svg/>");
    place(demo / "img" / "LOGIC.JS", "x");
    place(demo / "skills" / "s1" / "SKILL.md", "---\ndescription: d\n---\n");
    place(demo / "themes" / "dark.css", "body{}");
    place(demo / "settings" / "t.html", "<p>");
    place(demo / "locales" / "en-US.json", R"({"hello": "Hello"})");
    place(demo / "locales" / "fr-FR.json", "{broken");
    fs::create_directories(demo / "web");
    place(tmp_.path() / "outside.txt", "secret");
    fs::create_symlink(tmp_.path() / "outside.txt", demo / "img" / "out.txt");
    fs::create_symlink(demo / "img" / "icon.svg", demo / "img" / "alias.png");
    place(root / "bare" / "corlin-extension.json", R"({"name": "bare", "version": "0.1.0"})");
    place(root / "off" / "corlin-extension.json",
          R"({"name": "off", "version": "1.0.0", "permissions": {"shell": true},
              "contributes": {"mcpServers": [{"id": "o", "name": "o", "command": "x"}]}})");
    place(tmp_.path() / "extension-states.json", R"({"version": 1, "extensions": {"off": {"enabled": false}}})");

    auto store = ExtensionStateStore::create(tmp_.path() / "extension-states.json", {std::chrono::milliseconds(10)});
    registry_.emplace(store, bus_, "1.2.0");
    state_ = std::make_shared<routes::ExtensionRouterState>(routes::ExtensionRouterState{*registry_});
    server_.emplace(routes::extension_routes(state_));
    const std::vector<ScanPath> roots{{root, ExtensionSource::Local}};
    auto init = [r = *registry_, roots]() mutable -> asio::awaitable<bool> {
      auto done = co_await r.initialize_with_scan_paths(roots);
      co_return static_cast<bool>(done);
    };
    ASSERT_TRUE(server_->run(init()));
  }

  std::string url(std::string_view path) { return server_->url(path); }
  ht::HttpResult get(std::string_view path) { return ht::http("GET", url(path)); }
  ht::HttpResult post(std::string_view path, std::string body) {
    return ht::http("POST", url(path), {"Content-Type: application/json"}, std::move(body));
  }
  json data_of(std::string_view path) {
    auto r = get(path);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    auto v = body_json(r);
    EXPECT_EQ(v["success"], true);
    return v["data"];
  }

  TempDir tmp_;
  std::shared_ptr<kalvex::realtime::BroadcastEventBus> bus_ = std::make_shared<kalvex::realtime::BroadcastEventBus>();
  std::optional<ExtensionRegistry> registry_;
  std::shared_ptr<routes::ExtensionRouterState> state_;
  std::optional<ht::TestServer> server_;
};

TEST_F(ExtensionRoutes, ListsAndTheirRecords) {
  EXPECT_EQ(data_of("/api/extensions"), json::parse(R"([
    {"name":"bare","version":"0.1.0","enabled":true,"source":"local"},
    {"name":"demo","version":"1.0.0","display_name":"Demo","description":"Every list","enabled":true,"source":"local"},
    {"name":"off","version":"1.0.0","enabled":false,"source":"local"}])"));
  // Absent keys are left out, not null.
  EXPECT_EQ(get("/api/extensions").body.find("\"display_name\":null"), std::string::npos);

  const json agents = data_of("/api/extensions/agents");
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0]["id"], "ext-writer");
  EXPECT_EQ(agents[0]["context"], "");
  EXPECT_EQ(agents[0]["agentType"], nullptr);
  EXPECT_EQ(agents[0]["avatar"], "/api/extensions/demo/assets/img/icon.svg");
  EXPECT_EQ(agents[0]["_kind"], "agent");
  EXPECT_EQ(agents[0]["_source"], "extension");
  EXPECT_EQ(agents[0]["isPreset"], true);
  // Keys in byte order: "_extensionName" first.
  EXPECT_EQ(get("/api/extensions/agents").body.rfind("{\"success\":true,\"data\":[{\"_extensionName\"", 0), 0u);

  const json assistants = data_of("/api/extensions/assistants");
  ASSERT_EQ(assistants.size(), 1u);
  EXPECT_EQ(assistants[0]["agentId"], "writer");
  EXPECT_EQ(assistants[0]["context"], "ctx");
  EXPECT_FALSE(assistants[0].contains("agentType"));
  EXPECT_EQ(assistants[0]["_kind"], "assistant");

  const json adapters = data_of("/api/extensions/acp-adapters");
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[0]["defaultCliPath"], "one");
  EXPECT_EQ(adapters[0]["connectionType"], "cli");
  EXPECT_EQ(adapters[0]["supportsStreaming"], false);
  EXPECT_EQ(adapters[0]["authRequired"], nullptr);
  EXPECT_EQ(adapters[0]["isPreset"], false);
  EXPECT_FALSE(adapters[0].contains("_kind"));
  EXPECT_EQ(adapters[1]["cliCommand"], nullptr);
  EXPECT_EQ(adapters[1]["defaultCliPath"], nullptr);

  const json servers = data_of("/api/extensions/mcp-servers");
  ASSERT_EQ(servers.size(), 2u);  // the disabled extension's server is not listed
  EXPECT_EQ(servers[0]["id"], "ext-demo-srv");
  EXPECT_EQ(servers[1]["id"], "ext-demo-srv");
  EXPECT_EQ(servers[0]["enabled"], true);  // a text is not a boolean
  EXPECT_EQ(servers[0]["transport"], nullptr);
  EXPECT_EQ(servers[1]["enabled"], false);
  EXPECT_EQ(servers[0]["created_at"], servers[1]["updated_at"]);
  EXPECT_EQ(servers[0]["original_json"],
            "{\n  \"description\": null,\n  \"enabled\": true,\n  \"name\": \"srv\",\n  \"transport\": null\n}");

  const json skills = data_of("/api/extensions/skills");
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0]["description"], "Skill from extension: demo");

  const json themes = data_of("/api/extensions/themes");
  ASSERT_EQ(themes.size(), 1u);
  EXPECT_EQ(themes[0]["id"], "ext-demo-dark");
  EXPECT_EQ(themes[0]["name"], "Dark (demo)");
  EXPECT_EQ(themes[0]["css"], "body{}");
  EXPECT_EQ(themes[0]["cover"], nullptr);

  const json plugins = data_of("/api/extensions/channel-plugins");
  ASSERT_EQ(plugins.size(), 1u);
  EXPECT_EQ(plugins[0]["type"], "chat");
  EXPECT_EQ(plugins[0]["connected"], false);
  EXPECT_EQ(plugins[0]["active_users"], 0);
  EXPECT_EQ(plugins[0]["extension_meta"]["extensionName"], "demo");

  const json tabs = data_of("/api/extensions/settings-tabs");
  ASSERT_EQ(tabs.size(), 1u);
  EXPECT_EQ(tabs[0]["order"], 5);
  EXPECT_FALSE(tabs[0].contains("icon"));
  const json webui = data_of("/api/extensions/webui");
  ASSERT_EQ(webui.size(), 1u);
  EXPECT_EQ(webui[0]["routes"][0]["path"], "/demo/x");
  EXPECT_EQ(data_of("/api/extensions/agent-activity"), json::object());
  // A query string is ignored.
  EXPECT_EQ(data_of("/api/extensions/skills?x=1").size(), 1u);
}

TEST_F(ExtensionRoutes, PermissionsRiskAndTranslations) {
  auto perms = post("/api/extensions/permissions", R"({"name":"demo"})");
  ASSERT_EQ(perms.status, 200) << perms.body;
  const json p = body_json(perms)["data"];
  EXPECT_EQ(p["risk_level"], "moderate");
  EXPECT_EQ(p["permissions"], json::parse(R"({"network":{"allowedDomains":["a.example"],"reasoning":"api"},"storage":true})"));
  ASSERT_EQ(p["details"].size(), 7u);
  EXPECT_EQ(p["details"][1]["description"], "Network access limited to: a.example");

  auto bare = body_json(post("/api/extensions/permissions", R"({"name":"bare"})"))["data"];
  EXPECT_EQ(bare["permissions"], json::object());
  EXPECT_EQ(bare["risk_level"], "safe");
  for (const auto& d : bare["details"]) EXPECT_EQ(d["level"], "none");

  // Disabled extensions are answered too.
  EXPECT_EQ(body_json(post("/api/extensions/risk-level", R"({"name":"off"})")),
            json::parse(R"({"success":true,"data":{"riskLevel":"dangerous"}})"));
  auto unknown = post("/api/extensions/risk-level", R"({"name":"Demo"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(body_json(unknown), json::parse(R"({"success":false,"error":"Extension not found: Demo","code":"NOT_FOUND"})"));

  EXPECT_EQ(body_json(post("/api/extensions/i18n", R"({"locale":"en-US"})"))["data"],
            json::parse(R"({"demo":{"hello":"Hello"}})"));
  // An unreadable table leaves its extension out; an unknown locale is {}.
  EXPECT_EQ(body_json(post("/api/extensions/i18n", R"({"locale":"fr-FR"})"))["data"], json::object());
  EXPECT_EQ(body_json(post("/api/extensions/i18n", R"({"locale":"xx"})"))["data"], json::object());
}

TEST_F(ExtensionRoutes, EnableDisableAndRefusedBodies) {
  auto rx = bus_->subscribe();
  auto off = post("/api/extensions/disable", R"({"name":"demo","reason":"r"})");
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body, R"({"success":true})");
  EXPECT_TRUE(data_of("/api/extensions/agents").empty());
  EXPECT_EQ(post("/api/extensions/disable", R"({"name":"demo"})").body, R"({"success":true})");
  EXPECT_EQ(post("/api/extensions/enable", R"({"name":"demo"})").body, R"({"success":true})");
  EXPECT_EQ(data_of("/api/extensions/agents").size(), 1u);
  auto events = server_->run([](kalvex::realtime::BusReceiver& r) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (int i = 0; i < 2; ++i) {
      auto m = co_await r.async_recv();
      if (!m) break;
      out.push_back(m->name + " " + m->payload().dump());
    }
    co_return out;
  }(rx));
  EXPECT_EQ(events, (std::vector<std::string>{R"(extensions.state-changed {"enabled":false,"name":"demo"})",
                                              R"(extensions.state-changed {"enabled":true,"name":"demo"})"}));

  auto missing = post("/api/extensions/enable", R"({"name":"nope"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(body_json(missing)["error"], "Extension not found: nope");
  const auto plain = ht::http("POST", url("/api/extensions/enable"), {"Content-Type: text/plain"}, R"({"name":"demo"})");
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(body_json(plain)["error"], "Unsupported media type.");
  EXPECT_EQ(post("/api/extensions/enable", R"({"nam":"demo"})").status, 400);
  EXPECT_EQ(body_json(post("/api/extensions/i18n", "[1"))["error"], "Invalid JSON request body.");
  EXPECT_EQ(ht::http("GET", url("/api/extensions/enable")).status, 405);
  EXPECT_EQ(ht::http("POST", url("/api/extensions/skills"), {"Content-Type: application/json"}, "{}").status, 405);
}

TEST_F(ExtensionRoutes, AssetsStayInsideTheExtension) {
  auto icon = get("/api/extensions/demo/assets/img/icon.svg");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.body, "<svg/>");
  EXPECT_EQ(icon.header("content-type"), "image/svg+xml");
  EXPECT_EQ(icon.header("cache-control"), "public, max-age=3600");
  EXPECT_EQ(get("/api/extensions/demo/assets/img/LOGIC.JS").header("content-type"), "text/javascript");
  // A link inside is typed by its target's name.
  auto alias = get("/api/extensions/demo/assets/img/alias.png");
  EXPECT_EQ(alias.status, 200);
  EXPECT_EQ(alias.header("content-type"), "image/svg+xml");
  // Disabled extensions are served as well.
  EXPECT_EQ(get("/api/extensions/off/assets/corlin-extension.json").status, 200);

  for (const char* path : {"/api/extensions/demo/assets/%2E%2E/outside.txt", "/api/extensions/demo/assets/img%5Cicon.svg",
                           "/api/extensions/demo/assets/img/out.txt",
                           "/api/extensions/demo/assets//etc/passwd"}) {
    auto r = get(path);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(body_json(r), json::parse(R"({"success":false,"error":"Forbidden.","code":"FORBIDDEN"})")) << path;
  }
  auto missing = get("/api/extensions/demo/assets/img/none.svg");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(body_json(missing)["error"], "Extension asset not found");
  auto dir = get("/api/extensions/demo/assets/img");
  EXPECT_EQ(dir.status, 500);
  EXPECT_EQ(body_json(dir)["error"], "Internal server error.");
  EXPECT_EQ(get("/api/extensions/nope/assets/x").status, 404);
  // The extension's folder gone: 404 whatever the path.
  fs::remove_all(tmp_.path() / "extensions" / "bare");
  EXPECT_EQ(body_json(get("/api/extensions/bare/assets/%2E%2E/x"))["error"], "Extension asset not found");
}

TEST(ExtensionErrorMapping, StatusCodeAndMessage) {
  struct Case {
    ExtensionError error;
    int status;
    std::string code;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {ExtensionError::manifest_validation("bad"), 400, "BAD_REQUEST", "bad"},
      {ExtensionError::remote_hub("down"), 400, "BAD_REQUEST", "down"},
      {ExtensionError::invalid_request("why"), 400, "BAD_REQUEST", "why"},
      {ExtensionError::path_traversal("../x"), 400, "BAD_REQUEST", "Path traversal detected: ../x"},
      {ExtensionError::unpack_limit(5, 4), 400, "BAD_REQUEST", "Hub archive exceeds unpack limit: 5 bytes, limit 4 bytes"},
      {ExtensionError::extension_not_found("e"), 404, "NOT_FOUND", "Extension not found: e"},
      {ExtensionError::skill_not_found("s"), 404, "NOT_FOUND", "Skill not found: s"},
      {ExtensionError::theme_css_not_found("a.css"), 404, "NOT_FOUND", "Theme CSS not found: a.css"},
      {ExtensionError::hook_script_not_found("/h.sh"), 404, "NOT_FOUND", "Hook script not found: /h.sh"},
      {ExtensionError::hook_timeout("onActivate", 30, "e"), 500, "INTERNAL_ERROR", "Internal server error."},
      {ExtensionError::state_persistence("x"), 500, "INTERNAL_ERROR", "Internal server error."},
      {ExtensionError::internal("x"), 500, "INTERNAL_ERROR", "Internal server error."},
      {ExtensionError::database(kalvex::db::DbError::not_found("row gone")), 404, "NOT_FOUND", "row gone"},
      {ExtensionError::database(kalvex::db::DbError::conflict("dup")), 409, "CONFLICT", "dup"},
      {ExtensionError::database(kalvex::db::DbError::query("boom")), 500, "INTERNAL_ERROR", "Internal server error."},
      {ExtensionError::invalid_frontmatter("any reason"), 400, "SKILL_INVALID_FRONTMATTER", "Skill frontmatter is invalid."},
      {ExtensionError::invalid_zip("z"), 400, "SKILL_IMPORT_INVALID_ZIP", "Selected zip archive is not a valid skill package."},
      {ExtensionError::symlink_entry("l"), 400, "SKILL_IMPORT_SYMLINK_ENTRY", "Skill import cannot contain symlink entries."},
      // No room on the disk or in the quota is said as such; other I/O errors stay internal.
      {ExtensionError::io(std::error_code(ENOSPC, std::generic_category())), 507, "INSUFFICIENT_STORAGE",
       std::error_code(ENOSPC, std::generic_category()).message()},
      {ExtensionError::io(std::error_code(EDQUOT, std::system_category()), "write x: quota"), 507,
       "INSUFFICIENT_STORAGE", "write x: quota"},
      {ExtensionError::database(kalvex::db::DbError::query("database or disk is full", 13)), 507, "INSUFFICIENT_STORAGE",
       "Database query failed: database or disk is full"},
      {ExtensionError::io(std::error_code(EACCES, std::generic_category())), 500, "INTERNAL_ERROR", "Internal server error."},
  };
  for (const auto& c : cases) {
    const ApiError e = routes::to_api_error(c.error);
    EXPECT_EQ(e.status(), c.status) << c.error.to_string();
    EXPECT_EQ(e.code(), c.code) << c.error.to_string();
    EXPECT_EQ(e.public_message(), c.shown) << c.error.to_string();
  }
  // The internal kinds keep their text for the log.
  EXPECT_EQ(routes::to_api_error(ExtensionError::internal("x")).message(), "x");
  EXPECT_EQ(routes::to_api_error(ExtensionError::import_file_too_large(9, 5, std::nullopt)).error_details(),
            json::parse(R"({"error_path":null,"file_bytes":9,"limit_bytes":5})"));
  EXPECT_EQ(routes::to_api_error(ExtensionError::import_too_large(9, 5)).error_details(),
            json::parse(R"({"limit_bytes":5,"total_bytes":9})"));
  EXPECT_EQ(routes::enum_to_string(PermissionLevel::Full), "full");
  EXPECT_EQ(routes::enum_to_string(RiskLevel::Dangerous), "dangerous");
  EXPECT_EQ(routes::content_type_for_path("a/b.JS"), "text/javascript");
  EXPECT_EQ(routes::content_type_for_path("a/b"), "application/octet-stream");
  EXPECT_EQ(routes::content_type_for_path("a/b.unknownext"), "application/octet-stream");
  EXPECT_EQ(routes::content_type_for_path("x.woff"), "application/font-woff");
  EXPECT_EQ(routes::content_type_for_path("x.mjs"), "application/javascript");
}

}  // namespace
}  // namespace kalvexcore_extension::testing
