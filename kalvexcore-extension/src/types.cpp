// The field tables of the manifest records. Their order is the order of each
// record's array form; the reading rules are those of the sequence mode.
#include "kalvexcore-extension/types.hpp"

#include "kalvexcore-runtime/semver.hpp"

namespace kalvexcore_extension {

std::string default_i18n_directory() { return "i18n"; }

KALVEX_RECORD_FIELDS(EngineConfig) {
  f.field(&R::velnor, "velnor");
  f.field(&R::kalvexcore, "kalvexcore");
}

KALVEX_RECORD_FIELDS(LifecycleHooks) {
  f.field(&R::on_install, "on_install");
  f.field(&R::on_uninstall, "on_uninstall");
  f.field(&R::on_activate, "on_activate");
  f.field(&R::on_deactivate, "on_deactivate");
}

KALVEX_RECORD_FIELDS(ExtAssistant) {
  f.field(&R::id, "id");
  f.field(&R::name, "name");
  f.field(&R::description, "description");
  f.field(&R::system_prompt, "system_prompt");
  f.field(&R::icon, "icon");
  f.field(&R::context, "context");
  f.field(&R::agent_id, "agent_id").alias("agentId");
  f.field(&R::enabled_skills, "enabled_skills").alias("enabledSkills").defaulted();
  f.field(&R::prompts, "prompts").defaulted();
  f.field(&R::models, "models").defaulted();
}

KALVEX_RECORD_FIELDS(ExtAgent) {
  f.field(&R::id, "id");
  f.field(&R::name, "name");
  f.field(&R::description, "description");
  f.field(&R::agent_type, "agent_type");
  f.field(&R::context, "context");
  f.field(&R::icon, "icon");
  f.field(&R::enabled_skills, "enabled_skills").alias("enabledSkills").defaulted();
  f.field(&R::prompts, "prompts").defaulted();
  f.field(&R::models, "models").defaulted();
}

KALVEX_RECORD_FIELDS(ExtSkill) {
  f.field(&R::name, "name");
  f.field(&R::description, "description");
  f.field(&R::path, "path");
}

KALVEX_RECORD_FIELDS(ExtTheme) {
  f.field(&R::id, "id");
  f.field(&R::name, "name");
  f.field(&R::description, "description");
  f.field(&R::css_file, "css_file");
  f.field(&R::cover_image, "cover_image");
}

KALVEX_RECORD_FIELDS(ExtWebuiRoute) {
  f.field(&R::path, "path");
  f.field(&R::method, "method");
  f.field(&R::handler, "handler");
}

KALVEX_RECORD_FIELDS(ExtWebui) {
  f.field(&R::id, "id");
  f.field(&R::directory, "directory");
  f.field(&R::routes, "routes").defaulted();
}

KALVEX_RECORD_FIELDS(SettingsTabPosition) {
  f.field(&R::relative_to, "relativeTo").alias("anchor", "relative_to");
  f.field(&R::placement, "placement");
}

KALVEX_RECORD_FIELDS(ExtSettingsTab) {
  f.field(&R::id, "id");
  f.field(&R::label, "label").alias("name");
  f.field(&R::icon, "icon");
  f.field(&R::url, "url").alias("entryPoint");
  f.field(&R::position, "position");
  f.field(&R::order, "order").defaulted();
}

KALVEX_RECORD_FIELDS(ExtChannelPlugin) {
  f.field(&R::id, "id");
  f.field(&R::name, "name");
  f.field(&R::description, "description");
  f.field(&R::platform, "platform");
  f.field(&R::entry_point, "entry_point");
  f.field(&R::icon, "icon");
  f.field(&R::credential_fields, "credential_fields").alias("credentialFields").defaulted();
  f.field(&R::config_fields, "config_fields").alias("configFields").defaulted();
}

KALVEX_RECORD_FIELDS(ExtModelProvider) {
  f.field(&R::id, "id");
  f.field(&R::name, "name");
  f.field(&R::description, "description");
  f.field(&R::protocol, "protocol");
  f.field(&R::base_url, "base_url");
  f.field(&R::models, "models").defaulted();
}

KALVEX_RECORD_FIELDS(I18nConfig) {
  f.field(&R::locales, "locales");
  f.field(&R::directory, "directory").defaulted();
}

KALVEX_RECORD_FIELDS(ExtContributes) {
  f.field(&R::acp_adapters, "acp_adapters").defaulted();
  f.field(&R::mcp_servers, "mcp_servers").defaulted();
  f.field(&R::assistants, "assistants").defaulted();
  f.field(&R::agents, "agents").defaulted();
  f.field(&R::skills, "skills").defaulted();
  f.field(&R::themes, "themes").defaulted();
  f.field(&R::channel_plugins, "channel_plugins").defaulted();
  f.field(&R::webui, "webui").defaulted();
  f.field(&R::settings_tabs, "settings_tabs").defaulted();
  f.field(&R::model_providers, "model_providers").defaulted();
}

KALVEX_RECORD_FIELDS(ExtensionManifest) {
  f.field(&R::name, "name");
  f.field(&R::version, "version");
  f.field(&R::display_name, "display_name");
  f.field(&R::description, "description");
  f.field(&R::author, "author");
  f.field(&R::license, "license");
  f.field(&R::homepage, "homepage");
  f.field(&R::icon, "icon");
  f.field(&R::engine, "engine");
  f.field(&R::api_version, "api_version");
  f.field(&R::dependencies, "dependencies").defaulted();
  f.field(&R::entry_point, "entry_point");
  f.field(&R::permissions, "permissions");
  f.field(&R::contributes, "contributes");
  f.field(&R::lifecycle, "lifecycle");
  f.field(&R::i18n, "i18n");
}

KALVEX_RECORD_FIELDS(ExtensionLifecyclePayload) {
  f.field(&R::extension_name, "extension_name");
  f.field(&R::event, "event");
  f.field(&R::timestamp, "timestamp");
  f.field(&R::data, "data");
}

HubExtensionStatus hub_extension_status(bool bundled, std::string_view entry_version,
                                        const std::optional<std::string>& loaded_version) {
  namespace semver = kalvexcore_runtime::semver;
  if (bundled) return HubExtensionStatus::Installed;
  if (!loaded_version) return HubExtensionStatus::NotInstalled;
  const auto entry = semver::parse(entry_version);
  const auto loaded = semver::parse(*loaded_version);
  if (entry && loaded && semver::full_order(*entry, *loaded) > 0) return HubExtensionStatus::UpdateAvailable;
  return HubExtensionStatus::Installed;
}

}  // namespace kalvexcore_extension

