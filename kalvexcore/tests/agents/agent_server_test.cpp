// Black-box tests of the agent catalogue through the built server: rows
// written with the sqlite3 CLI before start, fake agent CLIs on the server's
// PATH, an ACP agent on the official SDK, and the HTTP routes.
#include "agents/agent_server.hpp"

namespace kalvex::app {
namespace {

TEST_F(AgentServer, AFreshDataDirectoryListsTheThreeSeedAgents) {
  const auto port = start();
  const auto logos = request(port, "GET", "/api/agents/logos");
  EXPECT_EQ(logos.status, 200);
  EXPECT_EQ(json::parse(logos.body),
            json::parse(R"({"success":true,"data":[
              {"backend":"kalvexng","logo":"/api/assets/logos/brand/vantorel-robot.svg"},
              {"backend":"openclaw-gateway","logo":"/api/assets/logos/tools/openclaw.svg"},
              {"backend":"nanobot","logo":"/api/assets/logos/tools/nanobot.svg"}]})"))
      << logos.body;
  const auto rows = management(port);
  ASSERT_EQ(rows.size(), 3u) << rows.dump();
  EXPECT_EQ(rows[0]["id"], "632f31d2");
  EXPECT_EQ(rows[0]["status"], "online");
  EXPECT_EQ(rows[0]["installed"], true);
  EXPECT_FALSE(rows[0].contains("command"));
  EXPECT_EQ(rows[1]["id"], "f9f61666");
  EXPECT_EQ(rows[2]["id"], "fb1083a5");
  for (const auto& id : {"f9f61666", "fb1083a5"}) {
    const auto r = row_of(rows, id);
    EXPECT_EQ(r["status"], "missing") << r.dump();
    EXPECT_EQ(r["installed"], false);
    EXPECT_EQ(r["last_check_error_code"], "command_missing") << r.dump();
    EXPECT_FALSE(r.contains("env"));
  }
  EXPECT_EQ(row_of(rows, "fb1083a5")["last_check_error_message"], "spawn command `nanobot` not on $PATH");
  stop();
  // The doctor lists the same agents.
  const auto doctor = testing::run_program({"--data-dir", data.string(), "doctor"}, env());
  EXPECT_EQ(doctor.status, 0) << doctor.err;
  EXPECT_NE(doctor.out.find("fb1083a5"), std::string::npos) << doctor.out;
}

TEST_F(AgentServer, TheEngineRowNeedsAProviderAndABareCheckStoresNothing) {
  const auto port = start();
  auto check = request(port, "POST", "/api/agents/632f31d2/health-check");
  ASSERT_EQ(check.status, 200) << check.body;
  EXPECT_EQ(data_of(check)["status"], "online");
  EXPECT_EQ(data_of(check)["last_check_error_code"], "no_provider");
  auto stored = db_row(db, "632f31d2");
  EXPECT_EQ(stored["last_check_error_code"], "no_provider");
  EXPECT_EQ(stored["last_check_kind"], "manual");
  EXPECT_EQ(stored["last_check_guidance"],
            "Add and enable a model provider in Settings, then run Test Connection again.");

  exec("INSERT INTO providers (id, platform, name, base_url, api_key_encrypted, models, enabled, created_at, updated_at) "
       "VALUES ('p', 'openai', 'p', 'http://127.0.0.1:9', 'x', '[]', 1, 1, 1)");
  const auto before = db_row(db, "632f31d2");
  check = request(port, "POST", "/api/agents/632f31d2/health-check?bare=TRUE");
  EXPECT_EQ(data_of(check)["last_check_status"], "online");
  EXPECT_FALSE(data_of(check).contains("last_check_error_code")) << check.body;
  EXPECT_EQ(db_row(db, "632f31d2"), before);

  check = request(port, "POST", "/api/agents/632f31d2/health-check?bare=1");
  EXPECT_EQ(data_of(check)["last_check_status"], "online");
  stored = db_row(db, "632f31d2");
  EXPECT_TRUE(stored["last_check_error_code"].is_null());
  EXPECT_EQ(stored["last_success_at"], stored["last_check_at"]);
  EXPECT_EQ(stored["last_failure_at"], before["last_failure_at"]);

  const auto missing = request(port, "POST", "/api/agents/nope/health-check");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json::parse(missing.body)["error"], "Agent 'nope' not found") << missing.body;
  stop();
}

