#pragma once
// The built-in engine's black-box fixture: the built server with a provider
// row whose key is sealed the way the server seals it (AES-256-GCM under
// <data-dir>/secret-storage.key, done here by Python's `cryptography`), the
// scripted vendor of the provider tests standing in for the model's HTTP API,
// and a `ws` client on /ws that collects the conversation's stream events.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "agents/agent_server.hpp"
#include "http_test_support.hpp"
#include "kalvexcore-common/base64.hpp"
#include "support/node_peer.hpp"

namespace kalvex::app {
namespace {

const fs::path kFakeVendor = fs::path(KALVEX_BINARY_DIR) / "kalvex-sdk" / "kalvex-providers" / "fake-vendors" / "server.mjs";

// ---- the vendor's chat completions stream

inline std::string sse(const json& data) { return "data: " + data.dump() + "\n\n"; }

inline json delta_chunk(const json& delta, const json& finish = nullptr) {
  return json{{"id", "c"}, {"object", "chat.completion.chunk"}, {"model", "m"},
              {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
}

inline std::string usage_and_done(const std::string& reason) {
  auto last = delta_chunk(json::object(), reason);
  last["usage"] = {{"prompt_tokens", 7}, {"completion_tokens", 3}};
  return sse(last) + "data: [DONE]\n\n";
}

// One answer of streamed text deltas.
inline json text_answer(const std::vector<std::string>& deltas) {
  json chunks = json::array();
  for (const auto& d : deltas) chunks.push_back(sse(delta_chunk({{"content", d}})));
  chunks.push_back(usage_and_done("stop"));
  return json{{"chunks", chunks}};
}

struct Call {
  std::string id;
  std::string name;
  json args;
};

// One answer that calls tools.
inline json tool_answer(const std::vector<Call>& calls) {
  json chunks = json::array();
  int index = 0;
  for (const auto& [id, name, args] : calls) {
    chunks.push_back(sse(delta_chunk(
        {{"tool_calls", json::array({{{"index", index++},
                                      {"id", id},
                                      {"type", "function"},
                                      {"function", {{"name", name}, {"arguments", args.dump()}}}}})}})));
  }
  chunks.push_back(usage_and_done("tool_calls"));
  return json{{"chunks", chunks}};
}

inline json status_answer(int status, const std::string& body) {
  return json{{"status", status}, {"headers", {{"content-type", "application/json"}}}, {"chunks", json::array({body})}};
}

// The body of a response Node sent in chunks (no Content-Length).
inline std::string dechunked(const std::string& body) {
  if (!body.empty() && (body[0] == '[' || body[0] == '{')) return body;
  std::string out;
  std::size_t at = 0;
  while (at < body.size()) {
    const auto eol = body.find("\r\n", at);
    if (eol == std::string::npos) break;
    const auto size = std::stoul(body.substr(at, eol - at), nullptr, 16);
    if (size == 0) break;
    out += body.substr(eol + 2, size);
    at = eol + 2 + size + 2;
  }
  return out;
}

// The fake vendor playing `answers` in order (the last one repeats).
class Vendor {
 public:
  Vendor(const fs::path& dir, const json& answers) {
    const auto script = dir / ("vendor-" + std::to_string(counter_++) + ".json");
    std::ofstream(script) << answers.dump();
    peer_ = std::make_unique<kalvex_test::NodePeer>(kFakeVendor, std::vector<std::string>{script.string()});
  }
  std::string base() const { return peer_->base("http"); }
  // The requests the vendor received: {method, path, headers (raw list), body (JSON)}.
  json requests() const {
    const auto r = testing::request(static_cast<std::uint16_t>(peer_->port()), "GET", "/__requests");
    json out = json::array();
    for (auto req : json::parse(dechunked(r.body))) {
      const auto bytes = kalvex::base64::decode(req["body"].get<std::string>());
      const std::string text = bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
      req["body"] = text.empty() ? json() : json::parse(text, nullptr, false);
      out.push_back(std::move(req));
    }
    return out;
  }
  static std::string header(const json& request, const std::string& name) {
    const auto& h = request["headers"];
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
      std::string key = h[i];
      for (auto& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (key == name) return h[i + 1];
    }
    return {};
  }

 private:
  static inline int counter_ = 0;
  std::unique_ptr<kalvex_test::NodePeer> peer_;
};

// The non-system messages of a chat completions request as "role:text",
// tool calls as "call:<name>" and tool results as "tool:<id>:<text>".
inline std::vector<std::string> conversation_of(const json& body) {
  std::vector<std::string> out;
  for (const auto& m : body.value("messages", json::array())) {
    const std::string role = m.value("role", "");
    if (role == "system") continue;
    std::string text;
    if (m.contains("content") && m["content"].is_string()) text = m["content"];
    else if (m.contains("content") && m["content"].is_array())
      for (const auto& part : m["content"]) text += part.value("text", "");
    if (role == "tool") {
      out.push_back("tool:" + m.value("tool_call_id", "") + ":" + text);
      continue;
    }
    if (!text.empty()) out.push_back(role + ":" + text);
    for (const auto& call : m.value("tool_calls", json::array()))
      out.push_back("call:" + call["function"].value("name", "") + ":" + call.value("id", ""));
  }
  return out;
}

inline bool contains_text(const std::vector<std::string>& items, const std::string& needle) {
  for (const auto& i : items)
    if (i.find(needle) != std::string::npos) return true;
  return false;
}

// ---- the /ws client

// Every envelope the server broadcast to one `ws` client, in order.
class Events {
 public:
  explicit Events(std::uint16_t port)
      : client_("ws://127.0.0.1:" + std::to_string(port) + "/ws", R"([{"sleep": 3600000}])", {},
                R"({"limitMs": 3600000})") {
    const auto open = client_.wait_for("\"open\"");
    EXPECT_TRUE(open) << "the /ws client did not connect";
  }

  // Waits for an envelope matching `pred` that was not handed out yet.
  std::optional<json> wait(const std::function<bool(const json&)>& pred,
                           std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (; cursor_ < seen_.size(); ++cursor_)
        if (pred(seen_[cursor_])) return seen_[cursor_++];
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !pull(left)) return std::nullopt;
    }
  }

  // The "message.stream" payload of conversation `c` of one stream type.
  std::optional<json> stream(const std::string& c, const std::string& type,
                             std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto e = wait([&](const json& m) { return is_stream(m, c) && m["data"]["type"] == type; }, limit);
    if (!e) return std::nullopt;
    return (*e)["data"];
  }

  // Collects the stream payloads of conversation `c` up to its "turn.completed".
  std::vector<json> turn(const std::string& c, std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    std::vector<json> out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto e = wait([&](const json& m) { return is_stream(m, c) || is_completed(m, c); }, left);
      if (!e) {
        ADD_FAILURE() << "no turn.completed for " << c << "; got " << json(out).dump();
        return out;
      }
      if (is_completed(*e, c)) return out;
      out.push_back((*e)["data"]);
    }
  }

