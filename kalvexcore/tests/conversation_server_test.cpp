// Black-box tests of the conversation routes through the built server in
// local mode; rows are planted and inspected with the sqlite3 program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "http_request.hpp"
#include "http_test_support.hpp"
#include "kalvexcore-common/base64.hpp"
#include "kalvexcore-common/json.hpp"
#include "program_support.hpp"

namespace kalvex::app {
namespace {

using testing::start_server;
using testing::TempDir;
namespace fs = std::filesystem;

using testing::Reply;
using testing::request;

// Runs SQL against the server's database with the sqlite3 program; the
// output of the last statement comes back.
std::string sql(const fs::path& db, const std::string& statements) {
  const fs::path script = db.parent_path() / "script.sql";
  const fs::path out = db.parent_path() / "script.out";
  {
    std::ofstream f(script);
    f << ".timeout 10000\n" << statements << "\n";
  }
  const std::string cmd = "sqlite3 -cmd '.timeout 5000' '" + db.string() + "' < '" + script.string() + "' > '" + out.string() + "' 2>&1";
  const int rc = std::system(cmd.c_str());
  std::string text = testing::read_file(out);
  EXPECT_EQ(rc, 0) << text;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string insert_conversation(const std::string& id, const std::string& user, const std::string& extra,
                                const std::string& type = "acp", std::int64_t updated_at = 1000) {
  return "INSERT INTO conversations(id, user_id, name, type, extra, status, created_at, updated_at) VALUES('" + id +
         "', '" + user + "', 'name of " + id + "', '" + type + "', '" + extra + "', 'finished', 1000, " +
         std::to_string(updated_at) + ");";
}

std::string insert_message(const std::string& id, const std::string& conversation, const std::string& type,
                           const std::string& content, std::int64_t created_at = 5000) {
  return "INSERT INTO messages(id, conversation_id, type, content, position, status, created_at) VALUES('" + id +
         "', '" + conversation + "', '" + type + "', '" + content + "', 'left', 'finish', " +
         std::to_string(created_at) + ");";
}

constexpr const char* kUser = "system_default_user";

class ConversationServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = start_server({"--data-dir", (dir_.path() / "data").string(), "--local"});
    auto port = server_->wait_for_port();
    ASSERT_TRUE(port);
    port_ = *port;
    db_ = dir_.path() / "data" / "kalvex-backend.db";
    // The routes answer once the database is open and migrated.
    for (int i = 0; i < 300 && get("/api/conversations").status != 200; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sql(db_, std::string("INSERT OR IGNORE INTO users(id, username, password_hash, created_at, updated_at) "
                         "VALUES('") +
                 kUser + "', 'admin', 'x', 1, 1); INSERT INTO users(id, username, password_hash, created_at, "
                         "updated_at) VALUES('u2', 'other', 'x', 1, 1);");
  }

  Reply get(const std::string& path) { return request(port_, "GET", path); }

  TempDir dir_;
  std::unique_ptr<testing::ServerProcess> server_;
  std::uint16_t port_ = 0;
  fs::path db_;
};

TEST_F(ConversationServer, RejectionsRoutePrecedenceAndMethods) {
  sql(db_, insert_conversation("c1", kUser, "{}"));
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
    std::string content_type;
    int status;
    std::string error;  // the envelope's "error", empty: not checked
  };
  const std::vector<Case> cases = {
      {"GET", "/api/conversations?limit=+5", {}, "", 400, "Bad request."},  // "+" is a space in a query
      {"GET", "/api/conversations?limit=%2B", {}, "", 400, "Bad request."},
      {"GET", "/api/conversations?limit=1&limit=2", {}, "", 400, "Bad request."},
      {"PATCH", "/api/conversations/c1", std::string(R"({"name":"a","name":"b"})"), "application/json", 400,
       "Invalid JSON request body."},
      {"PATCH", "/api/conversations/c1", std::string(R"({"model":{"provider_id":"p","provider_id":"q","model":"m"}})"),
       "application/json", 400, "Invalid JSON request body."},
      {"PUT", "/api/conversations/c1/extra", std::string("{\"k\":"), "application/json", 400,
       "Invalid JSON request body."},
      {"PUT", "/api/conversations/c1/extra", std::string("{}"), "text/plain", 415, "Unsupported media type."},
      {"POST", "/api/conversations/c1/confirmations/call-1/confirm",
       std::string(R"({"msg_id":"m","msg_id":"n","data":"x"})"), "application/json", 400, "Invalid JSON request body."},
      {"GET", "/api/conversations?pinned=maybe", {}, "", 400, "Bad request."},
      {"GET", "/api/conversations/clone", {}, "", 405, "Method not allowed."},
      {"DELETE", "/api/conversations/active-count", {}, "", 405, "Method not allowed."},
      {"PUT", "/api/conversations/c1", {}, "", 405, "Method not allowed."},
      {"GET", "/api/conversations/nope", {}, "", 404, "Conversation nope not found"},
      {"GET", "/api/nothing-here", {}, "", 404, "Route not found."},
      {"GET", "/api/messages/search", {}, "", 400, "Bad request."},
      {"GET", "/api/messages/search?keyword=%20%20", {}, "", 400, "keyword must not be empty"},
      {"POST", "/api/conversations", std::string("{}"), "text/plain", 415, ""},
      {"PATCH", "/api/conversations/c1", std::string("{\"name\": "), "application/json", 400, ""},
      {"GET", "/api/conversations/c1/messages?before=v1.&after=x", {}, "", 400,
       "before, after, and anchor_message_id are mutually exclusive"},
      {"GET", "/api/conversations/c1/messages?before=v2.eyJ9", {}, "", 400, "invalid message cursor"},
      {"GET", "/api/conversations/c1/messages?limit=abc", {}, "", 400, "Bad request."},
      {"GET", "/api/conversations/c1/messages/missing", {}, "", 404, "Message missing not found"},
      {"GET", "/api/conversations/c1/approvals/check?action=%20", {}, "", 400, "action must not be empty"},
      {"POST", "/api/conversations/c1/confirmations/call-1/confirm", std::string("{\"msg_id\":\"m\",\"data\":\"x\"}"),
       "application/json", 404, "No active agent for this conversation"},
  };
  for (const auto& c : cases) {
    const auto r = request(port_, c.method, c.path, c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    const auto doc = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << c.path << ": " << r.body;
    EXPECT_EQ(doc.value("success", true), false) << c.path;
    if (!c.error.empty()) {
      EXPECT_EQ(doc.value("error", std::string()), c.error) << c.path;
    }
  }

  // One leading "+" is allowed before a number (sent as %2B).
  EXPECT_EQ(get("/api/conversations?limit=%2B5").status, 200);
  // Inside any-JSON values the last of a key given twice wins, and nothing
  // above changed the row.
  auto patched = request(port_, "PATCH", "/api/conversations/c1", std::string(R"({"extra":{"k":1,"k":{"x":1,"x":2}}})"));
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(patched.data()["data"]["extra"]["k"], json::parse(R"({"x":2})"));
  auto put = request(port_, "PUT", "/api/conversations/c1/extra", std::string(R"({"j":1,"j":[{"y":1,"y":3}]})"));
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.data(), json::parse(R"({"success":true,"data":null})"));
  EXPECT_EQ(sql(db_, "SELECT json_extract(extra, '$.j[0].y') || '|' || json_extract(extra, '$.k.x') || '|' || name "
                     "FROM conversations WHERE id = 'c1';"),
            "3|2|name of c1");

