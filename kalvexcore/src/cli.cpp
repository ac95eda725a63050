#include "kalvexcore/cli.hpp"

#include <array>
#include <utility>

#include "api-types/team_tools.hpp"
#include "kalvexcore-common/version.hpp"

namespace kalvex::app::cli {
namespace {

template <class E, std::size_t N>
using Words = std::array<std::pair<std::string_view, E>, N>;

template <class E, std::size_t N>
std::optional<E> find_word(const Words<E, N>& words, std::string_view word) {
  for (const auto& [w, e] : words) {
    if (w == word) return e;
  }
  return std::nullopt;
}

template <class E, std::size_t N>
std::string_view word_of(const Words<E, N>& words, E value) {
  for (const auto& [w, e] : words) {
    if (e == value) return w;
  }
  return {};
}

// ---- word tables of each choice

constexpr Words<ConfigLeaf, 2> kConfigLeaf{{{"capabilities", ConfigLeaf::capabilities},
                                            {"context", ConfigLeaf::context}}};
constexpr Words<ConfigConversationCommand, 1> kConversation{{{"rename", ConfigConversationCommand::rename}}};
constexpr Words<ConfigAssistantTextCommand, 3> kAssistantText{{{"read", ConfigAssistantTextCommand::read},
                                                               {"write", ConfigAssistantTextCommand::write},
                                                               {"delete", ConfigAssistantTextCommand::remove}}};
constexpr Words<ConfigAssistantsLeaf, 7> kAssistants{{{"list", ConfigAssistantsLeaf::list},
                                                      {"get", ConfigAssistantsLeaf::get},
                                                      {"create", ConfigAssistantsLeaf::create},
                                                      {"update", ConfigAssistantsLeaf::update},
                                                      {"delete", ConfigAssistantsLeaf::remove},
                                                      {"import", ConfigAssistantsLeaf::import},
                                                      {"state", ConfigAssistantsLeaf::state}}};
constexpr Words<ConfigSkillsLeaf, 6> kSkills{{{"list", ConfigSkillsLeaf::list},
                                              {"info", ConfigSkillsLeaf::info},
                                              {"paths", ConfigSkillsLeaf::paths},
                                              {"import", ConfigSkillsLeaf::import},
                                              {"delete", ConfigSkillsLeaf::remove},
                                              {"scan", ConfigSkillsLeaf::scan}}};
constexpr Words<ConfigSkillsExternalPathsCommand, 3> kExternalPaths{
    {{"list", ConfigSkillsExternalPathsCommand::list},
     {"add", ConfigSkillsExternalPathsCommand::add},
     {"remove", ConfigSkillsExternalPathsCommand::remove}}};
constexpr Words<ConfigSkillsMarketCommand, 2> kMarket{{{"enable", ConfigSkillsMarketCommand::enable},
                                                       {"disable", ConfigSkillsMarketCommand::disable}}};
constexpr Words<ConfigMcpLeaf, 2> kMcp{{{"test-connection", ConfigMcpLeaf::test_connection},
                                        {"agent-configs", ConfigMcpLeaf::agent_configs}}};
constexpr Words<ConfigMcpServersCommand, 7> kMcpServers{{{"list", ConfigMcpServersCommand::list},
                                                         {"get", ConfigMcpServersCommand::get},
                                                         {"create", ConfigMcpServersCommand::create},
                                                         {"update", ConfigMcpServersCommand::update},
                                                         {"delete", ConfigMcpServersCommand::remove},
                                                         {"toggle", ConfigMcpServersCommand::toggle},
                                                         {"import", ConfigMcpServersCommand::import}}};
constexpr Words<ConfigMcpOauthCommand, 4> kMcpOauth{{{"check-status", ConfigMcpOauthCommand::check_status},
                                                     {"login", ConfigMcpOauthCommand::login},
                                                     {"logout", ConfigMcpOauthCommand::logout},
                                                     {"authenticated", ConfigMcpOauthCommand::authenticated}}};
constexpr Words<ConfigProvidersLeaf, 7> kProviders{{{"list", ConfigProvidersLeaf::list},
                                                    {"create", ConfigProvidersLeaf::create},
                                                    {"update", ConfigProvidersLeaf::update},
                                                    {"delete", ConfigProvidersLeaf::remove},
                                                    {"detect-protocol", ConfigProvidersLeaf::detect_protocol},
                                                    {"fetch-models", ConfigProvidersLeaf::fetch_models},
                                                    {"health-check", ConfigProvidersLeaf::health_check}}};
constexpr Words<ConfigProviderModelsCommand, 1> kProviderModels{{{"fetch", ConfigProviderModelsCommand::fetch}}};
constexpr Words<ConfigSettingsLeaf, 2> kSettings{{{"get", ConfigSettingsLeaf::get},
                                                  {"patch", ConfigSettingsLeaf::patch}}};
constexpr Words<ConfigSettingsClientCommand, 2> kSettingsClient{{{"get", ConfigSettingsClientCommand::get},
                                                                 {"put", ConfigSettingsClientCommand::put}}};
constexpr Words<ConfigAgentsLeaf, 2> kAgents{{{"list", ConfigAgentsLeaf::list},
                                              {"enable", ConfigAgentsLeaf::enable}}};
constexpr Words<ConfigAgentOverridesCommand, 2> kAgentOverrides{{{"get", ConfigAgentOverridesCommand::get},
                                                                 {"set", ConfigAgentOverridesCommand::set}}};
constexpr Words<ConfigAgentCustomCommand, 4> kAgentCustom{{{"create", ConfigAgentCustomCommand::create},
                                                           {"update", ConfigAgentCustomCommand::update},
                                                           {"delete", ConfigAgentCustomCommand::remove},
                                                           {"try-connect", ConfigAgentCustomCommand::try_connect}}};
constexpr Words<ConfigCronJobsLeaf, 6> kCronJobs{{{"list", ConfigCronJobsLeaf::list},
                                                  {"get", ConfigCronJobsLeaf::get},
                                                  {"create", ConfigCronJobsLeaf::create},
                                                  {"update", ConfigCronJobsLeaf::update},
                                                  {"delete", ConfigCronJobsLeaf::remove},
                                                  {"run", ConfigCronJobsLeaf::run}}};
constexpr Words<ConfigCronJobSkillCommand, 3> kCronJobSkill{{{"get", ConfigCronJobSkillCommand::get},
                                                             {"save", ConfigCronJobSkillCommand::save},
                                                             {"delete", ConfigCronJobSkillCommand::remove}}};
constexpr Words<ConfigCronCurrentCommand, 3> kCronCurrent{{{"list", ConfigCronCurrentCommand::list},
                                                           {"create", ConfigCronCurrentCommand::create},
                                                           {"update", ConfigCronCurrentCommand::update}}};

constexpr Words<DiagnoseLeaf, 4> kDiagnoseLeaf{{{"capabilities", DiagnoseLeaf::capabilities},
                                                {"context", DiagnoseLeaf::context},
                                                {"health", DiagnoseLeaf::health},
                                                {"overview", DiagnoseLeaf::overview}}};
constexpr Words<DiagnoseConversationsCommand, 3> kDiagnoseConversations{
    {{"list", DiagnoseConversationsCommand::list},
     {"get", DiagnoseConversationsCommand::get},
     {"messages", DiagnoseConversationsCommand::messages}}};
constexpr Words<DiagnoseSummaryCommand, 1> kDiagnoseSummary{{{"summary", DiagnoseSummaryCommand::summary}}};
constexpr Words<DiagnoseLogsCommand, 1> kDiagnoseLogs{{{"tail", DiagnoseLogsCommand::tail}}};
constexpr Words<DiagnoseHttpCommand, 1> kDiagnoseHttp{{{"get", DiagnoseHttpCommand::get}}};

constexpr Words<TeamLeaf, 10> kTeamLeaf{{{"capabilities", TeamLeaf::capabilities},
                                         {"help", TeamLeaf::help},
                                         {"context", TeamLeaf::context},
                                         {"members", TeamLeaf::members},
                                         {"send-message", TeamLeaf::send_message},
                                         {"list-assistants", TeamLeaf::list_assistants},
                                         {"describe-assistant", TeamLeaf::describe_assistant},
                                         {"spawn-agent", TeamLeaf::spawn_agent},
                                         {"rename-agent", TeamLeaf::rename_agent},
                                         {"shutdown-agent", TeamLeaf::shutdown_agent}}};
constexpr Words<TeamTaskLeaf, 3> kTeamTask{{{"create", TeamTaskLeaf::create},
                                            {"update", TeamTaskLeaf::update},
                                            {"list", TeamTaskLeaf::list}}};

// ---- conversion, one level at a time

using Result = std::expected<Command, std::string>;

class Cursor {
 public:
  explicit Cursor(const std::vector<std::string>& words) : words_(words) {}
  bool done() const { return pos_ >= words_.size(); }
  const std::string& next() { return words_[pos_++]; }

