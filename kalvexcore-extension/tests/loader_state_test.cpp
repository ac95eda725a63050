// Scan roots, the scan, the compatibility filter, the state file and the
// state store's writer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kalvex-testing/run_coroutine.hpp"
#include "kalvexcore-extension/loader.hpp"
#include "kalvexcore-extension/state.hpp"
#include "support.hpp"

namespace kalvexcore_extension::testing {
namespace {

namespace ld = loader;

void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string manifest_text(std::string_view name, std::string_view version = "1.0.0", std::string_view extra = "") {
  return R"({"name":")" + std::string(name) + R"(","version":")" + std::string(version) + "\"" +
         std::string(extra) + "}";
}

std::vector<std::string> names_of(const std::vector<LoadedExtension>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.manifest.name);
  return out;
}

TEST(ScanPaths, RootsInPriorityOrder) {
  struct Case {
    std::optional<std::string> extra;
    bool listed_only;
    std::string data_dir;
    std::vector<std::pair<std::string, ExtensionSource>> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, "/d/data", {{"/d/data/extensions", ExtensionSource::Local}}},
      {std::nullopt, false, "/d/kalvexcore",
       {{"/d/kalvexcore/extensions", ExtensionSource::Local}, {"/d/extensions", ExtensionSource::Appdata}}},
      {"/a::/b:/a", false, "/d/data",
       {{"/a", ExtensionSource::Env}, {"/b", ExtensionSource::Env}, {"/d/data/extensions", ExtensionSource::Local}}},
      // A listed root equal to a derived one keeps its place and "env".
      {"/d/data/extensions", false, "/d/data", {{"/d/data/extensions", ExtensionSource::Env}}},
      {std::nullopt, true, "/d/data", {}},
      {"/x:/y", true, "/d/data", {{"/x", ExtensionSource::Env}, {"/y", ExtensionSource::Env}}},
  };
  for (const auto& c : cases) {
    const auto got = ld::resolve_scan_paths_inner(c.extra, c.listed_only, c.data_dir);
    std::vector<std::pair<std::string, ExtensionSource>> flat;
    for (const auto& s : got) flat.emplace_back(s.path.string(), s.source);
    EXPECT_EQ(flat, c.expected) << c.data_dir << " " << c.extra.value_or("-");
  }
}

TEST(ScanPaths, EnvironmentAndInstallDirectory) {
  TempDir tmp;
  {
    ScopedEnv e2e("KALVEX_E2E_TEST", "1");
    ScopedEnv roots("KALVEX_EXTENSIONS_PATH", std::nullopt);
    EXPECT_TRUE(ld::resolve_scan_paths_for_data_dir(tmp.path()).empty());
    EXPECT_EQ(ld::resolve_install_target_dir_for_data_dir(tmp.path()), tmp.path() / "extensions");
  }
  for (const char* value : {"true", "01"}) {
    ScopedEnv e2e("KALVEX_E2E_TEST", value);
    ScopedEnv roots("KALVEX_EXTENSIONS_PATH", std::nullopt);
    EXPECT_EQ(ld::resolve_scan_paths_for_data_dir(tmp.path()).size(), 1u) << value;
  }
  {
    ScopedEnv roots("KALVEX_EXTENSIONS_PATH", "/x:/y");
    EXPECT_EQ(ld::resolve_install_target_dir_for_data_dir(tmp.path()), fs::path("/x"));
  }
  // A data directory that is a link to a folder named "kalvexcore" adds the
  // root beside the link's target.
  fs::create_directories(tmp.path() / "real" / "kalvexcore");
  fs::create_directory_symlink(tmp.path() / "real" / "kalvexcore", tmp.path() / "link");
  ScopedEnv roots("KALVEX_EXTENSIONS_PATH", std::nullopt);
  ScopedEnv e2e("KALVEX_E2E_TEST", std::nullopt);
  const auto got = ld::resolve_scan_paths_for_data_dir(tmp.path() / "link");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].path, tmp.path() / "real" / "extensions");
  EXPECT_EQ(got[1].source, ExtensionSource::Appdata);
}

