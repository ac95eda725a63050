// The shell package: the desktop opener against recorder programs placed first
// on PATH (nothing is really opened), the speech settings and their
// precedence over a real preference table, the upload form, and one-shot
// recognition against a scripted vendor fake that records every request.
#include "kalvexcore-shell/shell.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <functional>
#include <thread>

#include "kalvex-testing/fixtures.hpp"
#include "kalvex-testing/run_coroutine.hpp"
#include "kalvexcore-db/repos/sqlite_client_preferences.hpp"
#include "kalvexcore-runtime/spawn.hpp"
#include "kalvexcore-shell/stt.hpp"
#include "store_fixture.hpp"

namespace kalvexcore_shell {
namespace {

using kalvex::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kalvex::api::ToolType;

template <class T>
T run(boost::asio::awaitable<T> aw) {
  return kalvex::testkit::run_coroutine(std::move(aw));
}

// Recorder programs first on PATH: each appends its name and arguments, one
// per line, to a log, and exits with the status its name is given in
// RECORDER_EXIT_<name> (0 by default).
class Desktop : public ::testing::Test {
 protected:
  Desktop() {
    fs::create_directories(bin_);
    path_.emplace("PATH", bin_.string() + ":/usr/bin:/bin");
    shell_env_.emplace("SHELL", std::nullopt);
    home_.emplace("HOME", dir_.path().string());
    log_env_.emplace("RECORDER_LOG", log_.string());
  }
  void recorder(const std::string& name, int status = 0, const std::string& err = "") {
    const fs::path p = bin_ / name;
    std::ofstream(p) << "#!/bin/sh\n{ printf '%s' \"" << name << "\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; "
                     << "echo; } >> \"$RECORDER_LOG\"\n"
                     << (err.empty() ? "" : "echo '" + err + "' >&2\n") << "exit " << status << "\n";
    ::chmod(p.c_str(), 0755);
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  kalvex::testkit::TempDir dir_;
  fs::path bin_ = dir_.path() / "bin";
  fs::path log_ = dir_.path() / "calls.log";
  std::optional<kalvex::testkit::ScopedEnv> path_, shell_env_, home_, log_env_;
  ShellService shell_{std::make_shared<DefaultSystemOpener>()};
};

// Children of this process that have exited and were never waited for.
std::vector<int> zombie_children() {
  std::vector<int> out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (int pid; in >> pid;) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      const auto close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') out.push_back(pid);
    }
  }
  return out;
}

TEST_F(Desktop, FilesAndFoldersOpenByTheirCanonicalPaths) {
  recorder("xdg-open");
  const fs::path file = dir_.path() / "notes.txt";
  std::ofstream(file) << "x";
  fs::create_symlink(file, dir_.path() / "link.txt");
  const std::string canonical = fs::canonical(file).string();

  EXPECT_TRUE(run(shell_.open_file((dir_.path() / "link.txt").string())));
  EXPECT_TRUE(run(shell_.show_item_in_folder(file.string())));
  EXPECT_TRUE(run(shell_.open_folder_with(dir_.path().string(), ToolType::Explorer)));
  const std::string folder = fs::canonical(dir_.path()).string();
  EXPECT_EQ(calls(), (std::vector<std::string>{"xdg-open [" + canonical + "]", "xdg-open [" + folder + "]",
                                               "xdg-open [" + folder + "]"}));

  auto dir_as_file = run(shell_.open_file(dir_.path().string()));
  ASSERT_FALSE(dir_as_file);
  EXPECT_EQ(dir_as_file.error().message(), "file not found: " + dir_.path().string());
  EXPECT_EQ(dir_as_file.error().to_api_error().status(), 400);
  auto missing = run(shell_.show_item_in_folder("/no/such/thing"));
  EXPECT_EQ(missing.error().message(), "file not found: /no/such/thing");
  auto not_dir = run(shell_.open_folder_with(file.string(), ToolType::Vscode));
  EXPECT_EQ(not_dir.error().message(), "directory not found: " + file.string());
  EXPECT_EQ(calls().size(), 3u);
}

TEST_F(Desktop, LinksMustBeAbsoluteWithAnAllowedScheme) {
  recorder("xdg-open");
  for (std::string url : {"HTTPS://example.com/a?b=1", "http://localhost:8080/", "mailto:someone@example.com"}) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(run(shell_.open_external(url)));
    EXPECT_EQ(calls().back(), "xdg-open [" + url + "]");
  }
  struct Case {
    std::string url;
    std::string message;
  };
  const Case refused[] = {
      {"file:///etc/passwd", "invalid URL: scheme 'file' is not allowed"},
      {"example.com", "invalid URL: example.com"},
      {"javascript:alert(1)", "invalid URL: scheme 'javascript' is not allowed"},
      {"-h", "invalid URL: -h"},
      {"https://", "invalid URL: https://"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.url);
    auto r = run(shell_.open_external(c.url));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(calls().size(), 3u);
}

TEST_F(Desktop, ToolsAndTerminalsAreFoundOnPath) {
  const std::string folder = fs::canonical(dir_.path()).string();
  EXPECT_TRUE(shell_.is_tool_installed(ToolType::Terminal));
  EXPECT_TRUE(shell_.is_tool_installed(ToolType::Explorer));
  EXPECT_FALSE(shell_.is_tool_installed(ToolType::Vscode));
  EXPECT_EQ(run(shell_.open_folder_with(folder, ToolType::Vscode)).error().message(), "tool not installed: vscode");

  // A terminal is answered once started, so its line may come a moment later.
  const auto calls_when = [&](std::size_t n) {
    for (int i = 0; i < 500 && calls().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return calls();
  };
  recorder("konsole");
  EXPECT_TRUE(run(shell_.open_folder_with(folder, ToolType::Terminal)));
  calls_when(1);
  recorder("gnome-terminal");
  EXPECT_TRUE(run(shell_.open_folder_with(folder, ToolType::Terminal)));
  calls_when(2);
  recorder("code");
  EXPECT_TRUE(shell_.is_tool_installed(ToolType::Vscode));
  EXPECT_TRUE(run(shell_.open_folder_with(folder, ToolType::Vscode)));
  EXPECT_EQ(calls_when(3), (std::vector<std::string>{"konsole [--workdir] [" + folder + "]",
                                                     "gnome-terminal [--working-directory] [" + folder + "]",
                                                     "code [" + folder + "]"}));
}

// Most Linux terminals stay in the foreground while their window is open: the
// request is answered once the terminal has started, the terminal is not
// killed when the request or the server ends, and a watcher reaps it and logs
// a failed run.
TEST_F(Desktop, ATerminalIsAnsweredOnceStartedAndReapedWhenItEnds) {
  boost::asio::io_context ioc;
  kalvex::testkit::ContextThreads threads{ioc, 1};
  const auto open_terminal = [&] {
    return kalvex::testkit::run_coroutine_on(ioc.get_executor(),
                                             shell_.open_folder_with(dir_.path().string(), ToolType::Terminal));
  };
  const fs::path pid_file = dir_.path() / "konsole.pid";
  {
    const fs::path p = bin_ / "konsole";
    std::ofstream(p) << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nexec sleep 600\n";
    ::chmod(p.c_str(), 0755);
  }
  EXPECT_TRUE(open_terminal());
  int pid = 0;
  for (int i = 0; i < 500 && !(std::ifstream(pid_file) >> pid); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);
  // A zombie still takes signals: the pid is gone only once it was reaped.
  for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(zombie_children(), std::vector<int>{});

  kalvex::testkit::LogCapture logs;
  recorder("konsole", 1, "cannot open display");
  EXPECT_TRUE(open_terminal());
  const auto warned = [&] {
    for (const auto& e : logs.events())
      if (e.message == "command exited with non-zero status" && e.fields["program"] == "konsole") return true;
    return false;
  };
  for (int i = 0; i < 500 && !warned(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(warned());
  for (int i = 0; i < 500 && !zombie_children().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(zombie_children(), std::vector<int>{});
}

TEST_F(Desktop, ANonZeroExitIsLoggedNotFailedAndNoChildIsLeft) {
  kalvex::testkit::LogCapture logs;
  recorder("code", 3, "cannot open display");
  EXPECT_TRUE(run(shell_.open_folder_with(dir_.path().string(), ToolType::Vscode)));
  bool warned = false;
  for (const auto& e : logs.events())
    if (e.message == "command exited with non-zero status") {
      warned = true;
      EXPECT_EQ(e.fields["program"], "code");
      EXPECT_NE(e.fields["stderr"].get<std::string>().find("cannot open display"), std::string::npos);
    }
  EXPECT_TRUE(warned);
  // The launcher itself failing is an error of the request, whose fixed
  // public text says nothing: the log names the opener, its status and what it
  // wrote.
  recorder("xdg-open", 4, "no method available for opening");
  auto r = run(shell_.open_external("https://example.com"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ShellError::Kind::CommandFailed);
  EXPECT_EQ(r.error().text(), "open: xdg-open failed: exit status: 4");
  EXPECT_EQ(r.error().to_api_error().status(), 500);
  EXPECT_EQ(r.error().to_api_error().public_message(), "Internal server error.");
  const auto failed = logs.with_message("the desktop opener failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, kalvex::log::Level::warn);
  EXPECT_EQ(failed[0].fields["program"], "xdg-open");
  EXPECT_EQ(failed[0].fields["status"], "exit status: 4");
  EXPECT_NE(failed[0].fields["stderr"].get<std::string>().find("no method available"), std::string::npos);
  for (int i = 0; i < 100 && kalvexcore_runtime::spawn::pending_background_reaps() > 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(kalvexcore_runtime::spawn::pending_background_reaps(), 0u);
  EXPECT_EQ(zombie_children(), std::vector<int>{});
}

// No usable desktop opener on PATH (none at all, a directory by its name, a
// file without the execute bit): every route that hands a target to it
// answers 400 naming the program, and the server's log says why.
TEST_F(Desktop, NoUsableOpenerIsNamedInTheAnswerAndTheLog) {
  const std::string folder = fs::canonical(dir_.path()).string();
  const std::string file = (fs::path(folder) / "note.txt").string();
  std::ofstream(file) << "n";
  const std::vector<std::pair<std::string, std::function<boost::asio::awaitable<std::expected<void, ShellError>>()>>> routes{
      {"open-external", [&] { return shell_.open_external("https://example.com/"); }},
      {"open-file", [&] { return shell_.open_file(file); }},
      {"show-item-in-folder", [&] { return shell_.show_item_in_folder(file); }},
      {"open-folder-with explorer", [&] { return shell_.open_folder_with(folder, ToolType::Explorer); }},
  };
  struct Opener {
    std::string what;
    std::function<void(const fs::path&)> place;  // puts it in the one PATH folder
    std::string error;
  };
  const std::vector<Opener> openers{
      {"missing", [](const fs::path&) {}, "No such file or directory"},
      {"a directory", [](const fs::path& p) { fs::create_directories(p); }, "Permission denied"},
      {"not executable",
       [](const fs::path& p) {
         std::ofstream(p) << "#!/bin/sh\necho opened >> \"$RECORDER_LOG\"\n";
         ::chmod(p.c_str(), 0644);
       },
       "Permission denied"},
  };
  path_.emplace("PATH", bin_.string());
  for (const auto& opener : openers) {
    fs::remove_all(bin_ / "xdg-open");
    opener.place(bin_ / "xdg-open");
    for (const auto& [name, call] : routes) {
      SCOPED_TRACE(opener.what + ", " + name);
      kalvex::testkit::LogCapture logs;
      auto r = run(call());
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ShellError::Kind::ToolNotInstalled);
      const auto api = r.error().to_api_error();
      EXPECT_EQ(api.status(), 400);
      EXPECT_EQ(api.public_message(), "tool not installed: xdg-open");
      const auto logged = logs.with_message("the desktop opener could not be started");
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0].fields["program"], "xdg-open");
      EXPECT_EQ(logged[0].fields["error"], opener.error);
    }
  }
  EXPECT_TRUE(calls().empty());
}

// A launcher hands the target to an application that inherits all of its
// streams, its error output included, and runs on: neither the answer nor the
// reaping of the launcher waits for that application, and it is not killed
// with the launcher. The default opener, a program the request waits for
// (the editor) and a terminal, which is answered once started.
TEST_F(Desktop, WhatALauncherStartsRunsOnAndHoldsNoRequestNorItsReaping) {
  boost::asio::io_context ioc;
  kalvex::testkit::ContextThreads threads{ioc, 1};
  const std::string folder = dir_.path().string();
  struct Case {
    std::string launcher;
    std::function<ShellService::Done()> open;
  };
  const std::vector<Case> cases{
      {"xdg-open", [&] { return shell_.open_external("https://example.com/"); }},
      {"code", [&] { return shell_.open_folder_with(folder, ToolType::Vscode); }},
      {"konsole", [&] { return shell_.open_folder_with(folder, ToolType::Terminal); }},
  };
  std::vector<int> apps;
  // What was started is killed however the test ends.
  struct KillApps {
    const fs::path& log;
    ~KillApps() {
      for (const char* name : {"xdg-open", "code", "konsole"})
        if (int pid = 0; std::ifstream(log.string() + "." + name) >> pid) ::kill(pid, SIGKILL);
    }
  } kill_apps{log_};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.launcher);
    const fs::path p = bin_ / c.launcher;
    const fs::path pid_file = log_.string() + "." + c.launcher;
    std::ofstream(p) << "#!/bin/sh\nsleep 600 &\necho $! > '" << pid_file.string() << "'\n";
    ::chmod(p.c_str(), 0755);
    EXPECT_TRUE(kalvex::testkit::run_coroutine_on(ioc.get_executor(), c.open()));
    int app = 0;
    for (int i = 0; i < 500 && !(std::ifstream(pid_file) >> app); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(app, 0);
    apps.push_back(app);
    // The launcher is reaped while what it started still holds its streams.
    for (int i = 0; i < 3000 && !zombie_children().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(zombie_children(), std::vector<int>{});
    EXPECT_EQ(::kill(app, 0), 0) << "the application ended with its launcher";
  }
  for (const int app : apps) ::kill(app, SIGKILL);
  for (int i = 0; i < 500 && kalvexcore_runtime::spawn::pending_background_reaps() > 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(kalvexcore_runtime::spawn::pending_background_reaps(), 0u);
  EXPECT_EQ(zombie_children(), std::vector<int>{});
}

TEST(SpeechConfig, ReadingRulesAndDefaults) {
  const auto read = [](std::string_view text) { return stt_config_from_value(json::parse(text)); };
  const auto cfg = read(R"({"enabled":true,"provider":"deepgram","openai":null,"extra":1,
      "deepgram":{"api_key":"k","model":"nova","punctuate":false,"unknown":2}})");
  EXPECT_TRUE(cfg.enabled);
  EXPECT_EQ(cfg.provider, kalvex::api::SpeechToTextProvider::Deepgram);
  EXPECT_FALSE(cfg.openai);
  ASSERT_TRUE(cfg.deepgram);
  EXPECT_EQ(cfg.deepgram->punctuate, false);
  for (std::string_view malformed : {R"("on")", R"({"provider":"openai"})", R"({"enabled":"yes","provider":"openai"})",
                                     R"({"enabled":true,"provider":"whisper"})",
                                     R"({"enabled":true,"provider":"openai","openai":{"api_key":"k","model":"m",
                                        "temperature":"hot"}})"}) {
    SCOPED_TRACE(std::string(malformed));
    EXPECT_EQ(read(malformed), kalvex::api::SpeechToTextConfig{});
  }
}

class SpeechPrefs : public kalvex::db::testing::StoreTest {
 protected:
  void put(const std::string& key, const std::string& value) {
    sql("INSERT OR REPLACE INTO client_preferences(key, value, updated_at) VALUES('" + key + "', '" + value + "', 1)");
  }
  kalvex::api::SpeechToTextConfig load() {
    ShellRouterState st{
        nullptr, kalvexcore_runtime::http_client::AsyncHttpClient(),
        kalvexcore_system::ClientPrefService(std::make_shared<kalvex::db::SqliteClientPreferenceRepository>(db_))};
    auto r = await(load_stt_config(st));
    if (!r) throw std::runtime_error(r.error().to_string());
    return *r;
  }
};

TEST_F(SpeechPrefs, ToolsKeyWinsEvenWhenMalformed) {
  EXPECT_FALSE(load().enabled);
  put("speechToText", R"({"enabled":true,"provider":"openai"})");
  EXPECT_TRUE(load().enabled);
  put("tools.speechToText", R"({"enabled":false,"provider":"openai"})");
  EXPECT_FALSE(load().enabled);
  put("tools.speechToText", R"("a string")");
  EXPECT_FALSE(load().enabled);
  kalvex::testkit::LogCapture logs;
  put("tools.speechToText", R"({"enabled":"yes","provider":"openai","openai":{"api_key":"sk-hidden","model":"m"}})");
  EXPECT_FALSE(load().enabled);
  bool warned = false;
  for (const auto& e : logs.events()) {
    if (!e.message.starts_with("ignoring malformed speechToText config: ")) continue;
    warned = true;
    EXPECT_NE(e.message.find("enabled"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("sk-hidden"), std::string::npos) << e.message;
  }
  EXPECT_TRUE(warned);
}

// The speech settings as the system routes store them (the key sealed) and
// as an older server stored them (in the clear): both give the services the
// key the client entered.
TEST_F(SpeechPrefs, SealedAndClearKeysBothReachTheSettings) {
  kalvexcore_system::StoredSecretKey key{};
  key.fill(7);
  const auto prefs = kalvexcore_system::ClientPrefService(std::make_shared<kalvex::db::SqliteClientPreferenceRepository>(db_))
                         .with_sealed_speech_keys(key);
  const ShellRouterState st{nullptr, kalvexcore_runtime::http_client::AsyncHttpClient(), prefs};
  const json settings = json::parse(
      R"({"enabled":true,"provider":"deepgram","deepgram":{"api_key":"dg-key","model":"nova"},
          "openai":{"api_key":"sk-key","model":"whisper-1"}})");
  ASSERT_TRUE(await(prefs.update_preferences({{"tools.speechToText", settings}})));
  EXPECT_EQ(count("SELECT count(*) FROM client_preferences WHERE instr(value, '-key') > 0"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM client_preferences WHERE instr(value, 'api_key_encrypted') > 0"), 1);
  auto sealed = await(load_stt_config(st)).value();
  ASSERT_TRUE(sealed.deepgram && sealed.openai);
  EXPECT_EQ(sealed.deepgram->api_key, "dg-key");
  EXPECT_EQ(sealed.openai->api_key, "sk-key");

  put("tools.speechToText", settings.dump());
  auto clear = await(load_stt_config(st)).value();
  ASSERT_TRUE(clear.deepgram);
  EXPECT_EQ(clear.deepgram->api_key, "dg-key");
}

TEST_F(SpeechPrefs, AFailedReadIsAnInternalErrorOfTheRequest) {
  sql("DROP TABLE client_preferences");
  ShellRouterState st{
      nullptr, kalvexcore_runtime::http_client::AsyncHttpClient(),
      kalvexcore_system::ClientPrefService(std::make_shared<kalvex::db::SqliteClientPreferenceRepository>(db_))};
  auto r = await(load_stt_config(st));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status(), 500);
  const std::string text = r.error().to_string();
  EXPECT_TRUE(text.starts_with("Internal error: Failed to get preferences: ")) << text;
  EXPECT_EQ(text.find("Failed to get preferences"), text.rfind("Failed to get preferences")) << text;
}

// An upload form as the desktop client sends it.
kalvex::http::Request form_request(const std::vector<std::string>& parts) {
  kalvex::http::Request req;
  req.method = "POST";
  req.headers.set("content-type", "multipart/form-data; boundary=XyZ");
  for (const auto& p : parts) req.body += "--XyZ\r\n" + p + "\r\n";
  req.body += "--XyZ--\r\n";
  return req;
}
std::string text_part(const std::string& name, const std::string& value) {
  return "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value;
}

TEST(SpeechUpload, PartsExplicitNamesAndGaps) {
  const std::string audio =
      "Content-Disposition: form-data; name=\"audio\"; filename=\"clip.webm\"\r\nContent-Type: audio/webm\r\n\r\nRIFF";
  auto only_audio = extract_stt_multipart(form_request({audio}));
  ASSERT_TRUE(only_audio) << only_audio.error().to_string();
  EXPECT_EQ(only_audio->audio, "RIFF");
  EXPECT_EQ(only_audio->file_name, "clip.webm");
  EXPECT_EQ(only_audio->mime_type, "audio/webm");
  EXPECT_EQ(only_audio->language_hint, std::nullopt);

  auto explicit_first =
      extract_stt_multipart(form_request({text_part("mimeType", "audio/ogg"), audio, text_part("fileName", ""),
                                          text_part("languageHint", "de"), text_part("languageHint", "")}));
  ASSERT_TRUE(explicit_first);
  EXPECT_EQ(explicit_first->mime_type, "audio/ogg");
  EXPECT_EQ(explicit_first->file_name, "");
  EXPECT_EQ(explicit_first->language_hint, "de");

  struct Gap {
    std::vector<std::string> parts;
    std::string error;
  };
  const Gap gaps[] = {
      {{}, "Bad request: missing 'file' field"},
      {{text_part("mimeType", "a/b")}, "Bad request: missing 'file' field"},
      {{text_part("file", "x")}, "Bad request: missing 'fileName' field"},
      {{text_part("file", "x"), text_part("fileName", "n")}, "Bad request: missing 'mimeType' field"},
  };
  for (const auto& g : gaps) {
    auto r = extract_stt_multipart(form_request(g.parts));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), g.error);
  }
}

TEST(SpeechHelpers, BaseUrlsTemperaturesAndHeaderValues) {
  EXPECT_EQ(stt_openai::resolve_base_url(std::nullopt), "https://api.openai.com");
  EXPECT_EQ(stt_openai::resolve_base_url("  http://h:1/v1/ "), "http://h:1");
  EXPECT_EQ(stt_openai::resolve_base_url("http://h/v1/v1//"), "http://h");
  EXPECT_EQ(format_temperature(0.0), "0");
  EXPECT_EQ(format_temperature(0.5), "0.5");
  EXPECT_EQ(format_temperature(1.0), "1");
  EXPECT_TRUE(is_header_value("Bearer abc\tdef"));
  EXPECT_FALSE(is_header_value("Bearer abc\r\nX-Injected: 1"));
  EXPECT_EQ(stt_deepgram::extract_model_name(json::parse(R"({"metadata":{"model_info":{"b":{"name":"second"},
      "a":{"name":"first"}}}})")),
            "first");
  EXPECT_EQ(stt_deepgram::extract_model_name(json::parse(R"({"metadata":{"model_info":{}}})")), std::nullopt);
}