namespace kalvex::record {

// Only an object: its id, name and description, and every other member
// kept in `config` as it is.
bool Codec<kalvexcore_extension::ExtMcpServer>::read(const json& v, kalvexcore_extension::ExtMcpServer& out,
                                                     ReadCtx& c) {
  if (!v.is_object()) return c.wrong_type(v, "struct ExtMcpServer");
  bool has_id = false;
  bool has_name = false;
  out.config = json::object();
  for (const auto& [key, item] : v.get_ref<const json::object_t&>()) {
    bool ok = true;
    if (key == "id") {
      ok = Codec<std::string>::read(item, out.id, c);
      has_id = true;
    } else if (key == "name") {
      ok = Codec<std::string>::read(item, out.name, c);
      has_name = true;
    } else if (key == "description") {
      ok = Codec<std::optional<std::string>>::read(item, out.description, c);
    } else {
      ok = Codec<json>::read(item, object_slot(out.config, key), c);
    }
    if (!ok) {
      c.at_key(key);
      return false;
    }
  }
  for (const auto& [seen, key] : {std::pair{has_id, "id"}, std::pair{has_name, "name"}}) {
    if (!seen) {
      c.fail(JsonReadError::Kind::MissingField, std::string("missing field `") + key + "`");
      c.at_key(key);
      return false;
    }
  }
  return true;
}

}  // namespace kalvex::record