 private:
  const std::vector<std::string>& words_;
  std::size_t pos_ = 0;
};

std::string missing_word() { return "a subcommand is required"; }
std::string unknown_word(std::string_view word) { return "unrecognized subcommand '" + std::string(word) + "'"; }
std::string unexpected_word(std::string_view word) { return "unexpected argument '" + std::string(word) + "'"; }

// A level whose words are all leaves.
template <class E, std::size_t N>
std::expected<E, std::string> leaf_level(Cursor& c, const Words<E, N>& words) {
  if (c.done()) return std::unexpected(missing_word());
  const std::string& w = c.next();
  if (auto e = find_word(words, w)) return *e;
  return std::unexpected(unknown_word(w));
}

template <class Record, class E, std::size_t N>
std::expected<Record, std::string> record_level(Cursor& c, const Words<E, N>& words) {
  auto e = leaf_level(c, words);
  if (!e) return std::unexpected(e.error());
  return Record{*e};
}

std::expected<ConfigAssistantsCommand, std::string> assistants_level(Cursor& c) {
  if (c.done()) return std::unexpected(missing_word());
  const std::string& w = c.next();
  if (w == "rule") {
    auto r = record_level<ConfigAssistantRuleArgs>(c, kAssistantText);
    if (!r) return std::unexpected(r.error());
    return *r;
  }
  if (w == "skill") {
    auto r = record_level<ConfigAssistantSkillArgs>(c, kAssistantText);
    if (!r) return std::unexpected(r.error());
    return *r;
  }
  if (auto e = find_word(kAssistants, w)) return *e;
  return std::unexpected(unknown_word(w));
}

std::expected<ConfigSkillsCommand, std::string> skills_level(Cursor& c) {
  if (c.done()) return std::unexpected(missing_word());
  const std::string& w = c.next();
  if (w == "external-paths") {
    auto r = record_level<ConfigSkillsExternalPathsArgs>(c, kExternalPaths);
    if (!r) return std::unexpected(r.error());
    return *r;
  }
  if (w == "market") {
    auto r = record_level<ConfigSkillsMarketArgs>(c, kMarket);
    if (!r) return std::unexpected(r.error());
    return *r;
  }
  if (auto e = find_word(kSkills, w)) return *e;
  return std::unexpected(unknown_word(w));
}

std::expected<ConfigMcpCommand, std::string> mcp_level(Cursor& c) {
  if (c.done()) return std::unexpected(missing_word());
  const std::string& w = c.next();
  if (w == "servers") {
    auto r = record_level<ConfigMcpServersArgs>(c, kMcpServers);
    if (!r) return std::unexpected(r.error());
    return *r;
  }
  if (w == "oauth") {
    auto r = record_level<ConfigMcpOauthArgs>(c, kMcpOauth);
    if (!r) return std::unexpected(r.error());
    return *r;
  }
  if (auto e = find_word(kMcp, w)) return *e;
  return std::unexpected(unknown_word(w));
}

std::expected<ConfigProvidersCommand, std::string> providers_level(Cursor& c) {
  if (c.done()) return std::unexpected(missing_word());
  const std::string& w = c.next();
  if (w == "models") {
    auto r = record_level<ConfigProviderModelsArgs>(c, kProviderModels);
    if (!r) return std::unexpected(r.error());
    return *r;
  }
  if (auto e = find_word(kProviders, w)) return *e;
  return std::unexpected(unknown_word(w));
}

std::expected<ConfigSettingsCommand, std::string> settings_level(Cursor& c) {
  if (c.done()) return std::unexpected(missing_word());
  const std::string& w = c.next();
  if (w == "client") {
    auto r = record_level<ConfigSettingsClientArgs>(c, kSettingsClient);
    if (!r) return std::unexpected(r.error());
    return *r;
  }
  if (auto e = find_word(kSettings, w)) return *e;
  return std::unexpected(unknown_word(w));
}

std::expected<ConfigAgentsCommand, std::string> agents_level(Cursor& c) {
  if (c.done()) return std::unexpected(missing_word());
  const std::string& w = c.next();
  if (w == "overrides") {
    auto r = record_level<ConfigAgentOverridesArgs>(c, kAgentOverrides);
    if (!r) return std::unexpected(r.error());
    return *r;
  }
  if (w == "custom") {
    auto r = record_level<ConfigAgentCustomArgs>(c, kAgentCustom);
    if (!r) return std::unexpected(r.error());
    return *r;
  }
  if (auto e = find_word(kAgents, w)) return *e;
  return std::unexpected(unknown_word(w));
}

std::expected<ConfigCronCommand, std::string> cron_level(Cursor& c) {
  if (c.done()) return std::unexpected(missing_word());
  const std::string& w = c.next();
  if (w == "jobs") {
    if (c.done()) return std::unexpected(missing_word());
    const std::string& j = c.next();
    if (j == "skill") {
      auto r = record_level<ConfigCronJobSkillArgs>(c, kCronJobSkill);
      if (!r) return std::unexpected(r.error());
      return ConfigCronJobsArgs{*r};
    }
    if (auto e = find_word(kCronJobs, j)) return ConfigCronJobsArgs{*e};
    return std::unexpected(unknown_word(j));
  }
  if (w == "current") {
    auto r = record_level<ConfigCronCurrentArgs>(c, kCronCurrent);
    if (!r) return std::unexpected(r.error());
    return *r;
  }
  return std::unexpected(unknown_word(w));
}

template <class Record, class Inner>
std::expected<ConfigCommand, std::string> wrap(std::expected<Inner, std::string> inner) {
  if (!inner) return std::unexpected(inner.error());
  return Record{std::move(*inner)};
}

std::expected<ConfigCommand, std::string> config_level(Cursor& c) {
  if (c.done()) return std::unexpected(missing_word());
  const std::string& w = c.next();
  if (auto e = find_word(kConfigLeaf, w)) return *e;
  if (w == "conversation") return wrap<ConfigConversationArgs>(leaf_level(c, kConversation));
  if (w == "assistants") return wrap<ConfigAssistantsArgs>(assistants_level(c));
  if (w == "skills") return wrap<ConfigSkillsArgs>(skills_level(c));
  if (w == "mcp") return wrap<ConfigMcpArgs>(mcp_level(c));
  if (w == "providers") return wrap<ConfigProvidersArgs>(providers_level(c));
  if (w == "settings") return wrap<ConfigSettingsArgs>(settings_level(c));
  if (w == "agents") return wrap<ConfigAgentsArgs>(agents_level(c));
  if (w == "cron") return wrap<ConfigCronArgs>(cron_level(c));
  return std::unexpected(unknown_word(w));
}

std::expected<DiagnoseCommand, std::string> diagnose_level(Cursor& c) {
  if (c.done()) return std::unexpected(missing_word());
  const std::string& w = c.next();
  auto lift = [](auto r) -> std::expected<DiagnoseCommand, std::string> {
    if (!r) return std::unexpected(r.error());
    return *r;
  };
  if (auto e = find_word(kDiagnoseLeaf, w)) return *e;
  if (w == "conversations") return lift(record_level<DiagnoseConversationsArgs>(c, kDiagnoseConversations));
  if (w == "providers") return lift(record_level<DiagnoseProvidersArgs>(c, kDiagnoseSummary));
  if (w == "mcp") return lift(record_level<DiagnoseMcpArgs>(c, kDiagnoseSummary));
  if (w == "cron") return lift(record_level<DiagnoseCronArgs>(c, kDiagnoseSummary));
  if (w == "teams") return lift(record_level<DiagnoseTeamsArgs>(c, kDiagnoseSummary));
  if (w == "logs") return lift(record_level<DiagnoseLogsArgs>(c, kDiagnoseLogs));
  if (w == "http") return lift(record_level<DiagnoseHttpArgs>(c, kDiagnoseHttp));
  return std::unexpected(unknown_word(w));
}

std::expected<TeamCommand, std::string> team_level(Cursor& c, const std::vector<std::string>& external) {
  if (c.done()) {
    if (external.empty()) return std::unexpected(missing_word());
    return TeamExternal{external};
  }
  const std::string& w = c.next();
  if (w == "task") {
    if (c.done()) {
      if (external.empty()) return std::unexpected(missing_word());
      return TeamTaskArgs{TeamExternal{external}};
    }
    const std::string& t = c.next();
    if (auto e = find_word(kTeamTask, t)) {
      if (!external.empty()) return std::unexpected(unexpected_word(external.front()));
      return TeamTaskArgs{*e};
    }
    return std::unexpected(unknown_word(t));
  }
  if (auto e = find_word(kTeamLeaf, w)) {
    if (!external.empty()) return std::unexpected(unexpected_word(external.front()));
    return *e;
  }
  return std::unexpected(unknown_word(w));
}

// ---- labels

void config_words(const ConfigCommand& command, std::vector<std::string_view>& out) {
  auto text = [&](std::string_view group, ConfigAssistantTextCommand t) {
    out.push_back("assistants");
    out.push_back(group);
    out.push_back(word_of(kAssistantText, t));
  };
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ConfigLeaf>) {
          out.push_back(word_of(kConfigLeaf, v));
        } else if constexpr (std::is_same_v<T, ConfigConversationArgs>) {
          out.push_back("conversation");
          out.push_back(word_of(kConversation, v.command));
        } else if constexpr (std::is_same_v<T, ConfigAssistantsArgs>) {
          std::visit(
              [&](const auto& a) {
                using A = std::decay_t<decltype(a)>;
                if constexpr (std::is_same_v<A, ConfigAssistantsLeaf>) {
                  out.push_back("assistants");
                  out.push_back(word_of(kAssistants, a));
                } else if constexpr (std::is_same_v<A, ConfigAssistantRuleArgs>) {
                  text("rule", a.command);
                } else {
                  text("skill", a.command);
                }
              },
              v.command);
        } else if constexpr (std::is_same_v<T, ConfigSkillsArgs>) {
          out.push_back("skills");
          std::visit(
              [&](const auto& s) {
                using S = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<S, ConfigSkillsLeaf>) {
                  out.push_back(word_of(kSkills, s));
                } else if constexpr (std::is_same_v<S, ConfigSkillsExternalPathsArgs>) {
                  out.push_back("external-paths");
                  out.push_back(word_of(kExternalPaths, s.command));
                } else {
                  out.push_back("market");
                  out.push_back(word_of(kMarket, s.command));
                }
              },
              v.command);
        } else if constexpr (std::is_same_v<T, ConfigMcpArgs>) {
          out.push_back("mcp");
          std::visit(
              [&](const auto& m) {
                using M = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<M, ConfigMcpLeaf>) {
                  out.push_back(word_of(kMcp, m));
                } else if constexpr (std::is_same_v<M, ConfigMcpServersArgs>) {
                  out.push_back("servers");
                  out.push_back(word_of(kMcpServers, m.command));
                } else {
                  out.push_back("oauth");
                  out.push_back(word_of(kMcpOauth, m.command));
                }
              },
              v.command);
        } else if constexpr (std::is_same_v<T, ConfigProvidersArgs>) {
          out.push_back("providers");
          std::visit(
              [&](const auto& p) {
                using P = std::decay_t<decltype(p)>;
                if constexpr (std::is_same_v<P, ConfigProvidersLeaf>) {
                  out.push_back(word_of(kProviders, p));
                } else {
                  out.push_back("models");
                  out.push_back(word_of(kProviderModels, p.command));
                }
              },
              v.command);
        } else if constexpr (std::is_same_v<T, ConfigSettingsArgs>) {
          out.push_back("settings");
          std::visit(
              [&](const auto& s) {
                using S = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<S, ConfigSettingsLeaf>) {
                  out.push_back(word_of(kSettings, s));
                } else {
                  out.push_back("client");
                  out.push_back(word_of(kSettingsClient, s.command));
                }
              },
              v.command);
        } else if constexpr (std::is_same_v<T, ConfigAgentsArgs>) {
          out.push_back("agents");
          std::visit(
              [&](const auto& a) {
                using A = std::decay_t<decltype(a)>;
                if constexpr (std::is_same_v<A, ConfigAgentsLeaf>) {
                  out.push_back(word_of(kAgents, a));
                } else if constexpr (std::is_same_v<A, ConfigAgentOverridesArgs>) {
                  out.push_back("overrides");
                  out.push_back(word_of(kAgentOverrides, a.command));
                } else {
                  out.push_back("custom");
                  out.push_back(word_of(kAgentCustom, a.command));
                }
              },
              v.command);
        } else {
          static_assert(std::is_same_v<T, ConfigCronArgs>);
          out.push_back("cron");
          std::visit(
              [&](const auto& c) {
                using C = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<C, ConfigCronJobsArgs>) {
                  out.push_back("jobs");
                  std::visit(
                      [&](const auto& j) {
                        using J = std::decay_t<decltype(j)>;
                        if constexpr (std::is_same_v<J, ConfigCronJobsLeaf>) {
                          out.push_back(word_of(kCronJobs, j));
                        } else {
                          out.push_back("skill");
                          out.push_back(word_of(kCronJobSkill, j.command));
                        }
                      },
                      c.command);
                } else {
                  out.push_back("current");
                  out.push_back(word_of(kCronCurrent, c.command));
                }
              },
              v.command);
        }
      },
      command);
}

