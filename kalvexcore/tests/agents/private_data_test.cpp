// What another account on the machine could read: the files the built server
// makes in its data directory, the modes it leaves to agent processes and to
// files written for the user, and the provider key a vendor echoes in an error.
#include <sys/stat.h>

#include "agents/engine_server.hpp"

namespace kalvex::app {
namespace {

// Started under the umask most desktops have.
class PrivateData : public EngineServer {
 protected:
  void SetUp() override {
    previous_umask_ = ::umask(022);
    EngineServer::SetUp();
  }
  void TearDown() override { ::umask(previous_umask_); }

  // Every entry under `root` whose mode lets anyone but the owner in, with its mode.
  static std::vector<std::string> open_to_others(const fs::path& root) {
    std::vector<std::string> out;
    struct stat st {};
    if (::lstat(root.c_str(), &st) == 0 && (st.st_mode & 077) != 0) out.push_back(root.string());
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == "statement.sql") continue;  // this test's own sqlite3 input
      if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
      const mode_t mode = st.st_mode & 07777;
      const bool ok = S_ISDIR(st.st_mode) ? mode == 0700 : (mode == 0600 || mode == 0700);
      if (!ok) out.push_back(it->path().string() + " " + std::to_string(mode));
    }
    return out;
  }

  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  mode_t previous_umask_ = 022;
};

TEST_F(PrivateData, TheServersFilesAreTheOwnersAndAgentWorkKeepsTheUsersUmask) {
  const auto ws = dir.path() / "ws-private";
  fs::create_directories(ws);
  Vendor vendor(dir.path(),
                json::array({tool_answer({{"call_u", "ExecCommand", json{{"cmd", "umask > " + (ws / "umask.txt").string()}}},
                                          {"call_w", "Write",
                                           json{{"file_path", (ws / "made" / "w.txt").string()}, {"content", "w"}}}}),
                             text_answer({"done"})}));
  add_provider("p1", vendor.base() + "/v1", "sk-private-one");
  // A data directory a looser umask left open is closed at start.
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  const auto port = start_engine_server();
  Events events(port);
  const auto c = create_conversation(port, {{"workspace", ws.string()}, {"session_mode", "yolo"}});
  send(port, c, "check the umask");
  const auto turn = events.turn(c);
  EXPECT_EQ(count_type(turn, "finish"), 1u) << json(turn).dump();
  stop();

  EXPECT_EQ(mode_of(data), 0700u);
  // The database and its companions, the logs, the engine's sessions (their
  // state.json), the secret key: the owner's only.
  EXPECT_TRUE(fs::exists(state_file(c)));
  EXPECT_TRUE(fs::exists(data / "logs"));
  const auto open = open_to_others(data);
  EXPECT_TRUE(open.empty()) << json(open).dump();

  // What runs or is written for the user keeps the user's umask.
  EXPECT_EQ(testing::read_file(ws / "umask.txt"), "0022\n");
  EXPECT_EQ(mode_of(ws / "made"), 0755u);
  EXPECT_EQ(mode_of(ws / "made" / "w.txt"), 0644u);
}

TEST_F(PrivateData, AKeyTheVendorEchoesIsInNoLogMessageFrameOrOutput) {
  // No "sk-" prefix: no word pattern would catch it, only the key itself.
  const std::string key = "kx-live-7f3a9c2e5b1d44aa";
  const std::string echo =
      json{{"error", {{"message", "Incorrect API key provided: Bearer " + key}, {"type", "invalid_request_error"},
                      {"key", key}}}}.dump();
  Vendor vendor(dir.path(), json::array({status_answer(401, echo)}));
  add_provider("p1", vendor.base() + "/v1", key);
  const auto port = start_engine_server();
  Events events(port);
  const auto c = create_conversation(port);
  send(port, c, "hello");
  const auto turn = events.turn(c);
  const auto errors = [&] {
    std::vector<json> out;
    for (const auto& e : turn)
      if (e.value("type", "") == "error") out.push_back(e);
    return out;
  }();
  ASSERT_EQ(errors.size(), 1u) << json(turn).dump();
  EXPECT_EQ(errors[0]["data"]["code"], "USER_LLM_PROVIDER_AUTH_FAILED") << errors[0].dump();
  const auto messages = request(port, "GET", "/api/conversations/" + c + "/messages");
  EXPECT_EQ(messages.status, 200);
  const auto stopped = testing::stop_server(*server);
  EXPECT_EQ(stopped.status, 0);

  // The error line was written, with the mask where the key was.
  const std::string logs = logs_text();
  EXPECT_NE(logs.find("Kalvexng engine.run() failed, emitting Error"), std::string::npos);
  EXPECT_NE(logs.find("Bearer [redacted]"), std::string::npos) << logs;
  EXPECT_EQ(logs.find(key), std::string::npos);
  EXPECT_EQ(stopped.out.find(key), std::string::npos);
  EXPECT_EQ(stopped.err.find(key), std::string::npos);
  EXPECT_EQ(messages.body.find(key), std::string::npos) << messages.body;
  EXPECT_EQ(json(events.all()).dump().find(key), std::string::npos);
  // Nor in any stored byte: the database (the key itself is sealed there), its
  // companions, the sessions.
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(testing::read_file(e.path()).find(key), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace kalvex::app