  // Fixed paths win over {id}; HEAD is the GET without a body.
  auto count = get("/api/conversations/active-count");
  ASSERT_EQ(count.status, 200) << count.body;
  EXPECT_EQ(count.data()["data"], json::parse(R"({"count":0})"));
  EXPECT_EQ(get("/api/conversations/confirmations/pending").data()["data"], json::array());
  const auto head = request(port_, "HEAD", "/api/conversations");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_NE(head.head.find("application/json"), std::string::npos);
}

TEST_F(ConversationServer, AnotherUsersConversationLooksMissingOnEveryRoute) {
  sql(db_, insert_conversation("c2", "u2", R"({"workspace":"/tmp/x"})") + insert_message("m1", "c2", "text", "{}"));
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/conversations/c2"},
      {"PATCH", "/api/conversations/c2"},
      {"DELETE", "/api/conversations/c2"},
      {"POST", "/api/conversations/c2/reset"},
      {"GET", "/api/conversations/c2/associated"},
      {"GET", "/api/conversations/c2/messages"},
      {"POST", "/api/conversations/c2/messages"},
      {"GET", "/api/conversations/c2/messages/m1"},
      {"GET", "/api/conversations/c2/artifacts"},
      {"PATCH", "/api/conversations/c2/artifacts/a1"},
      {"POST", "/api/conversations/c2/cancel"},
      {"POST", "/api/conversations/c2/runtime/ensure"},
      {"POST", "/api/conversations/c2/active-lease"},
      {"GET", "/api/conversations/c2/confirmations"},
      {"POST", "/api/conversations/c2/confirmations/k/confirm"},
      {"GET", "/api/conversations/c2/approvals/check?action=edit"},
      {"PUT", "/api/conversations/c2/config-options/model"},
      {"PUT", "/api/conversations/c2/extra"},
  };
  const std::map<std::string, std::string> bodies = {
      {"/api/conversations/c2", R"({"name":"taken"})"},
      {"/api/conversations/c2/messages", R"({"content":"hi"})"},
      {"/api/conversations/c2/cancel", R"({"turn_id":"t"})"},
      {"/api/conversations/c2/confirmations/k/confirm", R"({"msg_id":"m","data":"x"})"},
      {"/api/conversations/c2/config-options/model", R"({"value":"v"})"},
      {"/api/conversations/c2/extra", R"({"a":1})"},
      {"/api/conversations/c2/artifacts/a1", R"({"status":"saved"})"},
  };
  for (const auto& [method, path] : routes) {
    std::optional<std::string> body;
    if (method != "GET" && method != "DELETE") {
      auto it = bodies.find(path);
      body = it == bodies.end() ? std::string("{}") : it->second;
    }
    const auto r = request(port_, method, path, body);
    EXPECT_EQ(r.status, 404) << method << " " << path << ": " << r.body;
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", std::string()), "Conversation c2 not found")
        << method << " " << path;
  }
  EXPECT_EQ(sql(db_, "SELECT name || '|' || extra || '|' || updated_at FROM conversations WHERE id = 'c2';"),
            R"(name of c2|{"workspace":"/tmp/x"}|1000)");
  EXPECT_EQ(sql(db_, "SELECT count(*) FROM messages WHERE conversation_id = 'c2';"), "1");
  EXPECT_EQ(get("/api/conversations").data()["data"]["total"], 0);
}

