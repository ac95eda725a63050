// The session store on real directories, and the strict reader of its records.
#include <fstream>
#include <limits>
#include <thread>

#include "engine_support.hpp"

namespace engine_test {
namespace {

Timestamp at(const char* text) { return *kalvex_types::parse_timestamp(text); }

Session sample_session(std::string id, const char* created = "2026-01-02T03:04:05Z") {
  Session s;
  s.id = std::move(id);
  s.created_at = at(created);
  s.updated_at = at(created);
  s.provider = "anthropic";
  s.model = "m1";
  s.cwd = "/work";
  s.total_usage = TokenUsage{1, 2, 3, 4};
  s.messages = {user_text("hello")};
  return s;
}

TEST(SessionStore, IdEscapes) {
  struct Case {
    std::string id;
    std::string dir;
  };
  const std::vector<Case> cases = {
      {"abc-DEF_1.2", "abc-DEF_1.2"},
      {"a/b", "a%2Fb"},
      {"a b", "a%20b"},
      {"..", ".."},
      {"é", "%C3%A9"},
      {"%", "%25"},
  };
  SessionManager store("/base", 20);
  for (const auto& c : cases) {
    EXPECT_EQ(escape_session_id(c.id), c.dir) << c.id;
    EXPECT_EQ(store.state_path(c.id), fs::path("/base/sessions") / c.dir / "state.json");
  }
}

TEST(SessionStore, StateFileFormatAndRoundTrip) {
  TempDir dir;
  SessionManager store(dir.path(), 20);
  auto s = sample_session("s/1");
  s.messages.push_back(Message{Role::Assistant, {TextBlock{"hi"}}, at("2026-01-02T03:04:06.5Z")});
  s.messages.push_back(user_text("quotes \" and {[,:]} and \\ and \\\" and \n"));
  // Long enough to be written in several pieces, with escapes and UTF-8 across their edges.
  std::string long_text;
  for (int i = 0; long_text.size() < 300 * 1024; ++i) long_text += "tok" + std::to_string(i) + (i % 97 == 0 ? " \"\\é\n{" : " ");
  s.messages.push_back(Message{Role::Assistant, {TextBlock{long_text}}, at("2026-01-02T03:04:07Z")});
  ASSERT_TRUE(store.save(s));
  const std::string text = read_file(dir.path() / "sessions" / "s%2F1" / "state.json");
  EXPECT_EQ(text, session_json_text(s));
  EXPECT_TRUE(text.starts_with("{\n  \"id\": \"s/1\",\n  \"created_at\": \"2026-01-02T03:04:05Z\",\n  \"updated_at\""))
      << text;
  EXPECT_LT(text.find("\"cwd\""), text.find("\"total_usage\""));
  EXPECT_LT(text.find("\"total_usage\""), text.find("\"messages\""));
  EXPECT_NE(text.find("\"timestamp\": \"2026-01-02T03:04:06.500Z\""), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path() / "sessions" / "s%2F1" / "state.json.tmp"));
  auto back = store.load("s/1");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, s);
}

// What a writer killed before its rename left (an empty temp file beside a
// session, a temp file as the only trace of a first save) is never read as a
// session and is gone after the store's first load in a process.
TEST(SessionStore, TheFirstLoadRemovesADeadWritersTempFiles) {
  TempDir dir;
  const auto kept = sample_session("kept");
  ASSERT_TRUE(SessionManager(dir.path(), 20).save(kept));
  const auto sessions = dir.path() / "sessions";
  std::ofstream(sessions / "kept" / "state.json.tmp").flush();
  fs::create_directories(sessions / "half");
  std::ofstream(sessions / "half" / "state.json.tmp") << session_json_text(sample_session("half"));

  const SessionManager store(dir.path(), 20);
  const auto listed = store.list();
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, "kept");
  EXPECT_FALSE(store.session_exists("half").value_or(true));
  auto back = store.load("kept");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, kept);
  EXPECT_FALSE(fs::exists(sessions / "kept" / "state.json.tmp"));
  EXPECT_FALSE(fs::exists(sessions / "half" / "state.json.tmp"));
  EXPECT_FALSE(store.load("half"));
  // Saves go on as before.
  ASSERT_TRUE(store.save(kept));
  EXPECT_EQ(store.load("kept").value_or(Session{}), kept);
}

