#pragma once
// A conversation service on a real database file and real folders: a work
// directory, a skill library (builtin, user and scheduled-job skills) and the
// extension-backed skill resolver.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fstream>

#include "kalvexcore-conversation/service.hpp"
#include "kalvexcore-db/repos/sqlite_acp_sessions.hpp"
#include "kalvexcore-db/repos/sqlite_agent_metadata.hpp"
#include "kalvexcore-db/repos/sqlite_skills.hpp"
#include "kalvexcore-realtime/event_bus.hpp"
#include "repo_conversation_fixture.hpp"

namespace kalvexcore_conversation::testing {

namespace fs = std::filesystem;
using kalvex::db::testing::await;

inline void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// <base>/conversations/yyyy/mm/dd for today's local date.
inline fs::path today_parent(const fs::path& base) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  return base / "conversations" / buf;
}

class OpsServiceFixture : public kalvex::db::testing::ConversationRepoFixture {
 protected:
  kalvex::db::testing::TempDir files;
  fs::path work = files / "work";
  std::shared_ptr<kalvexcore_ai_agent::SkillPaths> paths = [this] {
    auto p = std::make_shared<kalvexcore_ai_agent::SkillPaths>();
    p->data_dir = files / "data";
    p->user_skills = files / "data/skills";
    p->cron_skills = files / "data/cron/skills";
    p->builtin_skills = files / "data/builtin-skills";
    return p;
  }();
  std::shared_ptr<kalvex::db::SqliteSkillRepository> skills = std::make_shared<kalvex::db::SqliteSkillRepository>(t.db);
  std::shared_ptr<kalvex::db::SqliteAgentMetadataRepository> agents =
      std::make_shared<kalvex::db::SqliteAgentMetadataRepository>(t.db);
  std::shared_ptr<kalvex::db::SqliteAcpSessionRepository> sessions =
      std::make_shared<kalvex::db::SqliteAcpSessionRepository>(t.db);
  std::shared_ptr<ExtensionSkillResolver> resolver = std::make_shared<ExtensionSkillResolver>(paths, skills);
  std::shared_ptr<kalvex::realtime::BroadcastEventBus> bus = std::make_shared<kalvex::realtime::BroadcastEventBus>();

  ConversationService service(std::shared_ptr<kalvexcore_ai_agent::IWorkerTaskManager> tasks = nullptr) {
    return ConversationService(work, bus, resolver, std::move(tasks), repo, agents, sessions);
  }

  // A conversation whose stored extra is any text (older data the
  // repository would no longer write).
  void add_with_raw_extra(const std::string& id, const std::string& extra) {
    add(kalvex::db::testing::conversation(id, 5));
    auto raw = t.raw();
    auto done = raw->execute("UPDATE conversations SET extra = ?1 WHERE id = ?2", extra, id);
    ASSERT_TRUE(done) << done.error().message();
  }

  // A builtin skill folder with a SKILL.md.
  fs::path builtin_skill(const std::string& name, std::string_view skill_md) {
    auto dir = paths->builtin_skills / name;
    write_file(dir / "SKILL.md", skill_md);
    return dir;
  }

  void add_agent(const std::string& id, const std::string& backend, std::optional<std::string> dirs,
                 const std::string& source = "builtin") {
    kalvex::db::UpsertAgentMetadataParams p;
    p.id = id;
    p.name = id;
    p.backend = backend;
    p.agent_type = "acp";
    p.agent_source = source;
    p.native_skills_dirs = std::move(dirs);
    ASSERT_TRUE(await(agents->upsert(std::move(p))));
  }
};

// Build options as the sending layer makes them.
inline kalvexcore_ai_agent::BuildTaskOptions acp_options(std::string workspace, std::vector<std::string> skill_names,
                                                         std::optional<std::string> backend,
                                                         std::optional<std::string> agent_id = std::nullopt,
                                                         bool custom = false) {
  auto ctx = std::make_shared<kalvexcore_ai_agent::AcpSessionBuildContext>();
  ctx->extra.backend = std::move(backend);
  ctx->extra.agent_id = std::move(agent_id);
  kalvexcore_ai_agent::BuildTaskOptions o{kalvexcore_ai_agent::AgentSessionContext{ctx, {}, {}, {}, {}, {}, {}}, {}};
  o.session.workspace.path = std::move(workspace);
  o.session.workspace.is_custom = custom;
  o.session.skills = std::move(skill_names);
  return o;
}

inline kalvexcore_ai_agent::BuildTaskOptions engine_options(std::string workspace, std::vector<std::string> skill_names,
                                                            bool custom = false) {
  auto ctx = std::make_shared<kalvexcore_ai_agent::KalvexngSessionBuildContext>();
  kalvexcore_ai_agent::BuildTaskOptions o{kalvexcore_ai_agent::AgentSessionContext{ctx, {}, {}, {}, {}, {}, {}}, {}};
  o.session.workspace.path = std::move(workspace);
  o.session.workspace.is_custom = custom;
  o.session.skills = std::move(skill_names);
  return o;
}

}  // namespace kalvexcore_conversation::testing
