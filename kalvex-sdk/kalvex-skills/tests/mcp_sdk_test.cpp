// Skill resources read from a real MCP server on the official SDK, through a
// minimal stdio client that implements McpSkillSource.
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <istream>

#include "kalvex-skills/mcp.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-runtime/spawn.hpp"
#include "support/engine_process_test.hpp"

namespace {

namespace asio = boost::asio;
using kalvex::json;
using namespace kalvex_skills;
using kalvexcore_runtime::spawn::Builder;
using kalvexcore_runtime::spawn::Child;
using kalvexcore_runtime::spawn::Stdio;

class StdioSkillSource : public McpSkillSource {
 public:
  explicit StdioSkillSource(Child child)
      : child_(std::move(child)), in_(std::move(*child_.take_stdin())), out_(std::move(*child_.take_stdout())) {}

  asio::awaitable<void> initialize() {
    json params = {{"protocolVersion", "2025-03-26"},
                   {"capabilities", json::object()},
                   {"clientInfo", {{"name", "kalvex-test"}, {"version", "1"}}}};
    auto result = co_await request("initialize", std::move(params));
    const auto caps = result.value("capabilities", json::object());
    resources_ = caps.contains("resources") && !caps["resources"].is_null();
    json note = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
    co_await send(std::move(note));
  }

  std::vector<std::string> server_names() const override { return {"docs"}; }
  bool server_supports_resources(const std::string& s) const override { return s == "docs" && resources_; }

  asio::awaitable<std::expected<std::vector<McpResourceRef>, std::string>> list_resources(std::string) override {
    auto result = co_await request("resources/list", json::object());
    std::vector<McpResourceRef> out;
    for (const auto& r : result.at("resources")) out.push_back({r.at("uri").get<std::string>()});
    co_return out;
  }

  asio::awaitable<std::expected<std::string, std::string>> read_resource(std::string, std::string uri) override {
    read.push_back(uri);
    json params = {{"uri", uri}};
    auto result = co_await request("resources/read", std::move(params));
    for (const auto& c : result.at("contents")) {
      if (c.contains("text")) co_return c.at("text").get<std::string>();
    }
    co_return std::unexpected("No text content in resource '" + uri + "'");
  }

  std::vector<std::string> read;

 private:
  asio::awaitable<void> send(json message) {
    std::string line = message.dump() + "\n";
    co_await asio::async_write(in_, asio::buffer(line), asio::use_awaitable);
  }

  asio::awaitable<json> request(std::string method, json params) {
    const int id = ++next_id_;
    json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
    co_await send(std::move(message));
    while (true) {
      co_await asio::async_read_until(out_, buf_, '\n', asio::use_awaitable);
      std::istream is(&buf_);
      std::string line;
      std::getline(is, line);
      auto answer = json::parse(line);
      if (answer.value("id", json()) == json(id)) co_return answer.at("result");
    }
  }

  Child child_;
  asio::posix::stream_descriptor in_;
  asio::posix::stream_descriptor out_;
  asio::streambuf buf_;
  int next_id_ = 0;
  bool resources_ = false;
};

class McpSdkSkills : public kalvex_engine_test::EngineProcessTest {};

TEST_F(McpSdkSkills, SkillResourcesOfARealServer) {
  struct Seen {
    std::vector<std::string> names, descriptions, read;
  };
  auto body = []() -> asio::awaitable<Seen> {
    Builder b("node");
    b.arg(std::string(KALVEX_MCP_SKILL_SERVER_DIR) + "/server.mjs");
    b.stdin_mode(Stdio::Piped).stdout_mode(Stdio::Piped).stderr_mode(Stdio::Inherit);
    auto child = std::move(b).spawn(co_await asio::this_coro::executor);
    if (!child) throw std::runtime_error(child.error().message());
    StdioSkillSource source(std::move(*child));
    co_await source.initialize();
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
