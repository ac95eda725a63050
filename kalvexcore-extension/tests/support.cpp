#include "support.hpp"

#include "support/fixtures.hpp"

namespace kalvexcore_extension::testing {

namespace {

template <class T>
json opt(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

}  // namespace

json to_json(const ResolvedContributions& c) {
  json out = json::object();
  auto& adapters = out["acp_adapters"] = json::array();
  for (const auto& a : c.acp_adapters) {
    json j = kalvex::to_json_value(static_cast<const ExtAcpAdapter&>(a));
    j["extension_name"] = a.extension_name;
    adapters.push_back(std::move(j));
  }
  auto& servers = out["mcp_servers"] = json::array();
  for (const auto& s : c.mcp_servers) {
    servers.push_back({{"extension_name", s.extension_name}, {"id", s.id}, {"name", s.name},
                       {"description", opt(s.description)}, {"config", s.config}});
  }
  auto& assistants = out["assistants"] = json::array();
  for (const auto& a : c.assistants) {
    assistants.push_back({{"extension_name", a.extension_name}, {"id", a.id}, {"name", a.name},
                          {"description", opt(a.description)}, {"system_prompt", opt(a.system_prompt)},
                          {"icon_url", opt(a.icon_url)}, {"context", opt(a.context)}, {"agent_id", opt(a.agent_id)},
                          {"enabled_skills", a.enabled_skills}, {"prompts", a.prompts}, {"models", a.models}});
  }
  auto& agents = out["agents"] = json::array();
  for (const auto& a : c.agents) {
    agents.push_back({{"extension_name", a.extension_name}, {"id", a.id}, {"name", a.name},
                      {"description", opt(a.description)}, {"agent_type", opt(a.agent_type)},
                      {"context", opt(a.context)}, {"icon_url", opt(a.icon_url)},
                      {"enabled_skills", a.enabled_skills}, {"prompts", a.prompts}, {"models", a.models}});
  }
  auto& skills = out["skills"] = json::array();
  for (const auto& s : c.skills) {
    skills.push_back({{"extension_name", s.extension_name}, {"name", s.name}, {"description", opt(s.description)},
                      {"location", s.location}});
  }
  auto& themes = out["themes"] = json::array();
  for (const auto& t : c.themes) {
    themes.push_back({{"extension_name", t.extension_name}, {"id", t.id}, {"name", t.name}, {"css", t.css},
                      {"description", opt(t.description)}, {"cover_image", opt(t.cover_image)}});
  }
  auto& plugins = out["channel_plugins"] = json::array();
  for (const auto& p : c.channel_plugins) {
    plugins.push_back({{"extension_name", p.extension_name}, {"id", p.id}, {"name", p.name},
                       {"description", opt(p.description)}, {"platform", opt(p.platform)},
                       {"entry_point", opt(p.entry_point)}, {"icon_url", opt(p.icon_url)},
                       {"credential_fields", p.credential_fields}, {"config_fields", p.config_fields}});
  }
  auto& webui = out["webui"] = json::array();
  for (const auto& w : c.webui) webui.push_back(kalvex::to_json_value(w));
  auto& tabs = out["settings_tabs"] = json::array();
  for (const auto& t : c.settings_tabs) tabs.push_back(kalvex::to_json_value(t));
  auto& providers = out["model_providers"] = json::array();
  for (const auto& p : c.model_providers) {
    providers.push_back({{"extension_name", p.extension_name}, {"id", p.id}, {"name", p.name},
                         {"description", opt(p.description)}, {"protocol", opt(p.protocol)},
                         {"base_url", opt(p.base_url)}, {"models", p.models}});
  }
  return out;
}

void hub_zip(const fs::path& path, const std::vector<HubZipEntry>& entries) {
  std::vector<kalvex_test::ArchiveEntry> out;
  for (const auto& e : entries) {
    using T = kalvex_test::ArchiveEntry::Type;
    if (e.type == kZipLink) out.push_back({T::Symlink, e.name, e.link});
    else out.push_back({T::File, e.name, e.data, e.perm});
  }
  kalvex_test::write_zip(path, out);
}

}  // namespace kalvexcore_extension::testing