// The deepest call input a vendor's answer may hold (and its provider data)
// reads back from the session file, whose levels wrap it.
TEST(SessionStore, ACallAsDeepAsAVendorMaySendReadsBack) {
  TempDir dir;
  const SessionManager store(dir.path(), 20);
  const auto levels = kalvex_providers::kMaxVendorJsonDepth;
  const auto deep = kalvex::json::parse("{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}");
  auto s = sample_session("deep");
  s.messages.push_back(Message{Role::Assistant, {kalvex_types::ToolUseBlock{"c1", "Read", deep, deep}}, std::nullopt});
  ASSERT_TRUE(store.save(s));
  auto back = store.load("deep");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, s);
}

TEST(SessionStore, CreateLoadAndErrors) {
  TempDir dir;
  SessionManager store(dir.path(), 20);
  auto latest = store.load("latest");
  ASSERT_FALSE(latest);
  EXPECT_EQ(latest.error().message, "No sessions found");
  EXPECT_EQ(store.load("nope").error().message, "Session 'nope' not found");
  auto created = store.create("openai", "m2", "/w", std::nullopt);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->id.size(), 36u);
  EXPECT_EQ(created->id[14], '7');
  auto again = store.create("openai", "m2", "/w", created->id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Session ID '" + created->id + "' already exists");
  auto named = store.create("openai", "m2", "/w", std::string("mine"));
  ASSERT_TRUE(named);
  EXPECT_EQ(store.load("latest")->id, "mine");
  // An unreadable state file is left out of listings but fails a direct load.
  write_file(dir.path() / "sessions" / "broken" / "state.json", "{not json");
  auto listed = store.list();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
  EXPECT_FALSE(store.load("broken"));
}

TEST(SessionStore, LegacyLayoutIsMovedOnLoad) {
  TempDir dir;
  const auto legacy = sample_session("old-1", "2025-05-05T00:00:00Z");
  write_file(dir.path() / "whatever.json", kalvex::to_json_text(legacy));
  write_file(dir.path() / "notes.txt", "not a session");
  write_file(dir.path() / "index.json",
             R"({"sessions":[{"id":"old-1","created_at":"2025-05-05T00:00:00Z","updated_at":"2025-05-05T00:00:00Z",)"
             R"("model":"m1","summary":"from the index","message_count":7},)"
             R"({"id":"gone","created_at":"2025-01-01T00:00:00Z","updated_at":"2025-01-01T00:00:00Z",)"
             R"("model":"m1","summary":"x","message_count":1}]})");
  SessionManager store(dir.path(), 20);
  auto listed = store.list();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].summary, "from the index");
  EXPECT_TRUE(*store.session_exists("old-1"));
  auto loaded = store.load("old-1");
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(*loaded, legacy);
  EXPECT_TRUE(fs::is_regular_file(store.state_path("old-1")));
  EXPECT_TRUE(fs::exists(dir.path() / "whatever.json"));
  // Found in the current layout afterwards, even once the legacy file is gone.
  fs::remove(dir.path() / "whatever.json");
  EXPECT_EQ(store.load("old-1")->messages, legacy.messages);
  listed = store.list();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].summary, "hello");
}