// ---- the tree

CommandNode leaf(std::string_view word, std::string_view about = {}) { return CommandNode{word, about, {}}; }

CommandNode group(std::string_view word, std::vector<CommandNode> children, std::string_view about = {}) {
  return CommandNode{word, about, std::move(children)};
}

std::vector<CommandNode> leaves(std::initializer_list<std::string_view> words) {
  std::vector<CommandNode> out;
  for (auto w : words) out.push_back(leaf(w));
  return out;
}

std::vector<CommandNode> build_config_tree() {
  std::vector<CommandNode> text = leaves({"read", "write", "delete"});
  std::vector<CommandNode> assistants = leaves({"list", "get", "create", "update", "delete", "import", "state"});
  assistants.push_back(group("rule", text));
  assistants.push_back(group("skill", text));

  std::vector<CommandNode> skills = leaves({"list", "info", "paths", "import", "delete", "scan"});
  skills.push_back(group("external-paths", leaves({"list", "add", "remove"})));
  skills.push_back(group("market", leaves({"enable", "disable"})));

  std::vector<CommandNode> mcp{
      group("servers", leaves({"list", "get", "create", "update", "delete", "toggle", "import"})),
      leaf("test-connection"),
      leaf("agent-configs"),
      group("oauth", leaves({"check-status", "login", "logout", "authenticated"})),
  };

  std::vector<CommandNode> providers = leaves({"list", "create", "update", "delete", "detect-protocol", "fetch-models"});
  providers.push_back(group("models", leaves({"fetch"})));
  providers.push_back(leaf("health-check"));

  std::vector<CommandNode> settings = leaves({"get", "patch"});
  settings.push_back(group("client", leaves({"get", "put"})));

  std::vector<CommandNode> agents = leaves({"list", "enable"});
  agents.push_back(group("overrides", leaves({"get", "set"})));
  agents.push_back(group("custom", leaves({"create", "update", "delete", "try-connect"})));

  std::vector<CommandNode> jobs = leaves({"list", "get", "create", "update", "delete", "run"});
  jobs.push_back(group("skill", leaves({"get", "save", "delete"})));
  std::vector<CommandNode> cron{group("jobs", std::move(jobs)), group("current", leaves({"list", "create", "update"}))};

  return {
      leaf("capabilities", "Print the agent-readable config CLI capability contract"),
      leaf("context", "Print the current agent runtime context"),
      group("conversation", leaves({"rename"}), "Manage conversations"),
      group("assistants", std::move(assistants), "Manage assistants and assistant-owned behavior"),
      group("skills", std::move(skills), "Manage Kalvex skills"),
      group("mcp", std::move(mcp), "Manage MCP servers and OAuth state"),
      group("providers", std::move(providers), "Manage model providers"),
      group("settings", std::move(settings), "Manage backend and client settings"),
      group("agents", std::move(agents), "Manage agent catalog and custom agents"),
      group("cron", std::move(cron), "Manage scheduled tasks"),
  };
}