// The vendor fake of the system tests: scripted answers, every request logged.
class SpeechVendor : public ::testing::Test {
 protected:
  SpeechVendor() {
    answer(200, R"({"text":"hello world"})");
    auto b = kalvexcore_runtime::spawn::Builder("python3");
    b.args({std::string(KALVEX_SOURCE_DIR) + "/kalvexcore-system/tests/fixtures/vendor_fake.py", routes_.string(),
            log_.string(), port_file_.string()});
    b.stdin_mode(kalvexcore_runtime::spawn::Stdio::Null);
    fake_.emplace(std::move(b).spawn(ioc_.get_executor()).value());
    for (int i = 0; i < 2400 && !fs::exists(port_file_); ++i) std::this_thread::sleep_for(25ms);
    std::ifstream(port_file_) >> port_;
  }
  ~SpeechVendor() override {
    fake_.reset();
    threads_.join();
  }
  void answer(int status, const std::string& body) {
    json routes = {{"*", {{"status", status}, {"body", body}}}};
    std::ofstream(routes_.string() + ".tmp") << routes.dump();
    fs::rename(routes_.string() + ".tmp", routes_);
  }
  json last_request() const {
    std::ifstream in(log_);
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return last.empty() ? json() : json::parse(last);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::expected<kalvex::api::SpeechToTextResult, SttError> openai(kalvex::api::OpenAISpeechToTextConfig c,
                                                                  SttUpload u) {
    return kalvex::testkit::run_coroutine_on(ioc_.get_executor(), stt_openai::transcribe(client_, c, u));
  }
  std::expected<kalvex::api::SpeechToTextResult, SttError> deepgram(kalvex::api::DeepgramSpeechToTextConfig c,
                                                                    SttUpload u) {
    return kalvex::testkit::run_coroutine_on(ioc_.get_executor(), stt_deepgram::transcribe(client_, c, u));
  }

  kalvex::testkit::TempDir dir_;
  fs::path routes_ = dir_.path() / "routes.json";
  fs::path log_ = dir_.path() / "requests.jsonl";
  fs::path port_file_ = dir_.path() / "port";
  boost::asio::io_context ioc_;
  kalvex::testkit::ContextThreads threads_{ioc_, 1};
  std::optional<kalvexcore_runtime::spawn::Child> fake_;
  int port_ = 0;
  kalvexcore_runtime::http_client::AsyncHttpClient client_{speech_client_settings()};
};

TEST_F(SpeechVendor, OpenAiFormCarriesModelLanguagePromptAndTemperature) {
  kalvex::api::OpenAISpeechToTextConfig c{"sk-test", " " + base() + "/v1/ ", "whisper-1", "de", "names", 0.0};
  SttUpload u{"AUDIO", "clip.webm", "audio/webm;codecs=opus", "fr-CA"};
  auto r = openai(c, u);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "hello world");
  EXPECT_EQ(r->model, "whisper-1");
  EXPECT_EQ(r->language, "de");
  const json req = last_request();
  EXPECT_EQ(req["path"], "/v1/audio/transcriptions");
  EXPECT_EQ(req["headers"]["authorization"], "Bearer sk-test");
  const std::string body = req["body"];
  const auto at = [&](std::string_view s) { return body.find(s); };
  EXPECT_NE(at("name=\"file\"; filename=\"clip.webm\"\r\nContent-Type: audio/webm\r\n\r\nAUDIO"), std::string::npos);
  EXPECT_LT(at("name=\"file\""), at("name=\"model\"\r\n\r\nwhisper-1"));
  EXPECT_LT(at("name=\"model\""), at("name=\"language\"\r\n\r\nde\r\n"));
  EXPECT_LT(at("name=\"language\""), at("name=\"prompt\"\r\n\r\nnames"));
  EXPECT_LT(at("name=\"prompt\""), at("name=\"temperature\"\r\n\r\n0\r\n"));