  // Envelopes read so far (also those already handed out).
  const std::vector<json>& all() const { return seen_; }

  static bool is_stream(const json& m, const std::string& c) {
    return m.value("name", "") == "message.stream" && m["data"].value("conversation_id", "") == c;
  }
  static bool is_completed(const json& m, const std::string& c) {
    return m.value("name", "") == "turn.completed" && m["data"].value("conversation_id", "") == c;
  }

 private:
  bool pull(std::chrono::milliseconds limit) {
    auto line = client_.next_line(limit);
    if (!line) return false;
    const auto outer = json::parse(*line, nullptr, false);
    if (outer.is_object() && outer.value("event", "") == "message")
      seen_.push_back(json::parse(outer["data"].get<std::string>(), nullptr, false));
    return true;
  }

  kalvex::http::test::NodeWsClient client_;
  std::vector<json> seen_;
  std::size_t cursor_ = 0;
};

inline std::vector<std::string> types_of(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.value("type", ""));
  return out;
}

inline std::size_t count_type(const std::vector<json>& events, const std::string& type) {
  std::size_t n = 0;
  for (const auto& e : events) n += e.value("type", "") == type;
  return n;
}

// ---- the server with the built-in engine

class EngineServer : public AgentServer {
 protected:
  void SetUp() override {
    if (auto missing = kalvex::http::test::ensure_node_ws()) GTEST_SKIP() << *missing;
    fs::create_directories(home);
    AgentServer::SetUp();
  }

