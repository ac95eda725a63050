// Team workspaces: the stored one, the lead conversation's, the temporary
// fallback, and both path checks, on real folders and a real team row.
#include <fstream>

#include "kalvexcore-team/workspace.hpp"
#include "team_test_support.hpp"

namespace kalvexcore_team {
namespace {

using boost::asio::awaitable;
using testing::run_coroutine;
using testing::TeamDb;

// The conversation side of provisioning, as far as workspaces need it.
class WorkspacePort final : public TeamConversationProvisioningPort {
 public:
  explicit WorkspacePort(std::filesystem::path root) : root_(std::move(root)) {}
  std::map<std::string, std::optional<std::string>> workspaces;
  std::optional<TeamError> lookup_error;
  bool patch_fails = false;
  std::vector<std::pair<std::string, kalvex::json>> patches;
  int temps = 0;

  Result<std::optional<std::string>> conversation_workspace(std::string id) override {
    if (lookup_error) co_return std::unexpected(*lookup_error);
    auto it = workspaces.find(id);
    co_return it == workspaces.end() ? std::nullopt : it->second;
  }
  Result<std::string> create_team_temp_workspace(std::string team_id) override {
    ++temps;
    auto dir = root_ / ("team-temp-" + team_id);
    std::filesystem::create_directories(dir);
    co_return dir.string();
  }
  Result<void> patch_runtime_config(std::string id, kalvex::json patch) override {
    if (patch_fails) co_return std::unexpected(TeamError::invalid_request("conversation not found: " + id));
    patches.emplace_back(id, std::move(patch));
    co_return TeamResult<void>{};
  }
  // Not used by workspaces.
  Result<TeamConversationCreated> create_team_conversation(TeamConversationCreateRequest) override { co_return unused<TeamConversationCreated>(); }
  Result<std::optional<std::string>> conversation_assistant_id(std::string) override { co_return unused<std::optional<std::string>>(); }
  Result<void> save_acp_runtime_mode(std::string, std::string) override { co_return unused<void>(); }
  Result<std::vector<kalvex::api::AcpConfigOptionDto>> get_config_options(std::string) override {
    co_return unused<std::vector<kalvex::api::AcpConfigOptionDto>>();
  }
  Result<void> warmup_agent_process(std::string, std::string) override { co_return unused<void>(); }
  Result<void> delete_team_conversation(std::string, std::string) override { co_return unused<void>(); }
  Result<std::optional<TeamConversationBindingLookup>> lookup_team_binding_by_conversation(std::string) override {
    co_return unused<std::optional<TeamConversationBindingLookup>>();
  }

 private:
  template <class T>
  static TeamResult<T> unused() {
    ADD_FAILURE() << "not a workspace operation";
    return std::unexpected(TeamError::invalid_request("unused"));
  }
  std::filesystem::path root_;
};

struct WorkspaceFixture : ::testing::Test {
  TeamDb db;
  std::shared_ptr<WorkspacePort> port = std::make_shared<WorkspacePort>(db.dir.path() / "auto");
  TeamWorkspaceResolver resolver{db.repo, port};