std::string cursor_of(const std::string& id, std::int64_t created_at) {
  return "v1." + kalvex::base64::encode_url("{\"created_at\":" + std::to_string(created_at) + ",\"id\":\"" + id + "\"}");
}

std::vector<std::string> ids_of(const json& page) {
  std::vector<std::string> out;
  for (const auto& item : page["items"]) out.push_back(item["id"].get<std::string>());
  return out;
}

TEST_F(ConversationServer, MessagePagesNeitherRepeatNorSkipOverEqualTimes) {
  std::string statements = insert_conversation("c1", kUser, "{}");
  for (int i = 0; i < 120; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "m%03d", i);
    statements += insert_message(id, "c1", "text", R"({"content":"hello"})");
  }
  // Records that are no messages for this API share the same time.
  statements += insert_message("m050x", "c1", "cron_trigger", "{}") + insert_message("m999", "c1", "skill_suggest", "{}");
  sql(db_, statements);

  auto latest = get("/api/conversations/c1/messages");
  ASSERT_EQ(latest.status, 200) << latest.body;
  auto page = latest.data()["data"];
  ASSERT_EQ(page["items"].size(), 50u);
  EXPECT_EQ(page["items"][0]["id"], "m070");
  EXPECT_EQ(page["oldest_cursor"], cursor_of("m070", 5000));
  EXPECT_EQ(page["newest_cursor"], cursor_of("m119", 5000));
  EXPECT_TRUE(page["has_more_before"].get<bool>());
  EXPECT_FALSE(page["has_more_after"].get<bool>());

  // Walk back with "before", then forward with "after", 17 at a time.
  std::vector<std::string> backwards = ids_of(page);
  std::string cursor = page["oldest_cursor"];
  while (true) {
    auto p = get("/api/conversations/c1/messages?limit=17&before=" + cursor).data()["data"];
    auto ids = ids_of(p);
    backwards.insert(backwards.begin(), ids.begin(), ids.end());
    if (!p["has_more_before"].get<bool>()) break;
    cursor = p["oldest_cursor"];
  }
  ASSERT_EQ(backwards.size(), 120u);
  for (int i = 0; i < 120; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "m%03d", i);
    EXPECT_EQ(backwards[i], id);
  }
  std::vector<std::string> forwards;
  auto first = get("/api/conversations/c1/messages?limit=17&anchor_message_id=m000").data()["data"];
  forwards = ids_of(first);
  cursor = first["newest_cursor"];
  while (true) {
    auto p = get("/api/conversations/c1/messages?limit=17&after=" + cursor).data()["data"];
    auto ids = ids_of(p);
    forwards.insert(forwards.end(), ids.begin(), ids.end());
    if (!p["has_more_after"].get<bool>()) {
      EXPECT_TRUE(p["newest_cursor"].is_string());
      break;
    }
    cursor = p["newest_cursor"];
  }
  EXPECT_EQ(forwards, backwards);
  // After the newest: an empty page with null cursors.
  auto past = get("/api/conversations/c1/messages?after=" + cursor_of("m119", 5000)).data()["data"];
  EXPECT_EQ(past, json::parse(R"({"items":[],"oldest_cursor":null,"newest_cursor":null,
                                  "has_more_before":false,"has_more_after":false})"));
  // An anchor window: 4 older, the anchor, 5 newer.
  auto window = get("/api/conversations/c1/messages?limit=10&anchor_message_id=m060").data()["data"];
  EXPECT_EQ(ids_of(window).front(), "m056");
  EXPECT_EQ(ids_of(window).back(), "m065");
  // Hidden record types are neither listed nor found nor anchors.
  EXPECT_EQ(get("/api/conversations/c1/messages/m050x").status, 404);
  EXPECT_EQ(get("/api/conversations/c1/messages?anchor_message_id=m999").status, 404);
  EXPECT_EQ(get("/api/conversations/c1/messages/m042").data()["data"]["content"], json::parse(R"({"content":"hello"})"));
}