  // The engine reads its own settings and memory under HOME: a scratch one.
  std::map<std::string, std::optional<std::string>> engine_env() const {
    auto e = env();
    e["HOME"] = home.string();
    e["XDG_CONFIG_HOME"] = (home / ".config").string();
    e["KALVEX_MEMORY_DIR"] = (home / "memory").string();
    e["SHELL"] = "/bin/sh";
    return e;
  }
  std::uint16_t start_engine_server(std::vector<std::string> extra_args = {}) {
    std::vector<std::string> args{"--data-dir", data.string(), "--local"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    server = testing::start_server(args, engine_env());
    const auto port = server->wait_for_port();
    EXPECT_TRUE(port) << server->out();
    return port.value_or(0);
  }

  // Seals `plain` as the server does, under the data directory's key.
  std::string seal(const std::string& plain) const {
    const auto script = dir.path() / "seal.py";
    std::ofstream(script) << "import base64,os,sys\n"
                             "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
                             "k=base64.b64decode(open(sys.argv[1]).read().strip())\n"
                             "n=os.urandom(12)\n"
                             "sys.stdout.write(base64.b64encode(n+AESGCM(k).encrypt(n,sys.argv[2].encode(),None)).decode())\n";
    return command_output("python3 '" + script.string() + "' '" + (data / "secret-storage.key").string() + "' '" +
                          plain + "'");
  }

  // Opens a value the server sealed, under the data directory's key.
  std::string unseal(const std::string& sealed) const {
    const auto script = dir.path() / "unseal.py";
    std::ofstream(script) << "import base64,sys\n"
                             "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
                             "k=base64.b64decode(open(sys.argv[1]).read().strip())\n"
                             "b=base64.b64decode(sys.argv[2])\n"
                             "sys.stdout.write(AESGCM(k).decrypt(b[:12],b[12:],None).decode())\n";
    return command_output("python3 '" + script.string() + "' '" + (data / "secret-storage.key").string() + "' '" +
                          sealed + "' 2>&1");
  }

  void add_provider(const std::string& id, const std::string& base_url, const std::string& key,
                    const std::string& platform = "openai") {
    const auto sealed = seal(key);
    ASSERT_FALSE(sealed.empty());
    exec("INSERT INTO providers (id, platform, name, base_url, api_key_encrypted, models, enabled, created_at, updated_at) "
         "VALUES ('" + id + "', '" + platform + "', '" + id + "', '" + base_url + "', '" + sealed +
         "', '[\"gpt-4o\"]', 1, 1, 1)");
  }

  // A conversation on the built-in engine with the given extra; its id.
  std::string create_conversation(std::uint16_t port, json extra = json::object(), const std::string& provider = "p1",
                                  const std::string& model = "gpt-4o") {
    if (!extra.contains("workspace")) {
      const auto ws = dir.path() / ("ws-" + std::to_string(workspaces_++));
      fs::create_directories(ws);
      extra["workspace"] = ws.string();
    }
    const json body{{"type", "kalvexng"}, {"name", "e2e"}, {"model", {{"provider_id", provider}, {"model", model}}},
                    {"extra", extra}};
    const auto r = request(port, "POST", "/api/conversations", body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return data_of(r).value("id", "");
  }
  fs::path workspace_of(std::uint16_t port, const std::string& c) {
    return data_of(request(port, "GET", "/api/conversations/" + c))["extra"].value("workspace", "");
  }

  // Sends a message; {msg_id, turn_id}.
  json send(std::uint16_t port, const std::string& c, const std::string& content) {
    const auto r = request(port, "POST", "/api/conversations/" + c + "/messages", json{{"content", content}}.dump());
    EXPECT_EQ(r.status, 202) << r.body;
    return data_of(r);
  }
  testing::Reply confirm(std::uint16_t port, const std::string& c, const std::string& call_id, const std::string& msg_id,
                         const json& data, bool always = false) {
    return request(port, "POST", "/api/conversations/" + c + "/confirmations/" + call_id + "/confirm",
                   json{{"msg_id", msg_id}, {"data", data}, {"always_allow", always}}.dump());
  }
  testing::Reply cancel(std::uint16_t port, const std::string& c, const std::string& turn_id) {
    return request(port, "POST", "/api/conversations/" + c + "/cancel", json{{"turn_id", turn_id}}.dump());
  }

  fs::path state_file(const std::string& c) const { return data / "kalvexng-sessions" / "sessions" / c / "state.json"; }
  json state_of(const std::string& c) const {
    std::ifstream in(state_file(c));
    std::stringstream ss;
    ss << in.rdbuf();
    return json::parse(ss.str(), nullptr, false);
  }

  // What a /ws client was shown of conversation `c`, gathered until it holds
  // `words` words ("w1 w2 ..."); what it had when the minute ran out otherwise.
  static std::string shown_until(Events& events, const std::string& c, std::size_t words) {
    std::string shown;
    while (static_cast<std::size_t>(std::count(shown.begin(), shown.end(), ' ')) < words) {
      auto e = events.stream(c, "content");
      if (!e) break;
      shown += (*e)["data"].value("content", "");
    }
    return shown;
  }

  // The assistant's text rows of a conversation, oldest first: their texts
  // joined, and each row's status.
  struct StoredAnswer {
    std::string text;
    std::vector<std::string> statuses;
  };
  StoredAnswer stored_answer(const std::string& c) {
    StoredAnswer out;
    const auto rows = sqlite(db, "SELECT content, status FROM messages WHERE conversation_id = '" + c +
                                     "' AND type = 'text' AND position = 'left' ORDER BY created_at, id;");
    if (text::is_blank(rows)) return out;
    for (const auto& row : json::parse(rows)) {
      const auto content = json::parse(row["content"].get<std::string>(), nullptr, false);
      out.text += content.is_object() ? content.value("content", "") : row["content"].get<std::string>();
      out.statuses.push_back(row["status"]);
    }
    return out;
  }

  // Everything the server logged to its files.
  std::string logs_text() const {
    std::string out;
    if (!fs::exists(data / "logs")) return out;
    for (const auto& e : fs::recursive_directory_iterator(data / "logs"))
      if (e.is_regular_file()) out += testing::read_file(e.path());
    return out;
  }

  fs::path home = dir.path() / "home";
  int workspaces_ = 0;
};

}  // namespace
}  // namespace kalvex::app