  kalvex::db::TeamRow row(std::string workspace, std::optional<std::string> lead_id = "lead") {
    kalvex::db::TeamRow r;
    r.id = "team-1";
    r.user_id = "u";
    r.name = "Crew";
    r.workspace = std::move(workspace);
    r.workspace_mode = "shared";
    r.agents = kalvex::to_json_text(std::vector<TeamAgent>{testing::member("m1", "Mia", TeammateRole::Teammate),
                                                           testing::member("lead", "Lead", TeammateRole::Lead)});
    r.lead_agent_id = std::move(lead_id);
    r.agents_version = "1";
    return r;
  }
  TeamResult<std::string> resolve(const kalvex::db::TeamRow& r) {
    (void)run_coroutine(db.repo->delete_team(r.id));
    EXPECT_TRUE(run_coroutine(db.repo->create_team(r)));
    auto team = Team::from_row(r);
    EXPECT_TRUE(team.has_value());
    return run_coroutine(resolver.resolve_for_new_agent(r, *team));
  }
  std::string stored_workspace() { return (*run_coroutine(db.repo->get_team("team-1")))->workspace; }
  int warnings(std::string_view message, const kalvex::testkit::LogCapture& logs) {
    int n = 0;
    for (const auto& e : logs.events()) n += e.message == message;
    return n;
  }
};

TEST_F(WorkspaceFixture, TheStoredWorkspaceWinsTrimmedAndNothingIsWritten) {
  const auto dir = db.dir.path() / "ws";
  std::filesystem::create_directories(dir);
  kalvex::testkit::LogCapture logs;
  auto got = resolve(row("  " + dir.string() + " "));
  EXPECT_EQ(got, dir.string());
  EXPECT_EQ(stored_workspace(), "  " + dir.string() + " ");
  EXPECT_EQ(warnings("team workspace lazy backfilled", logs), 0);
}

TEST_F(WorkspaceFixture, AFileFallsBackToTheLeadConversationsDirectory) {
  const auto file = db.dir.path() / "a-file";
  std::ofstream(file) << "x";
  const auto lead_dir = db.dir.path() / "lead-ws";
  std::filesystem::create_directories(lead_dir);
  // The lead is found by role when the lead id names nobody.
  port->workspaces["conv-lead"] = lead_dir.string();
  kalvex::testkit::LogCapture logs;
  auto got = resolve(row(file.string(), "nobody"));
  EXPECT_EQ(got, lead_dir.string());
  EXPECT_EQ(stored_workspace(), lead_dir.string());
  EXPECT_EQ(warnings("team workspace lazy backfilled", logs), 1);
  EXPECT_EQ(port->temps, 0);
}

TEST_F(WorkspaceFixture, ABlankLeadWorkspaceMakesATemporaryOneAndPatchesTheLead) {
  port->workspaces["conv-lead"] = "   ";
  auto got = resolve(row(""));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->ends_with("team-temp-team-1"));
  EXPECT_EQ(stored_workspace(), *got);
  ASSERT_EQ(port->patches.size(), 1u);
  EXPECT_EQ(port->patches[0].first, "conv-lead");
  EXPECT_EQ(port->patches[0].second, (kalvex::json{{"workspace", *got}}));

  port->patch_fails = true;
  kalvex::testkit::LogCapture logs;
  auto again = resolve(row((db.dir.path() / "gone").string()));
  EXPECT_TRUE(again);
  std::vector<std::string> order;
  for (const auto& e : logs.events()) {
    if (e.level == kalvex::log::Level::warn) order.push_back(e.message);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"failed to patch leader workspace after team temp fallback",
                                             "team workspace lazy backfilled"}));
}

TEST_F(WorkspaceFixture, AFailedLeadLookupMakesNoTemporaryDirectory) {
  port->lookup_error = TeamError::database(kalvex::db::DbError::query("disk I/O error"));
  auto got = resolve(row(""));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), TeamError::Kind::Database);
  EXPECT_EQ(port->temps, 0);
}

TEST(WorkspaceChecks, TextsOfBothChecks) {
  kalvex::testkit::TempDir dir;
  const auto missing = (dir.path() / "missing").string();
  EXPECT_EQ(workspace::validate_runtime_workspace_path("").error().message(), "Invalid request: Team workspace is empty");
  EXPECT_EQ(workspace::validate_create_workspace_path("   ").error().message(),
            "Invalid request: Workspace directory is empty");
  EXPECT_EQ(workspace::validate_runtime_workspace_path(missing).error().message(),
            "Workspace path is unavailable during execution: " + missing);
  EXPECT_EQ(workspace::validate_create_workspace_path(missing).error().message(),
            "Workspace path is unavailable: " + missing);
  const auto target = dir.path() / "real";
  std::filesystem::create_directories(target);
  std::filesystem::create_directory_symlink(target, dir.path() / "link");
  EXPECT_EQ(workspace::usable_runtime_workspace((dir.path() / "link").string()), (dir.path() / "link").string());
}

}  // namespace
}  // namespace kalvexcore_team
