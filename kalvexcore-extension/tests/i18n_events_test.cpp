// Translations of the enabled extensions, the event and status records, and
// the display texts of ExtensionError.
#include "support.hpp"

namespace kalvexcore_extension::testing {
namespace {

TEST(Translations, OneTablePerEnabledExtensionWithTexts) {
  TempDir root;
  root.write("a/i18n/en-US.json", R"({"hello": "Hello", "bye": "Bye", "hello": "Hi"})");
  root.write("b/strings/en-US.json", "{}");
  root.write("c/i18n/en-US.json", R"({"n": 1})");
  root.write("d/i18n/en-US.json", R"({"x": "y"} trailing)");
  root.write("e/i18n/en-US.json", R"({"x": "y"})");
  root.write("g/i18n/en-US.json", R"(["x"])");
  root.write("h/i18n/en-US.json", std::string("{\"x\": \"caf\xe9\"}"));
  const auto ext = [&](const char* name, std::optional<I18nConfig> i18n, bool enabled = true) {
    ExtensionManifest m{.name = name, .version = "1.0.0"};
    m.i18n = std::move(i18n);
    return loaded(std::move(m), root / name, enabled);
  };
  const I18nConfig en{{"en-US"}, "i18n"};
  const std::vector<LoadedExtension> exts = {
      ext("a", en),
      ext("b", I18nConfig{{"en-US"}, "strings"}),   // an empty table: left out
      ext("c", en),                                  // a number
      ext("d", en),                                  // text after the object
      ext("e", en, false),                           // disabled
      ext("f", en),                                  // no file
      ext("g", en),                                  // not an object
      ext("h", en),                                  // not UTF-8
      ext("i", std::nullopt),                        // no i18n section
  };
  LogCapture logs(kalvex::log::Level::debug);
  const auto tables = resolvers::resolve_i18n_for_all(exts, "en-US");
  EXPECT_EQ(tables, (std::map<std::string, I18nTable>{{"a", {{"bye", "Bye"}, {"hello", "Hi"}}}}));

  const auto failed = logs.with_message("Failed to load i18n data: Contribution resolution failed for 'c': "
                                        "Invalid i18n JSON for locale 'en-US': invalid type: integer `1`, expected a string at $.n");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].fields, (json{{"extension", "c"}, {"locale", "en-US"}}));
  std::vector<std::string> texts = logs.messages("Failed to load i18n data");
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_NE(texts[1].find("'d': Invalid i18n JSON for locale 'en-US': "), std::string::npos) << texts[1];
  EXPECT_NE(texts[2].find("invalid type: sequence, expected a map"), std::string::npos) << texts[2];
  EXPECT_EQ(texts[3], "Failed to load i18n data: stream did not contain valid UTF-8");
  const auto missing = logs.find("i18n file not found, returning empty map");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->fields.at("extension"), "f");
  EXPECT_EQ(missing->fields.at("path"), (root / "f/i18n/en-US.json").string());

  // A locale is matched exactly and never falls back.
  logs.clear();
  EXPECT_TRUE(resolvers::resolve_i18n_for_all(exts, "en-us").empty());
  EXPECT_TRUE(resolvers::resolve_i18n_for_all(exts, "en").empty());
  EXPECT_TRUE(logs.events().empty());
  EXPECT_EQ(*i18n::load_extension_i18n(en, "../../etc/passwd", "a", root / "a"), I18nTable{});
}

TEST(EventRecords, WrittenForms) {
  ExtensionLifecyclePayload activated{"demo", ExtensionSystemEvent::ExtensionActivated, 1734400000123, std::nullopt};
  EXPECT_EQ(kalvex::to_json_text(activated), R"({"extension_name":"demo","event":"EXTENSION_ACTIVATED","timestamp":1734400000123})");
  ExtensionLifecyclePayload reloaded{"registry", ExtensionSystemEvent::RegistryReloaded, 5, json{{"n", 1}}};
  EXPECT_EQ(kalvex::to_json_value(reloaded),
            (json{{"extension_name", "registry"}, {"event", "REGISTRY_RELOADED"}, {"timestamp", 5}, {"data", {{"n", 1}}}}));
  std::vector<std::string> events;
  for (int i = 0; i < 6; ++i) events.emplace_back(kalvex::enum_text(static_cast<ExtensionSystemEvent>(i)));
  EXPECT_EQ(events, (std::vector<std::string>{"EXTENSION_ACTIVATED", "EXTENSION_DEACTIVATED", "EXTENSION_INSTALLED",
                                              "EXTENSION_UNINSTALLED", "REGISTRY_RELOADED", "STATES_PERSISTED"}));
  EXPECT_EQ(kalvex::enum_text(ExtensionSource::Local), "local");
  EXPECT_EQ(kalvex::enum_text(ExtensionSource::Appdata), "appdata");
  EXPECT_EQ(kalvex::enum_text(ExtensionSource::Env), "env");
  EXPECT_EQ(kalvex::enum_text(HubExtensionStatus::UpdateAvailable), "update_available");
  EXPECT_EQ(kalvex::enum_text(HubExtensionStatus::InstallFailed), "install_failed");
}