TEST(Loader, FirstCopyWinsAndBadFoldersAreSkipped) {
  TempDir tmp;
  const auto first = tmp.path() / "first";
  const auto second = tmp.path() / "second";
  write_file(first / "a" / "corlin-extension.json", manifest_text("a", "1.0.0"));
  write_file(second / "a2" / "corlin-extension.json", manifest_text("a", "2.0.0"));
  write_file(second / "legacy" / "kalvexcore-extension.json", manifest_text("legacy"));
  // Both files: only the first name counts, even when it is invalid.
  write_file(second / "both" / "corlin-extension.json", "{not json");
  write_file(second / "both" / "kalvexcore-extension.json", manifest_text("both"));
  fs::create_directories(second / "empty");
  write_file(second / "group" / "nested" / "corlin-extension.json", manifest_text("nested"));
  write_file(second / "plain-file", "x");
  fs::create_symlink(second / "nowhere", second / "broken-link");

  LogCapture logs;
  const auto loaded = ld::load_all({{first, ExtensionSource::Env}, {second, ExtensionSource::Local},
                                    {tmp.path() / "missing", ExtensionSource::Local}});
  auto names = names_of(loaded);
  EXPECT_EQ(names.front(), "a");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "legacy"}));
  EXPECT_EQ(loaded.front().manifest.version, "1.0.0");
  EXPECT_EQ(loaded.front().source, ExtensionSource::Env);
  EXPECT_EQ(loaded.front().directory, (first / "a").string());
  EXPECT_TRUE(loaded.front().state.enabled);
  EXPECT_EQ(loaded.front().state.last_version, "1.0.0");
  EXPECT_FALSE(loaded.front().state.installed_at);

  const auto dup = logs.find("skipping duplicate extension (higher-priority copy already loaded)");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->fields["skipped_path"], second.string());
  std::set<std::string> skipped;
  for (const auto& e : logs.with_message("skipping extension with invalid manifest")) skipped.insert(e.fields["dir"]);
  EXPECT_EQ(skipped, (std::set<std::string>{(second / "both").string(), (second / "empty").string(),
                                            (second / "group").string()}));
  EXPECT_FALSE(logs.contains("failed to read extensions directory"));
}