TEST_F(ConversationServer, CompactModeCutsOnlyToolMessagesOverSixtyFourKiB) {
  // Contents of exactly 65,536 and 65,537 bytes, each with one long text.
  auto content_of = [](std::size_t total) {
    const std::string shell = R"({"output":"","pad":""})";
    std::string out = R"({"output":")" + std::string(5000, 'a') + R"(","pad":")";
    out += std::string(total - out.size() - 2, 'b') + "\"}";
    (void)shell;
    return out;
  };
  sql(db_, insert_conversation("c1", kUser, "{}") + insert_message("at", "c1", "tool_call", content_of(65536), 1) +
               insert_message("over", "c1", "tool_call", content_of(65537), 2) +
               insert_message("text", "c1", "text", content_of(65537), 3));
  auto page = get("/api/conversations/c1/messages?content_mode=compact").data()["data"];
  ASSERT_EQ(page["items"].size(), 3u);
  EXPECT_FALSE(page["items"][0]["content"].contains("_compact"));
  const auto& cut = page["items"][1]["content"];
  EXPECT_EQ(cut["_compact"], json::parse(R"({"original_size":65537,"preview_chars":4096,"truncated":true})"));
  EXPECT_EQ(cut["output"].get<std::string>(), std::string(4096, 'a') + "\n...[truncated]");
  EXPECT_FALSE(page["items"][2]["content"].contains("_compact"));
  // Upper case is not the compact mode; the detail is always whole.
  auto full = get("/api/conversations/c1/messages?content_mode=Compact").data()["data"];
  EXPECT_FALSE(full["items"][1]["content"].contains("_compact"));
  EXPECT_EQ(get("/api/conversations/c1/messages/over").data()["data"]["content"]["output"].get<std::string>().size(),
            5000u);
}