TEST(SessionStore, RemoveTakesOneSessionAndALaterSaveDoesNotBringItBack) {
  TempDir dir;
  SessionManager store(dir.path(), 20);
  ASSERT_TRUE(store.save(sample_session("gone")));
  ASSERT_TRUE(store.save(sample_session("kept")));
  write_file(dir.path() / "old.json", kalvex::to_json_text(sample_session("gone")));
  write_file(dir.path() / "other.json", kalvex::to_json_text(sample_session("kept-legacy")));

  // A save holding the session's lock finishes before the removal goes on.
  const auto lock = SessionManager::session_lock(store.session_dir("gone"));
  auto held = std::make_unique<std::lock_guard<std::mutex>>(*lock);
  std::thread remover([&] { EXPECT_TRUE(store.remove("gone")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(fs::exists(store.state_path("gone")));
  held.reset();
  remover.join();

  EXPECT_FALSE(fs::exists(store.session_dir("gone")));
  EXPECT_FALSE(fs::exists(dir.path() / "old.json"));
  EXPECT_EQ(store.load("gone").error().message, "Session 'gone' not found");
  EXPECT_EQ(store.load("kept")->id, "kept");
  EXPECT_TRUE(fs::exists(dir.path() / "other.json"));
  // An engine still winding down saves once more: nothing is written, also
  // through another manager of the same directory.
  ASSERT_TRUE(SessionManager(dir.path(), 20).save(sample_session("gone")));
  EXPECT_FALSE(fs::exists(store.session_dir("gone")));
  // Removing what is not there succeeds; creating the id again is allowed.
  EXPECT_TRUE(store.remove("gone"));
  ASSERT_TRUE(store.create("p", "m", "/", std::string("gone")));
  ASSERT_TRUE(store.save(sample_session("gone")));
  EXPECT_EQ(store.load("gone")->messages, sample_session("gone").messages);
}

TEST(SessionStore, CleanUpKeepsTheNewest) {
  TempDir dir;
  SessionManager store(dir.path(), 2);
  ASSERT_TRUE(store.save(sample_session("c", "2026-03-01T00:00:00Z")));
  ASSERT_TRUE(store.save(sample_session("a", "2026-01-01T00:00:00Z")));
  ASSERT_TRUE(store.save(sample_session("b", "2026-02-01T00:00:00Z")));
  auto created = store.create("p", "m", "/", std::string("d"));
  ASSERT_TRUE(created);
  auto listed = store.list();
  ASSERT_TRUE(listed);
  std::vector<std::string> ids;
  for (const auto& m : *listed) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "d"}));
  EXPECT_FALSE(fs::exists(store.session_dir("a")));
  EXPECT_FALSE(fs::exists(store.session_dir("b")));
}

// A stored entry that cannot be read fails a creation only when the store
// has to look at every session to prune the oldest; below the limit the
// files are never read.
TEST(SessionStore, CreateBelowTheLimitReadsNoStoredSession) {
  TempDir dir;
  SessionManager unlimited(dir.path(), std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(unlimited.save(sample_session("a")));
  // A directory where the state file should be: reading it fails.
  fs::create_directories(unlimited.session_dir("broken") / "state.json");
  auto created = unlimited.create("p", "m", "/", std::string("b"));
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_TRUE(fs::exists(unlimited.session_dir("a") / "state.json"));

  // At the limit (a, broken, b, c: four directories over three) the listing runs and meets it.
  SessionManager limited(dir.path(), 3);
  EXPECT_FALSE(limited.create("p", "m", "/", std::string("c")));
}

TEST(SessionStore, SummaryOfTheFirstUserMessage) {
  struct Case {
    std::vector<Message> messages;
    std::string summary;
  };
  const std::string eighty(80, 'x');
  const std::string accented = std::string(76, 'a') + "\u00e9\u00e9\u00e9\u00e9\u00e9";  // 81 characters
  const std::vector<Case> cases = {
      {{}, ""},
      {{assistant_text("a")}, ""},
      {{Message{Role::User, {ToolResultBlock{"x", "r", false}}, {}}}, ""},
      {{assistant_text("a"), user_text(eighty)}, eighty},
      {{user_text(eighty + "y")}, std::string(77, 'x') + "..."},
      {{user_text(accented)}, std::string(76, 'a') + "\u00e9..."},
  };
  for (const auto& c : cases) {
    Session s = sample_session("x");
    s.messages = c.messages;
    EXPECT_EQ(meta_from_session(s).summary, c.summary);
    EXPECT_EQ(meta_from_session(s).message_count, c.messages.size());
  }
}

// Two writers and a reader on one session: the reader always sees a whole file.
TEST(SessionStore, ConcurrentSavesNeverTearTheFile) {
  TempDir dir;
  SessionManager store(dir.path(), 20);
  Session base = sample_session("busy");
  ASSERT_TRUE(store.save(base));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  auto writer = [&](int who) {
    Session s = base;
    for (int i = 0; i < 1000; ++i) {
      s.messages = {user_text("writer " + std::to_string(who) + " " + std::to_string(i) + std::string(i % 97, '.'))};
      if (!store.save(s)) ++bad;
    }
  };
  std::thread a(writer, 1);
  std::thread b(writer, 2);
  int reads = 0;
  std::thread reader([&] {
    while (!done.load()) {
      const std::string text = read_file(store.state_path("busy"));
      if (!kalvex::from_json_text<Session>(text)) ++bad;
      ++reads;
    }
  });
  a.join();
  b.join();
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads, 0);
}