TEST(Loader, EngineAndApiVersionFilter) {
  struct Case {
    std::string app_version;
    std::string extra;  // manifest members
    bool kept;
  };
  const std::vector<Case> cases = {
      {"1.2.0", R"(,"engine":{"velnor":">=2.0","kalvexcore":">=1.0"})", false},
      {"1.2.0", R"(,"engine":{"kalvexcore":">=1.0, <2"})", true},
      {"1.2.0", "", true},
      {"1.2.0", R"(,"engine":{"velnor":"^9"})", false},
      {"1.2.0", R"(,"engine":{"velnor":"not a range"})", false},
      {"1.2.0-beta.1", R"(,"engine":{"velnor":">=1.2.0-beta.0"})", true},
      {"1.2.0-beta.1", R"(,"engine":{"velnor":">=1.0.0"})", false},
      {"dev", R"(,"engine":{"velnor":"^9"},"apiVersion":"9.0.0")", true},
      {"1.2.0", R"(,"apiVersion":"1.0.0")", true},
      {"1.2.0", R"(,"apiVersion":"1.0.0-rc.1")", true},
      {"1.2.0", R"(,"apiVersion":"1.0")", false},
      {"1.2.0", R"(,"apiVersion":"1.0.1")", false},
      {"1.2.0", R"(,"apiVersion":"0.9.0")", false},
      {"1.2.0", R"(,"apiVersion":"1.0.0+build.1")", false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    std::vector<LoadedExtension> list{loaded(parsed(manifest_text("x", "1.0.0", c.extra)), tmp.path())};
    LogCapture logs(kalvex::log::Level::warn);
    const auto kept = ld::filter_by_engine_compatibility(std::move(list), c.app_version);
    EXPECT_EQ(kept.size() == 1, c.kept) << c.app_version << c.extra;
    // A refused extension logs exactly one warning.
    if (!c.kept) {
      EXPECT_EQ(logs.events().size(), 1u) << c.app_version << c.extra;
    }
  }
}

// ---- state file

TEST(StateFile, ReadingRules) {
  struct Case {
    std::string text;
    std::optional<ExtensionError::Kind> error;  // none: loads
    StateMap expected;
  };
  auto st = [](std::string name, bool enabled, std::optional<std::int64_t> installed, std::string last) {
    ExtensionState s;
    s.name = std::move(name);
    s.enabled = enabled;
    s.installed_at = installed;
    s.last_version = std::move(last);
    return s;
  };
  const std::vector<Case> cases = {
      {R"({"version":1})", std::nullopt, {}},
      {R"({"version":1,"extensions":{"a":{"enabled":false}}})", std::nullopt, {{"a", st("a", false, {}, "")}}},
      {R"({"version":1,"extensions":{"a":{"enabled":true,"installed":true,"lastVersion":"1.2.0","x":1}},"y":2})",
       std::nullopt,
       {{"a", st("a", true, 0, "1.2.0")}}},
      {R"({"version":1,"extensions":{"a":{"enabled":true,"installed":false,"lastVersion":null}}})", std::nullopt,
       {{"a", st("a", true, {}, "")}}},
      // A name given twice counts with its later member.
      {R"({"version":1,"extensions":{"a":{"enabled":true},"a":{"enabled":false}}})", std::nullopt,
       {{"a", st("a", false, {}, "")}}},
      {R"({"version":1,"extensions":{"my.ext":{"enabled":true},"my.ext":{"enabled":false}}})", std::nullopt,
       {{"my.ext", st("my.ext", false, {}, "")}}},
      {R"({"version":1,"extensions":{"@scope/ext":{"enabled":false},"b":{"enabled":true},"@scope/ext":{"enabled":true}}})",
       std::nullopt,
       {{"@scope/ext", st("@scope/ext", true, {}, "")}, {"b", st("b", true, {}, "")}}},
      {R"({"version":1,"extensions":{"my ext":{"enabled":true},"my ext":{"enabled":false,"installed":true}}})",
       std::nullopt,
       {{"my ext", st("my ext", false, 0, "")}}},
      // Only the names count with their later member: a key repeated inside a
      // member or at the top stays an error, whatever the name looks like.
      {R"({"version":1,"extensions":{"my.ext":{"enabled":true,"enabled":false}}})", ExtensionError::Kind::Json, {}},
      {R"({"version":1,"version":1,"extensions":{}})", ExtensionError::Kind::Json, {}},
      {R"({"version":1,"extensions":{"a":{"enabled":true}},"extensions":{"a":{"enabled":false}}})",
       ExtensionError::Kind::Json, {}},
      {"", ExtensionError::Kind::Json, {}},
      {"{", ExtensionError::Kind::Json, {}},
      {R"({"extensions":{}})", ExtensionError::Kind::Json, {}},
      {R"({"version":1,"extensions":{"a":{}}})", ExtensionError::Kind::Json, {}},
      {R"({"version":4294967296})", ExtensionError::Kind::Json, {}},
      {R"({"version":1,"extensions":{"a":{"enabled":true,"enabled":false}}})", ExtensionError::Kind::Json, {}},
      {R"({"version":2})", ExtensionError::Kind::StatePersistence, {}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    write_file(tmp.path() / "s.json", c.text);
    const auto got = state::load_states_from_file(tmp.path() / "s.json");
    if (c.error) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().kind(), *c.error) << c.text << " " << got.error().to_string();
    } else {
      ASSERT_TRUE(got) << c.text << " " << got.error().to_string();
      EXPECT_EQ(*got, c.expected) << c.text;
    }
  }
}