std::vector<CommandNode> build_tree() {
  std::vector<CommandNode> diagnose{
      leaf("capabilities", "Print the agent-readable diagnose CLI capability contract"),
      leaf("context", "Print the current agent runtime context"),
      leaf("health", "Read backend health"),
      leaf("overview", "Read a cross-domain diagnostic snapshot"),
      group("conversations", leaves({"list", "get", "messages"}), "Inspect conversation state and messages"),
      group("providers", leaves({"summary"}), "Inspect provider health summary"),
      group("mcp", leaves({"summary"}), "Inspect MCP server summary"),
      group("cron", leaves({"summary"}), "Inspect scheduled task summary"),
      group("teams", leaves({"summary"}), "Inspect team summary"),
      group("logs", leaves({"tail"}), "Read kalvexcore logs"),
      group("http", leaves({"get"}), "Controlled HTTP read escape hatch"),
  };
  std::vector<CommandNode> team{
      leaf("capabilities", "Print the agent-readable team CLI capability contract"),
      leaf("help", "Print the team tools' usage guide (Markdown)"),
      leaf("context", "Print the calling agent's team, member slot and name"),
  };
  // The tools, in their table's order, each described by its own hint; the
  // task tools under "task".
  CommandNode task = group("task", {}, "Create, update and list the team's tasks");
  for (const auto& spec : api::tool_specs()) {
    const auto& words = spec.cli_command;
    if (words.size() == 2 && words[0] == "task") {
      if (task.children.empty()) team.push_back(CommandNode{});  // the task group's place
      task.children.push_back(leaf(words[1], spec.when));
    } else if (words.size() == 1) {
      team.push_back(leaf(words[0], spec.when));
    }
  }
  for (auto& node : team)
    if (node.word.empty()) node = std::move(task);
  return {
      leaf("capabilities", "Print the top-level agent-facing CLI capability index"),
      group("config", build_config_tree(), "Agent-facing automation CLI for Kalvex configuration"),
      group("diagnose", std::move(diagnose), "Agent-facing read-only troubleshooting CLI for Kalvex diagnosis"),
      group("team", std::move(team), "Agent-facing Team collaboration CLI fallback"),
      leaf("mcp-bridge", "Stdio \u2194 TCP bridge for the team MCP server (spawned by the ACP agent CLI)"),
      leaf("mcp-team-stdio", "MCP stdio server for team tools (spawned by the ACP agent CLI)"),
      leaf("doctor",
           "Self-check: hydrate the agent registry, probe every CLI on `$PATH`, and print a per-agent availability "
           "table. Useful when the user reports \"no agent works\" \u2014 running this from the same shell the app "
           "launched from confirms whether each backend is detectable before involving server logs"),
      leaf("prepare-managed-resources",
           "Prepare current-platform managed runtime resources under a bundle output root"),
  };
}

}  // namespace