TEST_F(AgentServer, SdkAgentChecksAndOverrides) {
  ASSERT_TRUE(fs::exists(kSdkAgent)) << kSdkAgent;
  const auto wrapper = add_sdk_wrapper();
  const std::string env_ok = R"([{"name":"SDK_FIXTURE_MODE","value":"ok"}])";
  const std::string env_auth = R"([{"name":"SDK_FIXTURE_MODE","value":"auth"}])";
  insert("sdk", "agent_type, agent_source, command, env, sort_order",
         "'acp', 'custom', '" + wrapper.string() + "', '" + env_ok + "', 5");
  insert("sdk-auth", "agent_type, agent_source, command, env", "'acp', 'custom', 'sdk-wrapper', '" + env_auth + "'");
  const auto port = start();

  auto ok = request(port, "POST", "/api/agents/sdk/health-check");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(data_of(ok)["status"], "online") << ok.body;
  const auto success_at = data_of(ok)["last_success_at"];
  EXPECT_TRUE(success_at.is_number());

  auto auth = request(port, "POST", "/api/agents/sdk-auth/health-check");
  EXPECT_EQ(data_of(auth)["status"], "offline");
  EXPECT_EQ(data_of(auth)["last_check_error_code"], "auth_required") << auth.body;
  EXPECT_EQ(db_row(db, "sdk-auth")["last_check_guidance"],
            "The agent is reachable but requires sign-in. Log in via the CLI (or add the required API key under "
            "Environment Variables), then run Test Connection again.");

  // Overrides: a blocked key is dropped and not counted; the check runs with
  // the new environment (the fixture now exits at once).
  const std::string body =
      R"({"command_override":"  )" + wrapper.string() +
      R"(  ","env_override":[{"name":"SDK_FIXTURE_MODE","value":"exit"},{"name":"PATH","value":"/nowhere","description":"d"}]})";
  auto put = request(port, "PUT", "/api/agents/sdk/overrides", body);
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(data_of(put)["has_command_override"], true);
  EXPECT_EQ(data_of(put)["env_override_key_count"], 1);
  EXPECT_EQ(data_of(put)["last_check_error_code"], "acp_init_failed") << put.body;
  EXPECT_EQ(data_of(put)["last_success_at"], success_at);
  EXPECT_TRUE(data_of(put)["last_failure_at"].is_number());
  auto got = request(port, "GET", "/api/agents/sdk/overrides");
  EXPECT_EQ(data_of(got), json::parse(R"({"command_override":")" + wrapper.string() +
                                    R"(","env_override":[{"name":"SDK_FIXTURE_MODE","value":"exit"},)"
                                    R"({"name":"PATH","value":"/nowhere","description":"d"}]})"))
      << got.body;

  // The built-in engine's row takes no overrides, and nothing is written.
  const auto engine_before = db_row(db, "632f31d2");
  auto refused = request(port, "PUT", "/api/agents/632f31d2/overrides", R"({"command_override":"x"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json::parse(refused.body)["error"], "Internal Kalvex CLI does not support overrides");
  EXPECT_EQ(db_row(db, "632f31d2"), engine_before);
  EXPECT_EQ(request(port, "PUT", "/api/agents/632f31d2/overrides", R"({"env_override":[{"name":" ","value":"1"}]})").status,
            200);
  EXPECT_EQ(request(port, "PUT", "/api/agents/sdk/overrides", R"({"env_override":[{"name":"A"}]})").status, 400);
  EXPECT_EQ(request(port, "PUT", "/api/agents/nope/overrides", "{}").status, 404);
  stop();

  // Everything stored survives a restart.
  const auto port2 = start();
  auto rows = management(port2);
  EXPECT_EQ(row_of(rows, "sdk")["last_check_error_code"], "acp_init_failed");
  EXPECT_EQ(row_of(rows, "sdk")["env_override_key_count"], 1);
  EXPECT_EQ(row_of(rows, "sdk-auth")["last_check_error_code"], "auth_required");

  // {} clears both overrides and still checks: the fixture answers again.
  auto cleared = request(port2, "PUT", "/api/agents/sdk/overrides", "{}");
  EXPECT_EQ(data_of(cleared)["status"], "online") << cleared.body;
  EXPECT_EQ(data_of(cleared)["has_command_override"], false);
  const auto stored = db_row(db, "sdk");
  EXPECT_TRUE(stored["command_override"].is_null());
  EXPECT_TRUE(stored["env_override"].is_null());
  stop();
  EXPECT_FALSE(agents_left());
}