TEST(SessionRecords, StrictReading) {
  const std::string usage = R"({"input_tokens":1,"output_tokens":2})";
  const auto session_with = [&](const std::string& created, const std::string& extra, bool with_cwd = true) {
    return R"({"id":"s","created_at":")" + created + R"(","updated_at":"2026-01-01T00:00:00Z","provider":"p",)" +
           R"("model":"m",)" + (with_cwd ? R"("cwd":"/",)" : "") + R"("total_usage":)" + usage +
           R"(,"messages":[])" + extra + "}";
  };
  auto ok = kalvex::from_json_text<Session>(session_with("2026-01-01T02:00:00+02:00", R"(,"newer":{"x":[1]})"));
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->created_at, at("2026-01-01T00:00:00Z"));
  EXPECT_EQ(ok->total_usage, (TokenUsage{1, 2, 0, 0}));

  struct Case {
    std::string what;
    std::string text;
    std::string names;
  };
  const std::string meta_head = R"({"id":"s","created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z",)"
                                R"("model":"m","summary":"x","message_count":)";
  const std::vector<Case> failing = {
      {"repeated key", session_with("2026-01-01T00:00:00Z", R"(,"id":"s")"), "id"},
      {"missing cwd", session_with("2026-01-01T00:00:00Z", "", false), "cwd"},
      {"no offset", session_with("2026-01-01T00:00:00", ""), "created_at"},
      {"negative count", R"({"sessions":[)" + meta_head + "-1}]}", "message_count"},
      {"fractional count", R"({"sessions":[)" + meta_head + "2.5}]}", "message_count"},
      {"count as text", R"({"sessions":[)" + meta_head + "\"3\"}]}", "message_count"},
      {"entry without summary",
       R"({"sessions":[{"id":"s","created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z","model":"m","message_count":1}]})",
       "summary"},
  };
  for (const auto& c : failing) {
    std::string error;
    if (c.text.starts_with(R"({"sessions")")) {
      auto r = kalvex::from_json_text<SessionIndex>(c.text);
      ASSERT_FALSE(r) << c.what;
      error = r.error().to_string();
    } else {
      auto r = kalvex::from_json_text<Session>(c.text);
      ASSERT_FALSE(r) << c.what;
      error = r.error().to_string();
    }
    EXPECT_NE(error.find(c.names), std::string::npos) << c.what << ": " << error;
  }
  auto usage_missing = kalvex::from_json_text<TokenUsage>(R"({"input_tokens":1})");
  ASSERT_FALSE(usage_missing);
  EXPECT_NE(usage_missing.error().to_string().find("output_tokens"), std::string::npos);
}

}  // namespace
}  // namespace engine_test