TEST_F(ConversationServer, LegacyRowsAndTheBackfill) {
  // The schema's index on the extra refuses text that is no JSON at all; a
  // number beyond the double range gets through and is unreadable here.
  sql(db_, insert_conversation("bad", kUser, R"({"a":1e999})", "acp", 3000) +
               insert_conversation("badtype", kUser, "{}", "bot", 2500) +
               insert_conversation("old", kUser, R"({"cronJobId":"j1","skills":[]})", "acp", 2000));
  auto list = get("/api/conversations").data()["data"];
  ASSERT_EQ(list["items"].size(), 1u);  // the unreadable rows are left out ...
  EXPECT_EQ(list["total"], 3);          // ... and still counted
  EXPECT_EQ(list["items"][0]["id"], "old");
  EXPECT_EQ(list["items"][0]["extra"]["cron_job_id"], "j1");
  EXPECT_FALSE(list["items"][0].contains("runtime"));
  auto bad = get("/api/conversations/bad");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.data()["error"], "Internal server error.");
  EXPECT_EQ(get("/api/conversations/badtype").status, 500);

  // The backfill was stored once, without counting as activity.
  EXPECT_EQ(sql(db_, "SELECT extra || '|' || updated_at FROM conversations WHERE id = 'old';"),
            R"({"cronJobId":"j1","cron_job_id":"j1","skills":[]}|2000)");
  // A write that lands between the read and the backfill is not undone.
  sql(db_, R"(UPDATE conversations SET extra = '{"cronJobId":"j2","skills":[]}' WHERE id = 'old';)");
  ASSERT_EQ(request(port_, "PUT", "/api/conversations/old/extra", std::string(R"({"note":"kept"})")).status, 200);
  auto detail = get("/api/conversations/old").data()["data"];
  EXPECT_EQ(detail["extra"]["note"], "kept");
  EXPECT_EQ(detail["extra"]["cron_job_id"], "j2");
  EXPECT_TRUE(detail.contains("runtime"));
  EXPECT_NE(sql(db_, "SELECT extra FROM conversations WHERE id = 'old';").find("\"note\":\"kept\""), std::string::npos);
}