TEST_F(AgentServer, StartUpChecksBuiltinClisWithVersion) {
  const auto pidfile = dir.path() / "hang.pid";
  add_program("cli-ok", R"(echo "cli 1.0")");
  add_program("cli-stderr", R"(echo "first line" ; echo "  broken install  " >&2 ; echo more >&2 ; exit 2)");
  add_program("cli-stdout", R"(printf '\n  only stdout  \n' ; exit 1)");
  add_program("cli-silent", "exit 1");
  add_program("cli-bytes", R"(printf 'bad \377\376 bytes\n' >&2 ; exit 1)");
  add_program("cli-hang", "echo $$ > " + pidfile.string() + " ; exec sleep 600");
  add_program("cli-npx", "touch " + (dir.path() / "npx-ran").string() + " ; exit 1");
  // A custom agent whose error output is not UTF-8 gets its check stored.
  add_program("custom-bytes", R"(printf 'no \377 acp\n' >&2 ; exit 1)");
  auto builtin = [&](const std::string& id, const std::string& cli, const std::string& extra_info = "") {
    insert(id, "agent_type, agent_source, backend, command, agent_source_info",
           "'acp', 'builtin', '" + id + "', '" + cli + "', '{\"binary_name\":\"" + cli + "\"" + extra_info + "}'");
  };
  builtin("b-ok", "cli-ok");
  builtin("b-stderr", "cli-stderr");
  builtin("b-stdout", "cli-stdout");
  builtin("b-silent", "cli-silent");
  builtin("b-bytes", "cli-bytes");
  builtin("b-hang", "cli-hang");
  insert("sigit", "agent_type, agent_source, backend, command, agent_source_info",
         "'acp', 'builtin', 'sigit', 'cli-npx', '{\"bridge_binary\":\"npx\"}'");
  insert("unpinned", "agent_type, agent_source, backend, command, agent_source_info",
         "'acp', 'builtin', 'zzz-unpinned', 'cli-npx', '{\"bridge_binary\":\"npx\"}'");
  insert("custom-bytes", "agent_type, agent_source, command", "'acp', 'custom', 'custom-bytes'");
  for (int i = 0; i < 6; ++i) insert("off-" + std::to_string(i), "agent_type, agent_source, enabled", "'acp', 'custom', 0");

  const auto port = start();
  const auto rows = management(port);
  EXPECT_EQ(row_of(rows, "b-ok")["installed"], true) << row_of(rows, "b-ok").dump();
  auto message = [&](const std::string& id) { return row_of(rows, id).value("last_check_error_message", ""); };
  const std::string at = bin.string() + "/";
  EXPECT_EQ(message("b-stderr"), "primary binary `cli-stderr` is not runnable: `" + at + "cli-stderr --version` failed: broken install");
  EXPECT_EQ(message("b-stdout"), "primary binary `cli-stdout` is not runnable: `" + at + "cli-stdout --version` failed: only stdout");
  EXPECT_EQ(message("b-silent"), "primary binary `cli-silent` is not runnable: `" + at + "cli-silent --version` failed: exited with status 1");
  EXPECT_EQ(message("b-bytes"), "primary binary `cli-bytes` is not runnable: `" + at + "cli-bytes --version` failed: bad \ufffd\ufffd bytes");
  EXPECT_EQ(message("b-hang"), "primary binary `cli-hang` is not runnable: `" + at + "cli-hang --version` timed out after 5000ms");
  EXPECT_EQ(row_of(rows, "b-hang")["last_check_error_code"], "primary_unusable");
  EXPECT_EQ(row_of(rows, "b-hang")["last_check_error_details"], json::parse(R"({"code":"primary_unusable","command":"cli-hang"})"));
  EXPECT_EQ(row_of(rows, "sigit")["installed"], true);
  EXPECT_FALSE(fs::exists(dir.path() / "npx-ran"));
  EXPECT_NE(message("unpinned").find("zzz-unpinned"), std::string::npos) << message("unpinned");
  // The server sends the kill as the check times out; the kernel ends the
  // process when it next runs it, which on a busy machine can be a moment
  // after the answer above.
  const auto hung = static_cast<pid_t>(std::stol(testing::read_file(pidfile)));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (alive(hung) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(alive(hung));

  auto custom = request(port, "POST", "/api/agents/custom-bytes/health-check");
  ASSERT_EQ(custom.status, 200) << custom.body;
  EXPECT_EQ(data_of(custom)["status"], "offline");
  stop();

  // The log file is written by a thread of its own, so it is read once the
  // server has ended and written everything out. It then holds one summary
  // per start: the fixture's first run (the seeds only) and this one, where
  // 2 seeds + 5 failing CLIs + 1 unpinned + 6 disabled are unavailable.
  std::vector<json> summaries;
  for (const auto& r : testing::log_records(testing::todays_file(data / "logs", "kalvexcore.log")))
    if (r["fields"]["message"] == "AgentRegistry hydrated") summaries.push_back(r["fields"]);
  ASSERT_EQ(summaries.size(), 2u) << json(summaries).dump();
  EXPECT_EQ(summaries[0]["total"], 3) << summaries[0].dump();
  const auto& summary = summaries[1];
  EXPECT_EQ(summary["unavailable"], 14) << summary.dump();
  EXPECT_TRUE(summary["unavailable_ids"].get<std::string>().ends_with(", \u2026 (+2 more)")) << summary.dump();
  const auto stored = sqlite(db, "SELECT last_check_error_message FROM agent_metadata WHERE id='custom-bytes'");
  EXPECT_TRUE(text::is_utf8(stored)) << stored;

  // The stored check reads back after a restart.
  const auto port2 = start();
  EXPECT_EQ(row_of(management(port2), "custom-bytes")["status"], "offline");
  stop();
}

}  // namespace
}  // namespace kalvex::app