  c.language.reset();
  c.prompt = "";
  c.temperature.reset();
  EXPECT_EQ(openai(c, u)->language, "fr");
  EXPECT_EQ(last_request()["body"].get<std::string>().find("prompt"), std::string::npos);

  answer(401, R"({"error":"bad key"})");
  auto refused = openai(c, u);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            R"(STT request failed: OpenAI API returned 401 Unauthorized: {"error":"bad key"})");
  EXPECT_EQ(refused.error().status(), 502);
  answer(200, R"({"other":1})");
  EXPECT_EQ(openai(c, u)->text, "");

  u.mime_type = "";
  auto bad_mime = openai(c, u);
  EXPECT_EQ(bad_mime.error().code(), "STT_UNKNOWN");
  EXPECT_EQ(bad_mime.error().status(), 500);
}

TEST_F(SpeechVendor, DeepgramQueryHeadersAndAnswer) {
  answer(200, R"({"metadata":{"model_info":{"x":{"name":"nova-2-general"}}},
      "results":{"channels":[{"alternatives":[{"transcript":"bonjour"}]}]}})");
  kalvex::api::DeepgramSpeechToTextConfig c{"dg", base() + "/v1", "nova-2", "de", true, true, false};
  SttUpload u{"AUDIO", "clip.webm", "audio/webm;codecs=opus", "fr-CA"};
  auto r = deepgram(c, u);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "bonjour");
  EXPECT_EQ(r->model, "nova-2-general");
  EXPECT_EQ(r->language, "fr-CA");
  json req = last_request();
  EXPECT_EQ(req["path"], "/v1/v1/listen");
  EXPECT_EQ(req["query"], "model=nova-2&language=fr-CA&punctuate=true");
  EXPECT_EQ(req["headers"]["authorization"], "Token dg");
  EXPECT_EQ(req["headers"]["content-type"], "audio/webm;codecs=opus");
  EXPECT_EQ(req["body"], "AUDIO");

  u.language_hint.reset();
  c.language.reset();
  answer(200, R"({"results":{"channels":[{"detected_language":"es","alternatives":[]}]}})");
  r = deepgram(c, u);
  EXPECT_EQ(last_request()["query"], "model=nova-2&detect_language=true&punctuate=true");
  EXPECT_EQ(r->text, "");
  EXPECT_EQ(r->model, "nova-2");
  EXPECT_EQ(r->language, "es");

  // A line break in the key would be a second header line: nothing is sent.
  const auto before = last_request();
  c.api_key = "dg\r\nX-Evil: 1";
  auto injected = deepgram(c, u);
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().status(), 502);
  EXPECT_EQ(last_request(), before);
}

TEST_F(SpeechVendor, TheServiceChecksSwitchAndSubRecords) {
  SttService service(client_);
  const auto transcribe = [&](kalvex::api::SpeechToTextConfig c) {
    return kalvex::testkit::run_coroutine_on(ioc_.get_executor(), service.transcribe(std::move(c), SttUpload{}));
  };
  kalvex::api::SpeechToTextConfig c;
  EXPECT_EQ(transcribe(c).error().code(), "STT_DISABLED");
  c.enabled = true;
  EXPECT_EQ(transcribe(c).error().code(), "STT_OPENAI_NOT_CONFIGURED");
  c.openai = kalvex::api::OpenAISpeechToTextConfig{};
  EXPECT_EQ(transcribe(c).error().message(), "OpenAI STT is not configured: missing API key");
  c.provider = kalvex::api::SpeechToTextProvider::Deepgram;
  EXPECT_EQ(transcribe(c).error().code(), "STT_DEEPGRAM_NOT_CONFIGURED");
}

}  // namespace
}  // namespace kalvexcore_shell