TEST(StateFile, MissingUnreadableAndVersionText) {
  TempDir tmp;
  LogCapture logs;
  auto missing = state::load_states_from_file(tmp.path() / "none.json");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  EXPECT_TRUE(logs.contains("no state file found \u2014 starting fresh"));

  fs::create_directories(tmp.path() / "dir.json");
  auto dir = state::load_states_from_file(tmp.path() / "dir.json");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind(), ExtensionError::Kind::Io);
  EXPECT_TRUE(logs.contains("failed to read state file"));

  write_file(tmp.path() / "v2.json", R"({"version":2})");
  auto v2 = state::load_states_from_file(tmp.path() / "v2.json");
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().to_string(),
            "State persistence failed: unsupported extension state file version 2 at " + (tmp.path() / "v2.json").string());
}

TEST(StateFile, WrittenBytesAndPaths) {
  StateMap states;
  ExtensionState b{"B", true, 0, std::nullopt, ""};
  ExtensionState a{"a", false, std::nullopt, 5, "1.0.0"};
  states["a"] = a;
  states["B"] = b;
  EXPECT_EQ(state::states_file_text(states),
            "{\n  \"version\": 1,\n  \"extensions\": {\n    \"B\": {\n      \"enabled\": true,\n      \"installed\": true,\n"
            "      \"lastVersion\": null\n    },\n    \"a\": {\n      \"enabled\": false,\n      \"installed\": null,\n"
            "      \"lastVersion\": \"1.0.0\"\n    }\n  }\n}");
  EXPECT_EQ(state::states_file_text({}), "{\n  \"version\": 1,\n  \"extensions\": {}\n}");

  TempDir tmp;
  const auto target = tmp.path() / "deep" / "er" / "extension-states.json";
  ASSERT_TRUE(state::save_states_to_file(target, states));
  EXPECT_EQ(read_text_file(target), state::states_file_text(states));
  EXPECT_FALSE(fs::exists(tmp.path() / "deep" / "er" / "extension-states.json.tmp"));
  auto back = state::load_states_from_file(target);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at("a").last_version, "1.0.0");
  EXPECT_FALSE(back->at("a").activated_at);  // never stored
  EXPECT_EQ(back->at("B").installed_at, 0);

  EXPECT_EQ(state::temporary_path("/tmp/s.json"), fs::path("/tmp/s.json.tmp"));
  {
    ScopedEnv env("KALVEX_EXTENSION_STATES_FILE", "  /tmp/s.json \t");
    EXPECT_EQ(state::resolve_state_file_path("/data"), fs::path("/tmp/s.json"));
  }
  {
    ScopedEnv env("KALVEX_EXTENSION_STATES_FILE", "   ");
    EXPECT_EQ(state::resolve_state_file_path("/data"), fs::path("/data/extension-states.json"));
  }
}

// ---- the store

kalvexcore_extension::ExtensionState named_state(std::string name, bool enabled) {
  ExtensionState s;
  s.name = std::move(name);
  s.enabled = enabled;
  s.last_version = "1.0.0";
  return s;
}

TEST(StateStore, ChangesCoalesceIntoOneWrite) {
  TempDir tmp;
  const auto path = tmp.path() / "extension-states.json";
  auto store = ExtensionStateStore::create(path, {std::chrono::milliseconds(300)});
  kalvex::testkit::run_coroutine([&]() -> boost::asio::awaitable<void> {
    auto loaded = co_await store->load();
    EXPECT_TRUE(loaded && loaded->empty());
    for (int i = 0; i < 10; ++i) co_await store->set(named_state("ext" + std::to_string(i), i % 2 == 0));
    EXPECT_FALSE(fs::exists(path));  // the file follows later
    auto all = co_await store->get_all();
    EXPECT_EQ(all.size(), 10u);
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(1200));
    co_await t.async_wait(boost::asio::use_awaitable);
    EXPECT_EQ(store->writes(), 1u);
    auto back = state::load_states_from_file(path);
    EXPECT_TRUE(back && back->size() == 10u);
    co_await store->flush();  // nothing behind: no second write
    EXPECT_EQ(store->writes(), 1u);
    store.reset();  // the writer ends with the store
  }());
}

