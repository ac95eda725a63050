// ensure_workspace_skill_links on a warm "openclaw" auto workspace (20
// skills already linked, the managed block already written) per call,
// beside a plain loop that makes the same file-system calls and the same
// metadata lookup on the same pool, in the same run: per skill the builtin
// folder test and the link's lstat, the receiving directory checks, every
// SKILL.md read, the context file read, a sibling write and its rename.
// Sides alternate for five rounds; the best round of each is reported, and
// the ratio ensure/plain of their times per call. Goal: at most 3x.
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-conversation/service.hpp"
#include "kalvexcore-db/repos/sqlite_acp_sessions.hpp"
#include "kalvexcore-db/repos/sqlite_agent_metadata.hpp"
#include "kalvexcore-db/repos/sqlite_conversations.hpp"
#include "kalvexcore-db/repos/sqlite_skills.hpp"
#include "kalvexcore-db/startup.hpp"
#include "kalvexcore-realtime/event_bus.hpp"
#include "../support/timed_run.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace kalvex::db;
using kalvex_bench::timed;

constexpr int kSkills = 20;
constexpr int kCalls = 500;
constexpr int kRounds = 5;

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

fs::path today(const fs::path& base) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  return base / "conversations" / buf;
}

}  // namespace

int main() {
  const auto dir = fs::temp_directory_path() / ("kalvex-conversation-ops-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    auto opened = init_database_staged_with_options_blocking(dir / "kalvex-backend.db", false);
    if (!opened) throw std::runtime_error(opened.error().message());
    Database db = std::move(*opened);
    auto conversations = std::make_shared<SqliteConversationRepository>(db);
    auto agents = std::make_shared<SqliteAgentMetadataRepository>(db);
    auto sessions = std::make_shared<SqliteAcpSessionRepository>(db);
    auto skills = std::make_shared<SqliteSkillRepository>(db);
    auto paths = std::make_shared<kalvexcore_ai_agent::SkillPaths>();
    paths->builtin_skills = dir / "builtin-skills";
    paths->user_skills = dir / "skills";
    paths->cron_skills = dir / "cron/skills";
    std::vector<std::string> names;
    for (int i = 0; i < kSkills; ++i) {
      names.push_back("skill-" + std::to_string(i));
      write_file(paths->builtin_skills / names.back() / "SKILL.md",
                 "---\nname: " + names.back() + "\ndescription: Does thing " + std::to_string(i) + "\n---\n\nBody\n");
    }
    auto resolver = std::make_shared<kalvexcore_conversation::ExtensionSkillResolver>(paths, skills);
    auto bus = std::make_shared<kalvex::realtime::BroadcastEventBus>();
    const kalvexcore_conversation::ConversationService service(dir / "work", bus, resolver, nullptr, conversations,
                                                               agents, sessions);
    asio::io_context ioc;
    timed(ioc, [&]() -> asio::awaitable<void> {
      UpsertAgentMetadataParams p;
      p.id = "openclaw";
      p.name = "openclaw";
      p.backend = "openclaw";
      p.agent_type = "acp";
      p.agent_source = "builtin";
      p.native_skills_dirs = R"([".claude/skills"])";
      if (!co_await agents->upsert(std::move(p))) throw std::runtime_error("agent row");
    });

    ConversationRow row;
    row.id = "c1";
    row.type = "acp";
    const auto ws = today(dir / "work") / "openclaw-temp-c1";
    fs::create_directories(ws);
    auto ctx = std::make_shared<kalvexcore_ai_agent::AcpSessionBuildContext>();
    ctx->extra.backend = "openclaw";
    kalvexcore_ai_agent::BuildTaskOptions options{kalvexcore_ai_agent::AgentSessionContext{ctx, {}, {}, {}, {}, {}, {}}, {}};
    options.session.workspace.path = ws.string();
    options.session.skills = names;

    auto ensure_side = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kCalls; ++i) co_await service.ensure_workspace_skill_links(row, options);
    };
    auto plain_side = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kCalls; ++i) {
        auto found = co_await agents->find_builtin_by_backend("openclaw");
        if (!found) throw std::runtime_error("lookup");
        auto files = [&] {
          std::error_code ec;
          for (const auto& name : names) (void)fs::is_directory(paths->builtin_skills / name, ec);
          const auto receiving = ws / ".claude/skills";
          (void)fs::is_directory(receiving, ec);
          fs::create_directories(receiving, ec);
          for (const auto& name : names) (void)fs::symlink_status(receiving / name, ec);
          std::string text;
          for (const auto& name : names) text += read_file(paths->builtin_skills / name / "SKILL.md");
          auto existing = read_file(ws / ".claude/CLAUDE.md");
          write_file(ws / ".claude/CLAUDE.md.tmp", existing);
          fs::rename(ws / ".claude/CLAUDE.md.tmp", ws / ".claude/CLAUDE.md", ec);
        };
        co_await kalvex::blocking(files);
      }
    };

    timed(ioc, ensure_side);  // warm: links and block exist from here on
    double best_ensure = 1e9;
    double best_plain = 1e9;
    for (int round = 0; round < kRounds; ++round) {
      best_ensure = std::min(best_ensure, timed(ioc, ensure_side));
      best_plain = std::min(best_plain, timed(ioc, plain_side));
    }
    const double ensure_us = best_ensure / kCalls * 1e6;
    const double plain_us = best_plain / kCalls * 1e6;
    std::printf("ensure_workspace_skill_links (warm, %d links, openclaw block): %.1f us/call\n", kSkills, ensure_us);
    std::printf("plain loop, same calls:                                  %.1f us/call\n", plain_us);
    std::printf("ratio ensure/plain: %.2f (goal <= 3)\n", ensure_us / plain_us);
    db.close_blocking();
  }
  fs::remove_all(dir);
  return 0;
}
