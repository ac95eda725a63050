// The live relay's test fixture: one server with the shell routes over a real
// preference table, a scripted speech service (live_fake.cjs) and a Node
// client per session. Shared by the relay's tests and its failure table.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_test_support.hpp"
#include "kalvex-testing/fixtures.hpp"
#include "kalvexcore-db/repos/sqlite_client_preferences.hpp"
#include "kalvexcore-shell/routes.hpp"
#include "kalvexcore-shell/state.hpp"
#include "store_fixture.hpp"
#include "support/node_peer.hpp"

namespace kalvexcore_shell::testing_live {

using kalvex::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One server with the shell routes over a real preference table, a scripted
// speech service per case, and a Node client per session.
class LiveRelay : public kalvex::db::testing::StoreTest {
 public:  // the failure table's rows call these
  LiveRelay() {
    if (auto e = kalvex::http::test::ensure_node_ws()) throw std::runtime_error(*e);
    state_ = std::make_shared<ShellRouterState>(ShellRouterState{
        nullptr, kalvexcore_runtime::http_client::AsyncHttpClient(speech_client_settings()),
        kalvexcore_system::ClientPrefService(std::make_shared<kalvex::db::SqliteClientPreferenceRepository>(db_))});
    server_ = std::make_unique<kalvex::http::test::TestServer>(routes::shell_routes(state_));
  }
  // A new server whose routes read their limits from the environment as it is now.
  void rebuild_server() {
    server_->stop();
    server_ = std::make_unique<kalvex::http::test::TestServer>(routes::shell_routes(state_));
  }
  ~LiveRelay() override {
    fake_.reset();
    server_->stop();
  }

  void settings(const json& value) {
    sql("INSERT OR REPLACE INTO client_preferences(key, value, updated_at) VALUES('tools.speechToText', '" +
        value.dump() + "', 1)");
  }
  // A speech service following `options` (see live_fake.cjs); returns its base URL.
  std::string fake(json options, const std::string& scheme = "http") {
    options["record"] = record_.string();
    fake_.reset();
    fake_.emplace(fs::path(KALVEX_SOURCE_DIR) / "kalvexcore-shell/tests/live_fake.cjs",
                  std::vector<std::string>{options.dump()},
                  std::vector<std::string>{"NODE_PATH=" + std::string(KALVEX_BINARY_DIR) + "/node-tests/node_modules"});
    return scheme + "://127.0.0.1:" + std::to_string(fake_->port());
  }
  json openai(const std::string& base, const std::string& model = "gpt-4o-transcribe") const {
    return {{"enabled", true},
            {"provider", "openai"},
            {"openai", {{"api_key", "sk-test"}, {"model", model}, {"base_url", base}, {"prompt", "  "}}}};
  }
  json deepgram(const std::string& base, const std::string& key = "dg-key") const {
    return {{"enabled", true},
            {"provider", "deepgram"},
            {"deepgram", {{"api_key", key}, {"model", "nova-2"}, {"base_url", base}, {"punctuate", true}}}};
  }

  struct Session {
    std::vector<json> messages;  // what the server sent, in order
    std::optional<int> close_code;
  };
  // One client session: the actions of ws_client.cjs, then everything it saw
  // up to the server's close.
  Session session(json actions) {
    // A braced list of one action is that action, not a list of it.
    if (actions.is_object()) actions = json::array({actions});
    kalvex::http::test::NodeWsClient client("ws://127.0.0.1:" + std::to_string(server_->port()) + "/api/stt/stream",
                                            actions.dump());
    Session out;
    while (auto line = client.next_line(20s)) {
      const json ev = json::parse(*line);
      if (ev["event"] == "message") out.messages.push_back(json::parse(ev["data"].get<std::string>()));
      if (ev["event"] == "close") {
        out.close_code = ev["code"].get<int>();
        break;
      }
      if (ev["event"] == "timeout") break;
    }
    return out;
  }
  // What the service recorded; waits until `until` holds (`limit` at most).
  std::vector<json> recorded(const std::function<bool(const std::vector<json>&)>& until = nullptr,
                             std::chrono::milliseconds limit = 5s) const {
    std::vector<json> out;
    for (const auto end = std::chrono::steady_clock::now() + limit;;) {
      out.clear();
      std::ifstream in(record_);
      for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
      if (!until || until(out) || std::chrono::steady_clock::now() >= end) break;
      std::this_thread::sleep_for(25ms);
    }
    return out;
  }
  static std::vector<json> of(const std::vector<json>& events, const std::string& kind) {
    std::vector<json> out;
    for (const auto& e : events)
      if (e["ev"] == kind) out.push_back(e);
    return out;
  }

  static json start(const std::string& hint = "") {
    json s = {{"type", "start"}, {"format", "pcm16"}, {"sampleRate", 16000}, {"channels", 1}};
    if (!hint.empty()) s["languageHint"] = hint;
    return {{"send", s.dump()}};
  }
  static json send(const json& message) { return {{"send", message.dump()}}; }
  static json audio(int mark) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%02x00", mark);
    return {{"sendHex", std::string(hex) + std::string(636, '0')}};  // 320 bytes, the first marked
  }
  static json error(const std::string& code, const std::string& msg) {
    return {{"type", "error"}, {"code", code}, {"msg", msg}};
  }

  kalvex::testkit::TempDir dir_;
  fs::path record_ = dir_.path() / "service.jsonl";
  std::shared_ptr<ShellRouterState> state_;
  std::unique_ptr<kalvex::http::test::TestServer> server_;
  std::optional<kalvex_test::NodePeer> fake_;
};

}  // namespace kalvexcore_shell::testing_live