TEST_F(ConversationServer, UpdateResetAndDelete) {
  sql(db_, insert_conversation("c1", kUser, R"({"skills":[]})") + insert_message("m1", "c1", "text", "{}") +
               insert_conversation("c3", kUser, R"({"skills":[],"workspace":"/nowhere/ws"})") +
               insert_conversation("c4", kUser, R"({"skills":[],"workspace":"/nowhere/ws"})"));
  struct Refused {
    std::string body;
    std::string error;
  };
  for (const auto& c : std::vector<Refused>{
           {R"({"extra":{"skills":["x"]}})", "extra.skills and MCP snapshots are immutable post-creation"},
           {R"({"extra":{"mcp_statuses":null}})", "extra.skills and MCP snapshots are immutable post-creation"},
           {R"({"extra":{"current_mode_id":"plan"}})",
            "ACP runtime current mode/model must be changed via /config-options, not conversation.extra"},
           {R"({"model":{"provider_id":"p","model":"m"}})",
            "top-level `model` is only accepted for kalvexng conversations; pass model via `extra` for acp"},
       }) {
    auto r = request(port_, "PATCH", "/api/conversations/c1", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.data()["error"], c.error);
  }
  auto updated = request(port_, "PATCH", "/api/conversations/c1", std::string(R"({"name":"renamed","pinned":true,"extra":{"k":1}})"));
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.data()["data"]["name"], "renamed");
  EXPECT_TRUE(updated.data()["data"]["pinned"].get<bool>());
  EXPECT_TRUE(updated.data()["data"]["pinned_at"].is_number());
  EXPECT_EQ(updated.data()["data"]["extra"]["k"], 1);
  EXPECT_FALSE(updated.data()["data"].contains("runtime"));

  auto associated = get("/api/conversations/c3/associated").data()["data"];
  ASSERT_EQ(associated.size(), 1u);
  EXPECT_EQ(associated[0]["id"], "c4");

  auto reset = request(port_, "POST", "/api/conversations/c1/reset");
  EXPECT_EQ(reset.status, 200);
  EXPECT_EQ(reset.data(), json::parse(R"({"success":true})"));
  EXPECT_EQ(sql(db_, "SELECT count(*) || '|' || (SELECT status FROM conversations WHERE id = 'c1') FROM messages "
                     "WHERE conversation_id = 'c1';"),
            "0|pending");

  auto removed = request(port_, "DELETE", "/api/conversations/c1");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(get("/api/conversations/c1").status, 404);
  EXPECT_EQ(sql(db_, "SELECT count(*) FROM conversations WHERE id = 'c1';"), "0");
  EXPECT_EQ(request(port_, "DELETE", "/api/conversations/c1").status, 404);
}

TEST_F(ConversationServer, SearchFindsOnlyTheCallersMessagesNewestFirst) {
  sql(db_, insert_conversation("c1", kUser, "{}") + insert_conversation("c2", "u2", "{}") +
               insert_message("a", "c1", "text", R"({"content":" Hello  world "})", 10) +
               insert_message("b", "c1", "text", R"({"content":"abc"})", 20) +
               insert_message("z", "c2", "text", R"({"content":"hello abc"})", 30));
  auto page = get("/api/messages/search?keyword=hello").data()["data"];
  ASSERT_EQ(page["items"].size(), 1u);
  EXPECT_EQ(page["total"], 1);
  EXPECT_EQ(page["items"][0]["preview_text"], "Hello world");
  EXPECT_EQ(page["items"][0]["conversation"]["id"], "c1");
  // "_" matches one character: the keyword is a LIKE pattern, bound as a value.
  auto wild = get("/api/messages/search?keyword=a_c").data()["data"];
  EXPECT_EQ(ids_of(json{{"items", json::array({json{{"id", wild["items"][0]["message_id"]}}})}}),
            std::vector<std::string>{"b"});
  EXPECT_EQ(get("/api/messages/search?keyword=%27%29%3B%20DROP%20TABLE%20messages%3B--").data()["data"]["total"], 0);
  EXPECT_EQ(sql(db_, "SELECT count(*) FROM messages;"), "3");
}