TEST(EventRecords, HubStatusOfAnEntry) {
  struct Case {
    bool bundled;
    const char* entry;
    std::optional<std::string> loaded;
    HubExtensionStatus status;
  };
  const Case cases[] = {
      {false, "2.0.0", "1.5.0", HubExtensionStatus::UpdateAvailable},
      {false, "2.0.0", "2.0.0", HubExtensionStatus::Installed},
      {false, "2.0.0", "2.1.0", HubExtensionStatus::Installed},
      {false, "2.0.0", "next", HubExtensionStatus::Installed},
      {false, "2.0.0", std::nullopt, HubExtensionStatus::NotInstalled},
      {true, "2.0.0", std::nullopt, HubExtensionStatus::Installed},
      {true, "2.0.0", "1.0.0", HubExtensionStatus::Installed},
      {false, "1.0.0+2", "1.0.0+1", HubExtensionStatus::UpdateAvailable},
      {false, "1.0.0", "1.0.0-beta", HubExtensionStatus::UpdateAvailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " / " + c.loaded.value_or("none"));
    EXPECT_EQ(hub_extension_status(c.bundled, c.entry, c.loaded), c.status);
  }
}

TEST(ExtensionErrors, DisplayTexts) {
  using E = ExtensionError;
  const std::pair<E, std::string> cases[] = {
      {E::manifest_validation("m"), "Manifest validation failed: m"},
      {E::reserved_name("Builtin-x", "builtin-"), "Extension name 'Builtin-x' uses reserved prefix 'builtin-'"},
      {E::invalid_version("1.0", "r"), "Invalid version '1.0': r"},
      {E::undefined_env_var("V"), "Undefined environment variable: V"},
      {E::file_reference_not_found("p"), "File reference not found: p"},
      {E::path_traversal("../p"), "Path traversal detected: ../p"},
      {E::engine_incompatible("e", ">=2", "1.0.0"), "Engine incompatible: extension 'e' requires kalvexcore >=2, got 1.0.0"},
      {E::api_version_incompatible("e", "2.0.0", "1.0.0"), "API version incompatible: extension 'e' requires API 2.0.0, supported 1.0.0"},
      {E::webui_route_namespace("/x", "demo"), "WebUI route '/x' must be under '/demo/' namespace"},
      {E::webui_reserved_prefix("/api/x", "/api/"), "WebUI route '/api/x' uses reserved prefix '/api/'"},
      {E::theme_css_not_found("p"), "Theme CSS file not found: p"},
      {E::contribution_resolution("e", "r"), "Contribution resolution failed for 'e': r"},
      {E::hook_timeout("onInstall", 120, "e"), "Lifecycle hook 'onInstall' timed out after 120s for extension 'e'"},
      {E::hook_failed("onActivate", "e", "exit 1"), "Lifecycle hook 'onActivate' failed for extension 'e': exit 1"},
      {E::hook_script_not_found("p"), "Lifecycle hook script not found: p"},
      {E::extension_not_found("e"), "Extension not found: e"},
      {E::state_persistence("m"), "State persistence failed: m"},
      {E::builtin_skill_delete("s"), "Cannot delete built-in skill: s"},
      {E::skill_not_found("s"), "Skill not found: s"},
      {E::invalid_skill_path("p"), "Invalid skill path: p"},
      {E::invalid_frontmatter("r"), "Skill frontmatter is invalid: r"},
      {E::no_skill_found("p"), "No skill directories found: p"},
      {E::invalid_import_source("p"), "Invalid skill import source: p"},
      {E::symlink_entry("p"), "Skill import does not allow symlink entries: p"},
      {E::import_file_too_large(52428801, 52428800, std::nullopt), "Skill import file is too large: 52428801 bytes, limit 52428800 bytes"},
      {E::import_too_large(209715201, 209715200), "Skill import is too large: 209715201 bytes, limit 209715200 bytes"},
      {E::invalid_zip("r"), "Invalid skill zip archive: r"},
      {E::database(kalvex::db::DbError::not_found("row")), "Record not found: row"},
      {E::remote_hub("m"), "Remote hub operation failed: m"},
      {E::checksum_mismatch("a.zip", "aa", "bb"), "Hub archive checksum mismatch for a.zip: expected aa, got bb"},
      {E::unpack_limit(11, 10), "Hub archive exceeds unpack limit: 11 bytes, limit 10 bytes"},
      {E::invalid_request("m"), "Invalid request: m"},
      {E::internal("m"), "Internal extension error: m"},
      {E::io(std::error_code(ENOENT, std::generic_category())), std::error_code(ENOENT, std::generic_category()).message()},
      {E::json(kalvex::JsonReadError{kalvex::JsonReadError::Kind::MissingField, "$.name", "missing field `name`", std::nullopt}),
       "missing field `name` at $.name"},
  };
  static_assert(std::size(cases) == 35);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& [error, text] = cases[i];
    EXPECT_EQ(static_cast<std::size_t>(error.kind()), i) << text;
    EXPECT_EQ(error.to_string(), text);
  }
  EXPECT_EQ(E::hook_timeout("h", 30, "e").bytes(), 30u);
  EXPECT_EQ(E::import_file_too_large(2, 1, "SKILL.md").error_path(), "SKILL.md");
  EXPECT_EQ(E::database(kalvex::db::DbError::conflict("c")).db_error()->kind(), kalvex::db::DbError::Kind::Conflict);
  EXPECT_EQ(E::internal("m").message(), "m");
}

}  // namespace
}  // namespace kalvexcore_extension::testing
