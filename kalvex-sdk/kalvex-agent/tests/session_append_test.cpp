// Saves that append in place: the file they leave is the one a whole write
// makes, a file changed behind the store is written whole, and a writer
// killed at any point leaves every save it finished readable.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <utility>

#include "engine_support.hpp"

namespace engine_test {
namespace {

Timestamp stamp(std::int64_t ns) { return Timestamp(std::chrono::nanoseconds(ns)); }

// Whether `save` wrote the file in place: a second link to the old file sees
// what an in-place write wrote, not what a rename put at the path.
bool written_in_place(const fs::path& file, const std::function<void()>& save) {
  const fs::path watch = file.string() + ".watch";
  fs::create_hard_link(file, watch);
  save();
  const bool same = read_file(watch) == read_file(file);
  fs::remove(watch);
  return same;
}

// The messages of one turn of `kill_session`'s writer: an input, a call, its
// result (large, so that a write spans many pages) and the answer.
std::vector<Message> turn_messages(int turn, std::size_t result_bytes) {
  const std::string n = std::to_string(turn);
  std::string result;
  while (result.size() < result_bytes) result += "line " + n + " \"quoted\" \\ é {[,]}\n";
  return {
      user_text("question " + n),
      Message{Role::Assistant, {TextBlock{"looking " + n}, ToolUseBlock{"call-" + n, "Read", json{{"path", n}}, std::nullopt}},
              stamp(1'700'000'000'000'000'001 + turn)},
      Message{Role::User, {ToolResultBlock{"call-" + n, result, false}}, std::nullopt},
      Message{Role::Assistant, {TextBlock{"answer " + n}}, stamp(1'700'000'000'123'456'789 + turn)},
  };
}

Session empty_session(const std::string& id) {
  Session s;
  s.id = id;
  s.created_at = stamp(1'700'000'000'000'000'000);
  s.updated_at = s.created_at;
  s.provider = "anthropic";
  s.model = "m1";
  s.cwd = "/work";
  return s;
}

TEST(SessionAppend, EverySaveLeavesTheTextOfAWholeWrite) {
  TempDir dir;
  const SessionManager store(dir.path(), 20);
  auto created = store.create("anthropic", "m1", "/work", std::string("grow"));
  ASSERT_TRUE(created) << created.error().message;
  Session s = *created;
  const fs::path file = store.state_path("grow");
  std::size_t saved = 0;
  struct Step {
    std::vector<Message> add;
    TokenUsage usage;
    std::int64_t updated_ns;  // fraction digits vary with it
    bool expect_in_place;
  };
  std::vector<Step> steps = {
      {{user_text("hi")}, {1, 2, 0, 0}, 1'700'000'001'123'456'789, true},
      {{Message{Role::Assistant, {TextBlock{"é \"x\" \\ {}"}}, stamp(1)}}, {3, 4, 0, 0}, 1'700'000'002'111'111'111, true},
      // The head grows by a digit: written whole.
      {{user_text(std::string(5000, 'z'))}, {30, 4, 0, 0}, 1'700'000'003'222'222'222, false},
      {turn_messages(1, 9000), {31, 5, 6, 7}, 1'700'000'004'333'333'333, true},
      {turn_messages(2, 100), {32, 6, 7, 8}, 1'700'000'005'444'444'444, true},
      // Nothing new: only the head.
      {{}, {33, 7, 8, 9}, 1'700'000'006'555'555'555, true},
      // A shorter time text (trailing zeros dropped): written whole.
      {{user_text("later")}, {34, 8, 9, 9}, 1'700'000'007'500'000'000, false},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    for (auto& m : steps[i].add) s.messages.push_back(m);
    s.total_usage = steps[i].usage;
    s.updated_at = stamp(steps[i].updated_ns);
    const bool in_place = written_in_place(file, [&] { ASSERT_TRUE(store.save(s, saved)) << i; });
    saved = s.messages.size();
    EXPECT_EQ(read_file(file), session_json_text(s)) << "step " << i;
    EXPECT_EQ(in_place, steps[i].expect_in_place) << "step " << i;
    auto back = SessionManager(dir.path(), 20).load("grow");
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, s) << "step " << i;
  }
  // A caller that changed a saved message says so: the file is written whole.
  std::get<TextBlock>(s.messages[0].content[0]).text = "changed";
  EXPECT_FALSE(written_in_place(file, [&] { ASSERT_TRUE(store.save(s, 0)); }));
  EXPECT_EQ(read_file(file), session_json_text(s));
}

// A file that is no longer what this store wrote (another writer, a restore
// from a copy, a removed session) is never patched: it is written whole.
TEST(SessionAppend, AFileChangedBehindTheStoreIsWrittenWhole) {
  struct Case {
    const char* what;
    std::function<void(const SessionManager&, const fs::path&, const Session&)> change;
  };
  const std::vector<Case> cases = {
      {"rewritten by another store",
       [](const SessionManager&, const fs::path& base, const Session& s) {
         Session other = s;
         other.messages.push_back(user_text("from elsewhere"));
         ASSERT_TRUE(SessionManager(base, 20).save(other));
       }},
      {"cut short", [](const SessionManager& store, const fs::path&,
                       const Session& s) { fs::resize_file(store.state_path(s.id), 10); }},
      {"removed and created again",
       [](const SessionManager& store, const fs::path&, const Session& s) {
         ASSERT_TRUE(store.remove(s.id));
         ASSERT_TRUE(store.create("anthropic", "m1", "/work", s.id));
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const SessionManager store(dir.path(), 20);
    Session s = empty_session("x");
    for (auto& m : turn_messages(1, 100)) s.messages.push_back(m);
    ASSERT_TRUE(store.save(s)) << c.what;
    c.change(store, dir.path(), s);
    for (auto& m : turn_messages(2, 100)) s.messages.push_back(m);
    ASSERT_TRUE(store.save(s, 4)) << c.what;
    EXPECT_EQ(read_file(store.state_path("x")), session_json_text(s)) << c.what;
  }
}

// Every way an in-place save can be cut (the new messages written up to any
// byte over the old closing) reads back with every message saved before and
// none torn: a cut assistant call without its results goes.
TEST(SessionAppend, ACutInPlaceSaveReadsBackWithWhatWasSavedBefore) {
  TempDir dir;
  const SessionManager store(dir.path(), 20);
  Session s = empty_session("cut");
  for (auto& m : turn_messages(1, 300)) s.messages.push_back(m);
  ASSERT_TRUE(store.save(s));
  const fs::path file = store.state_path("cut");
  const std::string before = read_file(file);
  const Session saved = s;
  for (auto& m : turn_messages(2, 300)) s.messages.push_back(m);
  s.total_usage = TokenUsage{5, 6, 7, 8};
  const std::string after = session_json_text(s);
  // The heads keep their size, so the new messages start where the old closing did.
  ASSERT_EQ(before.find("\n  \"messages\""), after.find("\n  \"messages\""));
  const std::size_t messages_end = before.rfind("\n  ]");
  ASSERT_EQ(after.substr(0, messages_end).substr(after.find("\n  \"messages\"")),
            before.substr(0, messages_end).substr(before.find("\n  \"messages\"")));
  for (std::size_t written = 0; messages_end + written <= after.size(); ++written) {
    // The new bytes over the old ones from the end of the old messages on,
    // the head not yet rewritten (it is written last, in one write).
    std::string torn = before.substr(0, messages_end);
    const std::string fresh = after.substr(messages_end, written);
    torn += fresh;
    if (messages_end + written < before.size()) torn += before.substr(messages_end + written);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << torn;
    auto back = SessionManager::read_session_file_if_valid(file);
    ASSERT_TRUE(back && *back) << written;
    const auto& messages = (*back)->messages;
    ASSERT_GE(messages.size(), saved.messages.size()) << written;
    for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(messages[i], s.messages[i]) << written << " " << i;
    const bool ends_in_call = !messages.empty() && messages.back().role == Role::Assistant &&
                              std::holds_alternative<ToolUseBlock>(messages.back().content.back());
    EXPECT_FALSE(ends_in_call) << written;
  }
  // A load puts the file right for every reader.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << before.substr(0, messages_end + 3);
  auto loaded = store.load("cut");
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->messages, saved.messages);
  EXPECT_TRUE(kalvex::from_json_text<Session>(read_file(file)));
  // Text that is no session file stays unreadable.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << before.substr(0, 40);
  EXPECT_FALSE(store.load("cut"));
}

// The engine's turns append to the session file (the text stays that of a
// whole write), and a history it was told changed is written whole.
TEST(SessionAppendEngine, TurnsAppendAndAChangedHistoryIsWrittenWhole) {
  TempDir dir;
  Rig rig(test_config(dir.path()));
  ASSERT_TRUE(run_coroutine(rig.engine->init_session("anthropic", "/work", std::string("e1"))));
  const fs::path file = rig.engine->session_manager()->state_path("e1");
  const auto turn = [&](const std::string& input) {
    // No usage: the head keeps its size (a counter growing a digit writes the file whole).
    rig.provider->push(text_answer("answer to " + input, 0, 0));
    return written_in_place(file, [&] { ASSERT_TRUE(rig.run(input)); });
  };
  const auto stored_matches = [&] {
    auto loaded = rig.engine->session_manager()->load("e1");
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->messages, std::as_const(*rig.engine).messages());
    EXPECT_EQ(read_file(file), session_json_text(*loaded));
  };
  // The first save after the create may write it whole (the create's time
  // may be shorter); the next ones append.
  turn("question 0");
  stored_matches();
  for (int i = 1; i < 4; ++i) {
    EXPECT_TRUE(turn("question " + std::to_string(i))) << i;
    stored_matches();
  }
  std::get<TextBlock>(rig.engine->messages()[0].content[0]).text = "rewritten";
  EXPECT_FALSE(turn("after the change"));
  stored_matches();
  EXPECT_TRUE(turn("and on"));
  stored_matches();
  // Each request of those turns was the whole history.
  EXPECT_EQ(rig.provider->requests().back().messages.size(), 11u);
}

// The writer of the kill test: saves turn after turn as the engine does and
// reports each finished save on its standard output, as a host sends
// turn.completed after the save (on descriptor 3: gtest has standard output).
TEST(SessionAppendKill, Writer) {
  const char* base = std::getenv("KALVEX_SESSION_KILL_DIR");
  if (!base) GTEST_SKIP() << "run by SessionAppendKill.AKilledWriterKeepsEveryTurnItReported";
  const SessionManager store(base, 20);
  auto created = store.create("anthropic", "m1", "/work", std::string("killed"));
  ASSERT_TRUE(created);
  Session s = *created;
  std::size_t saved = 0;
  for (int turn = 1; turn <= 400; ++turn) {
    for (auto& m : turn_messages(turn, 64 * 1024 + 37 * static_cast<std::size_t>(turn))) s.messages.push_back(m);
    s.total_usage.input_tokens += 997;
    s.updated_at = stamp(1'700'000'000'123'456'789 + turn * 1'000'000'011);
    // "s" says a save starts: the killer aims into it.
    if (::write(3, "s\n", 2) != 2) return;
    ASSERT_TRUE(store.save(s, saved));
    saved = s.messages.size();
    const std::string line = std::to_string(turn) + "\n";
    if (::write(3, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return;
  }
}

TEST(SessionAppendKill, AKilledWriterKeepsEveryTurnItReported) {
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  int cut_files = 0;
  for (int round = 0; round < 16; ++round) {
    TempDir dir;
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const std::string dir_env = "KALVEX_SESSION_KILL_DIR=" + dir.path().string();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(out[1], 3);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      const char* argv[] = {"/proc/self/exe", "--gtest_filter=SessionAppendKill.Writer", nullptr};
      const char* envp[] = {dir_env.c_str(), nullptr};
      ::execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(envp));
      ::_exit(127);
    }
    ::close(out[1]);
    // Kill after some finished turns, a random moment after the next save began.
    const int after_turns = std::uniform_int_distribution<int>(1, 25)(rng);
    const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 2500)(rng));
    int reported = 0;
    int started = 0;
    std::string pending;
    char buf[256];
    const auto take = [&] {
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        if (pending[0] == 's') ++started;
        else ++reported;
      }
    };
    while (started <= after_turns) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      take();
    }
    const auto until = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < until) {
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Lines the writer sent before the kill count too.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
      pending.append(buf, static_cast<std::size_t>(n));
      take();
    }
    ::close(out[0]);
    ASSERT_GE(reported, 1) << "seed " << seed << " round " << round;
    const fs::path file = SessionManager(dir.path(), 20).state_path("killed");
    if (!kalvex::from_json_text<Session>(read_file(file))) ++cut_files;
    auto back = SessionManager(dir.path(), 20).load("killed");
    ASSERT_TRUE(back) << back.error().message << " seed " << seed << " round " << round;
    ASSERT_GE(back->messages.size(), 4u * static_cast<std::size_t>(reported)) << "seed " << seed << " round " << round;
    for (int turn = 1; turn <= reported + 1; ++turn) {
      const auto expected = turn_messages(turn, 64 * 1024 + 37 * static_cast<std::size_t>(turn));
      for (std::size_t i = 0; i < expected.size(); ++i) {
        const std::size_t at = 4 * static_cast<std::size_t>(turn - 1) + i;
        if (at >= back->messages.size()) break;
        ASSERT_EQ(back->messages[at], expected[i]) << "seed " << seed << " round " << round << " turn " << turn;
      }
    }
    EXPECT_TRUE(kalvex::from_json_text<Session>(read_file(file))) << "the load rewrites a cut file";
  }
  std::printf("kill rounds that left a cut file: %d of 16 (seed %u)\n", cut_files, seed);
}

}  // namespace
}  // namespace engine_test