TEST_F(ConversationServer, WorkspaceBrowsing) {
  const fs::path ws = dir_.path() / "ws";
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(ws / "a" / "b" / "c" / "d" / "e" / "f" / "g" / "h" / "i" / "j" / "k");
  fs::create_directories(outside / "inner");
  std::ofstream(ws / "B.txt") << "x";
  std::ofstream(ws / ".hidden") << "x";
  fs::create_directory_symlink(outside, ws / "out");
  sql(db_, insert_conversation("c1", kUser, "{\"workspace\":\"" + ws.string() + "\"}") +
               insert_conversation("c2", kUser, "{}"));
  struct Case {
    std::string query;
    int status;
    std::string expected;  // the data, or the error text
  };
  const std::vector<Case> cases = {
      {"path=/", 200,
       R"([{"name":"a","type":"directory"},{"name":"out","type":"directory"},{"name":".hidden","type":"file"},)"
       R"({"name":"B.txt","type":"file"}])"},
      {"path=/&search=b", 200, R"([{"name":"B.txt","type":"file"}])"},
      {"path=out", 200, R"([{"name":"inner","type":"directory"}])"},
      {"path=a/../..", 400, "Path traversal outside workspace is not allowed"},
      {"path=%20", 400, "path must not be empty"},
      {"path=nope", 404, "Directory not found"},
      {"path=B.txt", 500, "Internal server error."},
      {"path=a/b/c/d/e/f/g/h/i/j", 200, R"([{"name":"k","type":"directory"}])"},
      {"path=a/b/c/d/e/f/g/h/i/j/k", 400, "Directory depth exceeds maximum of 10"},
      {"search=x", 400, "Bad request."},
  };
  for (const auto& c : cases) {
    const auto r = get("/api/conversations/c1/workspace?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query << ": " << r.body;
    const auto doc = json::parse(r.body, nullptr, false);
    if (c.status == 200) {
      EXPECT_EQ(doc["data"], json::parse(c.expected)) << c.query;
    } else {
      EXPECT_EQ(doc.value("error", std::string()), c.expected) << c.query;
    }
  }
  EXPECT_EQ(get("/api/conversations/c2/workspace?path=/").data()["error"], "Conversation has no workspace assigned");
}

TEST_F(ConversationServer, ArtifactsMergeLegacyTriggersAndTakeAnyStatus) {
  auto artifact = [](const std::string& id, std::int64_t at) {
    return "INSERT INTO conversation_artifacts(id, conversation_id, kind, status, payload, created_at, updated_at) "
           "VALUES('" + id + "', 'c1', 'skill_suggest', 'active', '{}', " + std::to_string(at) + ", " +
           std::to_string(at) + ");";
  };
  sql(db_, insert_conversation("c1", kUser, "{}") + artifact("late", 200) + artifact("early", 100) +
               insert_message("m1", "c1", "cron_trigger", R"({"cronJobId":"j1","text":"run"})", 150) +
               insert_message("m2", "c1", "cron_trigger", "[", 160));
  auto list = get("/api/conversations/c1/artifacts").data()["data"];
  ASSERT_EQ(list.size(), 3u) << list.dump();
  EXPECT_EQ(list[0]["id"], "early");
  EXPECT_EQ(list[1]["id"], "legacy-cron-trigger:m1");
  EXPECT_EQ(list[1]["cron_job_id"], "j1");
  EXPECT_EQ(list[1]["payload"], json::parse(R"({"cronJobId":"j1","text":"run"})"));
  EXPECT_EQ(list[2]["id"], "late");
  EXPECT_TRUE(list[0]["cron_job_id"].is_null());

  auto saved = request(port_, "PATCH", "/api/conversations/c1/artifacts/late", std::string(R"({"status":"saved"})"));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.data()["data"]["status"], "saved");
  EXPECT_GT(saved.data()["data"]["updated_at"].get<std::int64_t>(), 200);
  EXPECT_EQ(sql(db_, "SELECT status FROM conversation_artifacts WHERE id = 'late';"), "saved");
  auto legacy =
      request(port_, "PATCH", "/api/conversations/c1/artifacts/legacy-cron-trigger:m1", std::string(R"({"status":"saved"})"));
  EXPECT_EQ(legacy.status, 404);
  EXPECT_EQ(legacy.data()["error"], "Artifact legacy-cron-trigger:m1 not found");
  auto bad = request(port_, "PATCH", "/api/conversations/c1/artifacts/late", std::string(R"({"status":"gone"})"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.data()["error"], "Invalid JSON request body.");
}

}  // namespace
}  // namespace kalvex::app