TEST(StateStore, FlushWritesAtOnceAndEndsTheWriter) {
  TempDir tmp;
  const auto path = tmp.path() / "extension-states.json";
  kalvex::testkit::run_coroutine([&]() -> boost::asio::awaitable<void> {
    auto store = ExtensionStateStore::create(path, {std::chrono::seconds(30)});
    (void)co_await store->load();
    co_await store->set(named_state("off", false));
    co_await store->flush();
    EXPECT_EQ(store->writes(), 1u);
    auto back = state::load_states_from_file(path);
    EXPECT_TRUE(back && !back->at("off").enabled);
  }());  // returns although the writer was waiting 30 s: dropping the store ends it
}

TEST(StateStore, ALoadRemovesTheSiblingADeadWriterLeft) {
  TempDir tmp;
  const auto path = tmp.path() / "extension-states.json";
  write_file(path, R"({"version":1,"extensions":{"a":{"enabled":true}}})");
  write_file(state::temporary_path(path), R"({"version":1,"extensions":{"half")");
  kalvex::testkit::run_coroutine([&]() -> boost::asio::awaitable<void> {
    auto store = ExtensionStateStore::create(path, {std::chrono::milliseconds(10)});
    auto loaded = co_await store->load();
    EXPECT_TRUE(loaded);
    if (loaded) {
      EXPECT_EQ(loaded->size(), 1u);
    }
  }());
  EXPECT_FALSE(fs::exists(state::temporary_path(path)));
}

TEST(StateStore, FailedLoadKeepsTheFile) {
  for (const std::string& text : {std::string(R"({"version":2,"extensions":{}})"), std::string("{broken")}) {
    TempDir tmp;
    const auto path = tmp.path() / "extension-states.json";
    write_file(path, text);
    write_file(state::temporary_path(path), "left by a writer");
    kalvex::testkit::run_coroutine([&]() -> boost::asio::awaitable<void> {
      auto store = ExtensionStateStore::create(path, {std::chrono::milliseconds(10)});
      auto loaded = co_await store->load();
      EXPECT_FALSE(loaded);
      StateMap one{{"x", named_state("x", true)}};
      co_await store->set_all(std::move(one));
      co_await store->flush();
      auto all = co_await store->get_all();
      EXPECT_EQ(all.size(), 1u);  // memory keeps the change
      EXPECT_EQ(store->writes(), 0u);
    }());
    EXPECT_EQ(read_text_file(path), text);
    EXPECT_EQ(read_text_file(state::temporary_path(path)), "left by a writer") << "nothing is touched";
  }
}

TEST(StateStore, WriteFailureIsLoggedAndTriedAgainOnTheNextChange) {
  TempDir tmp;
  // The parent "folder" is a file: it cannot be created (root can write
  // into read-only folders, so that would prove nothing here).
  write_file(tmp.path() / "blocker", "x");
  const auto path = tmp.path() / "blocker" / "extension-states.json";
  LogCapture logs;
  kalvex::testkit::run_coroutine([&]() -> boost::asio::awaitable<void> {
    // Never loaded (a load would fail on the same path and keep writes off).
    auto store = ExtensionStateStore::create(path, {std::chrono::seconds(30)});
    co_await store->set(named_state("a", true));
    co_await store->flush();
    EXPECT_EQ(store->writes(), 0u);
    auto all = co_await store->get_all();
    EXPECT_EQ(all.size(), 1u);
    EXPECT_EQ(logs.with_message("failed to persist extension states").size(), 1u);
    // Still behind: the next attempt writes once the folder can be made.
    fs::remove(tmp.path() / "blocker");
    co_await store->flush();
    EXPECT_EQ(store->writes(), 1u);
  }());
  EXPECT_TRUE(fs::exists(path));
}

}  // namespace
}  // namespace kalvexcore_extension::testing
