// Skill resources read from a real MCP server on the official SDK through the
// engine's MCP manager.
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "kalvex-skills/mcp.hpp"
#include "kalvex-skills/mcp_manager_source.hpp"
#include "support/engine_process_test.hpp"

namespace {

namespace asio = boost::asio;
using namespace kalvex_skills;

// The engine's MCP manager behind the adapter, with the URIs read recorded.
class RecordingSource : public McpSkillSource {
 public:
  explicit RecordingSource(std::shared_ptr<const kalvex_mcp::McpManager> manager) : inner_(std::move(manager)) {}
  std::vector<std::string> server_names() const override { return inner_.server_names(); }
  bool server_supports_resources(const std::string& s) const override { return inner_.server_supports_resources(s); }
  asio::awaitable<std::expected<std::vector<McpResourceRef>, std::string>> list_resources(std::string s) override {
    co_return co_await inner_.list_resources(std::move(s));
  }
  asio::awaitable<std::expected<std::string, std::string>> read_resource(std::string s, std::string uri) override {
    read.push_back(uri);
    co_return co_await inner_.read_resource(std::move(s), std::move(uri));
  }
  std::vector<std::string> read;

 private:
  McpManagerSkillSource inner_;
};

class McpSdkSkills : public kalvex_engine_test::EngineProcessTest {};

TEST_F(McpSdkSkills, SkillResourcesOfARealServer) {
  struct Seen {
    std::vector<std::string> names, descriptions, read;
  };
  auto body = []() -> asio::awaitable<Seen> {
    kalvex_config::McpServerConfig server;
    server.command = "node";
    server.args = std::vector<std::string>{std::string(KALVEX_MCP_SKILL_SERVER_DIR) + "/server.mjs"};
    std::map<std::string, kalvex_config::McpServerConfig> servers{{"docs", server}};
    auto manager = co_await kalvex_mcp::McpManager::connect_all(servers);
    RecordingSource source(manager);
    auto skills = co_await load_mcp_skills(source);
    Seen seen;
    for (const auto& s : skills) {
      seen.names.push_back(s.metadata.name);
      seen.descriptions.push_back(s.metadata.description);
      EXPECT_EQ(s.metadata.source, SkillSource::Mcp);
      EXPECT_EQ(s.canonical_path, "<mcp:" + s.metadata.name + ">");
    }
    seen.read = source.read;
    co_return seen;
  };
  const auto seen = kalvex_engine_test::run_mt(body(), 1);
  EXPECT_EQ(seen.names, (std::vector<std::string>{"docs:guides:setup", "docs:review"}));
  EXPECT_EQ(seen.descriptions, (std::vector<std::string>{"Set the project up", "Review the change."}));
  EXPECT_EQ(seen.read, (std::vector<std::string>{"skill://guides/setup", "skill://review"}));  // file:// never read
}

}  // namespace