std::string_view mode_text(ManagedResourcesMode mode) {
  return mode == ManagedResourcesMode::bundled ? "bundled" : "download";
}

std::string_view command_name(const Command& command) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "capabilities", "config", "diagnose", "team", "mcp-bridge", "mcp-team-stdio", "doctor",
      "prepare-managed-resources"};
  return kNames[command.index()];
}

Cli::Cli() : app_version(kalvex::kVersion) {}

const std::vector<CommandNode>& command_tree() {
  static const std::vector<CommandNode> tree = build_tree();
  return tree;
}

std::expected<Command, std::string> command_from_words(const std::vector<std::string>& words,
                                                       const std::vector<std::string>& external,
                                                       std::optional<std::filesystem::path> bundle_out) {
  Cursor c(words);
  if (c.done()) return std::unexpected(missing_word());
  const std::string& w = c.next();
  Result result = std::unexpected(unknown_word(w));
  if (w == "capabilities") {
    result = CapabilitiesCommand{};
  } else if (w == "config") {
    auto r = config_level(c);
    result = r ? Result(ConfigArgs{std::move(*r)}) : std::unexpected(r.error());
  } else if (w == "diagnose") {
    auto r = diagnose_level(c);
    result = r ? Result(DiagnoseArgs{std::move(*r)}) : std::unexpected(r.error());
  } else if (w == "team") {
    auto r = team_level(c, external);
    result = r ? Result(TeamArgs{std::move(*r)}) : std::unexpected(r.error());
  } else if (w == "mcp-bridge") {
    result = McpBridgeCommand{};
  } else if (w == "mcp-team-stdio") {
    result = McpTeamStdioCommand{};
  } else if (w == "doctor") {
    result = DoctorCommand{};
  } else if (w == "prepare-managed-resources") {
    if (!bundle_out) return std::unexpected(std::string("--bundle-out is required"));
    result = PrepareManagedResourcesArgs{std::move(*bundle_out)};
  }
  if (result && !c.done()) return std::unexpected(unexpected_word(c.next()));
  if (result && !external.empty() && !std::holds_alternative<TeamArgs>(*result)) {
    return std::unexpected(unexpected_word(external.front()));
  }
  return result;
}

std::string config_label(const ConfigCommand& command) {
  std::vector<std::string_view> words;
  config_words(command, words);
  std::string label = "config";
  for (auto w : words) {
    label += ' ';
    label += w;
  }
  return label;
}

}  // namespace kalvex::app::cli
