// The hub installer and the hub routes through a real HTTP server, over a
// registry of the hub directory, with the index and the archives served by
// a loopback peer: installs and what they leave on disk, crafted archives,
// update, uninstall with the process table, the update check, local
// engines and the ACP probe against line JSON-RPC peers.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/asio/this_coro.hpp>

#include <csignal>
#include <mutex>
#include <random>
#include <thread>

#include "http_test_support.hpp"
#include "kalvex-testing/run_coroutine.hpp"
#include "kalvexcore-extension/hub_routes.hpp"
#include "kalvexcore-realtime/event_bus.hpp"
#include "kalvexcore-runtime/archive.hpp"
#include "kalvexcore-runtime/resolver.hpp"
#include "support.hpp"
#include "support/http_server.hpp"
#include "support/process_table.hpp"

extern char** environ;

namespace kalvexcore_extension::testing {
namespace {

namespace asio = boost::asio;
namespace ht = kalvex::http::test;
using kalvex::testkit::run_coroutine;

void hub_put_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string sha_of(const fs::path& file) { return kalvexcore_runtime::archive::file_sha256_hex(file).value(); }

std::string noise(std::size_t size) {
  std::mt19937_64 gen(42);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// Everything the sink was told, in order.
class RecordingSink final : public AgentContributionSink {
 public:
  asio::awaitable<std::expected<void, ExtensionError>> sync_extension_agents(
      std::string name, std::string dir, std::vector<ResolvedAcpAdapter> adapters) override {
    std::lock_guard lock(mu_);
    std::string line = "sync " + name + " " + fs::path(dir).filename().string();
    for (const auto& a : adapters) line += " " + a.id;
    calls_.push_back(line);
    co_return std::expected<void, ExtensionError>{};
  }
  asio::awaitable<std::expected<void, ExtensionError>> remove_extension_agents(std::string name) override {
    std::lock_guard lock(mu_);
    calls_.push_back("remove " + name);
    co_return std::unexpected(ExtensionError::internal("repo.find: gone"));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

constexpr std::string_view kDemoManifest =
    R"({"name":"demo","version":"VERSION","contributes":{"acpAdapters":[{"id":"cli","name":"Demo CLI","cliCommand":"bin/run"}]}})";

std::string demo_manifest(std::string_view version) {
  std::string m(kDemoManifest);
  m.replace(m.find("VERSION"), 7, version);
  return m;
}

class HubInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(hub_);
    fs::create_directories(served_);
    auto store = ExtensionStateStore::create(tmp_.path() / "states.json", {std::chrono::milliseconds(10)});
    registry_ = std::make_shared<ExtensionRegistry>(store, bus_, "1.2.0");
    const std::vector<ScanPath> roots{{hub_, ExtensionSource::Local}};
    ASSERT_TRUE(run_coroutine(registry_->initialize_with_scan_paths(roots)));
    HubIndexManager index(hub_, registry_, peer_.base() + "/hub/index.json", std::nullopt);
    installer_ = std::make_shared<HubInstaller>(index, registry_, bus_);
    installer_->set_agent_sink(sink_);
    server_.emplace(hub_routes::hub_routes(std::make_shared<HubRouterState>(HubRouterState{index, installer_})));
  }

  // The index the peer serves: `entries` is the text of its "extensions" list.
  void serve_index(const std::string& entries) {
    std::lock_guard lock(mu_);
    index_text_ = R"({"schema_version":1,"extensions":[)" + entries + "]}";
  }
  // An archive served as /hub/<file>, and the index entry that offers it.
  std::string offer(const std::string& name, const std::string& version, const std::string& file,
                    const std::vector<HubZipEntry>& entries, std::optional<std::uint64_t> size = std::nullopt,
                    std::optional<std::string> digest = std::nullopt) {
    hub_zip(served_ / file, entries);
    std::uint64_t total = 0;
    for (const auto& e : entries) total += e.data.size();
    const std::string integrity = digest ? *digest : sha_of(served_ / file);
    return R"({"name":")" + name + R"(","version":")" + version + R"(","dist":{"tarball":")" + file +
           R"(","integrity":")" + integrity + R"(","unpackedSize":)" + std::to_string(size.value_or(total)) + "}}";
  }
  std::vector<HubZipEntry> demo_files(std::string_view version) {
    return {{"corlin-extension.json", demo_manifest(version)},
            {"bin/run", "#!/bin/sh\necho " + std::string(version) + "\n", kZipFile, "", 0755}};
  }

  ht::HttpResult post(std::string_view path, std::string body) {
    return ht::http("POST", server_->url(path), {"Content-Type: application/json"}, std::move(body));
  }
  json op(std::string_view path, const std::string& name) {
    auto r = post(path, json{{"name", name}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = json::parse(r.body);
    EXPECT_EQ(v["success"], true);
    return v["data"];
  }
  // The "hub.state-changed" events so far, as "<status> <name>[ <error>]".
  std::vector<std::string> events() {
    std::vector<std::string> out;
    while (auto m = rx_.try_recv()) {
      if (m->name != kHubStateChangedEvent) continue;
      const json d = m->payload();
      std::string line = d["status"].get<std::string>() + " " + d["name"].get<std::string>();
      if (!d["error"].is_null()) line += " " + d["error"].get<std::string>();
      out.push_back(line);
    }
    return out;
  }
  std::vector<std::string> hub_entries() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(hub_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::size_t archive_requests() {
    std::size_t n = 0;
    for (const auto& r : peer_.requests()) n += r.path.ends_with(".zip") ? 1 : 0;
    return n;
  }

  TempDir tmp_;
  fs::path hub_ = tmp_.path() / "data" / "extensions";
  fs::path served_ = tmp_.path() / "served";
  std::mutex mu_;
  std::string index_text_ = R"({"extensions":[]})";
  kalvex_test::HttpServer peer_{[this](const std::string& path) {
    kalvex_test::HttpResponse r;
    if (path == "/hub/index.json") {
      std::lock_guard lock(mu_);
      r.body = index_text_;
    } else if (path.starts_with("/hub/") && fs::is_regular_file(served_ / path.substr(5))) {
      r.body = read_text_file(served_ / path.substr(5));
    } else {
      r.status = 404;
    }
    return r;
  }};
  std::shared_ptr<kalvex::realtime::BroadcastEventBus> bus_ = std::make_shared<kalvex::realtime::BroadcastEventBus>();
  kalvex::realtime::BusReceiver rx_ = bus_->subscribe();
  std::shared_ptr<ExtensionRegistry> registry_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<HubInstaller> installer_;
  std::optional<ht::TestServer> server_;
};

TEST(HubInstallerRules, VersionsNamesPatternsLinesAndIcons) {
  struct Newer {
    std::string_view a, b;
    bool newer;
  };
  for (const auto& c : std::vector<Newer>{{"1.2.0", "1.10.0", false}, {"1.0.0", "1.0.0-beta", true},
                                          {"1.0.0-beta.11", "1.0.0-beta.2", true}, {"1.0.0", "1.0.0", false},
                                          {"1.0", "0.9.0", false}, {"1.0.0+2", "1.0.0+1", true},
                                          {"1.0.0+1", "1.0.0", true}, {"v2.0.0", "1.0.0", false}}) {
    EXPECT_EQ(hub::is_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  }
  for (const std::string_view ok : {"my-ext.beta", "a b", "x.", ".hidden"}) EXPECT_FALSE(hub::validate_hub_name(ok)) << ok;
  for (const std::string_view bad : {std::string_view(""), std::string_view("my..ext"), std::string_view("a/b"),
                                     std::string_view("a\\b"), std::string_view("."), std::string_view("..x"),
                                     std::string_view("a\0b", 3), std::string_view("\0", 1), std::string_view("index.json"),
                                     std::string_view(".hub-install.lock"), std::string_view(".staging-x-1"),
                                     std::string_view(".old-x")}) {
    auto message = hub::validate_hub_name(bad);
    ASSERT_TRUE(message) << bad;
    EXPECT_EQ(*message, "Invalid extension name: '" + std::string(bad) + "'");
  }
  EXPECT_EQ(hub::process_search_pattern("/data/ext.beta+1"), "/data/ext\\.beta\\+1(/|[[:space:]]|$)");
  EXPECT_EQ(hub::process_search_pattern("/d/$(x)[y]{z}|^?*\\"),
            "/d/\\$\\(x\\)\\[y\\]\\{z\\}\\|\\^\\?\\*\\\\(/|[[:space:]]|$)");
  const auto staging = hub::staging_dir("/h", "demo").filename().string();
  EXPECT_EQ(staging.rfind(".staging-demo-", 0), 0u);
  EXPECT_EQ(staging.substr(14).find_first_not_of("0123456789"), std::string::npos) << staging;

  using local_engines::first_nonempty_line;
  EXPECT_EQ(first_nonempty_line("\n  \n tool 1.2.3\r\nnext"), "tool 1.2.3");
  EXPECT_EQ(first_nonempty_line(" \r\n\t\n"), std::nullopt);
  EXPECT_EQ(first_nonempty_line("\xff v"), "\xEF\xBF\xBD v");
  EXPECT_EQ(first_nonempty_line(std::string(600, 'x')), std::string(500, 'x'));
  std::string wide;
  for (int i = 0; i < 501; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(first_nonempty_line(wide)->size(), 1000u) << "500 characters, not bytes";

  using local_engines::validate_icon_svg;
  EXPECT_EQ(validate_icon_svg(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(validate_icon_svg("  \n").value(), std::nullopt);
  EXPECT_EQ(validate_icon_svg("  <SVG/> ").value(), "<SVG/>");
  EXPECT_EQ(validate_icon_svg(R"(<?xml version="1.0"?><svg/>)").value(), R"(<?xml version="1.0"?><svg/>)");
  EXPECT_EQ(validate_icon_svg("svg <svg/>").error(), "icon must be an SVG file");
  EXPECT_EQ(validate_icon_svg("<p>no</p>").error(), "icon must be an SVG file");
  const std::string exact = "<svg>" + std::string(65536 - 6, ' ') + "x";
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_TRUE(validate_icon_svg("  " + exact + "  "));
  EXPECT_EQ(validate_icon_svg(exact + "y").error(), "icon must be under 65536 bytes");
}

TEST_F(HubInstall, InstallsVerifiesAndASecondInstallDownloadsNothing) {
  serve_index(offer("demo", "1.0.0", "demo-1.zip", demo_files("1.0.0")));
  EXPECT_EQ(op("/api/hub/install", "demo"), json::parse(R"({"success":true})"));
  EXPECT_EQ(events(), (std::vector<std::string>{"installing demo", "installed demo"}));
  EXPECT_EQ(read_text_file(hub_ / "demo" / "bin" / "run"), "#!/bin/sh\necho 1.0.0\n");
  struct stat st {};
  ASSERT_EQ(::stat((hub_ / "demo" / "bin" / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Nothing but the folder, the index files and the lock.
  EXPECT_EQ(hub_entries(), (std::vector<std::string>{".hub-install.lock", ".index-fetched-at", "demo", "index.json"}));
  EXPECT_FALSE(fs::exists(hub_ / "demo" / "extension.zip"));
  EXPECT_EQ(sink_->take(), (std::vector<std::string>{"sync demo demo cli"}));
  EXPECT_EQ(run_coroutine(registry_->get_loaded_extensions()).at(0).name, "demo");
  EXPECT_EQ(archive_requests(), 1u);

  // Installed already: verified, reloaded, synced, nothing fetched.
  EXPECT_EQ(op("/api/hub/retry-install", "demo"), json::parse(R"({"success":true})"));
  EXPECT_EQ(events(), (std::vector<std::string>{"installing demo", "installed demo"}));
  EXPECT_EQ(sink_->take(), (std::vector<std::string>{"sync demo demo cli"}));
  EXPECT_EQ(archive_requests(), 1u);

  // The list: both entries, statuses, "hubs" only when adapters are named.
  serve_index(offer("demo", "1.1.0", "demo-2.zip", demo_files("1.1.0")) + R"(,{"name":"aaa","version":"1.0.0",)" +
              R"("bundled":true,"contributes":{"acpAdapters":["x"]},"tags":["t"]})");
  run_coroutine(installer_->index().force_refresh_index());
  auto list = ht::http("GET", server_->url("/api/hub/extensions"));
  EXPECT_EQ(json::parse(list.body), json::parse(R"({"success":true,"data":[
    {"name":"aaa","version":"1.0.0","tags":["t"],"bundled":true,"hubs":["acpAdapters"],"status":"installed"},
    {"name":"demo","version":"1.1.0","bundled":false,"status":"update_available"}]})"))
      << list.body;
  EXPECT_EQ(json::parse(post("/api/hub/check-updates", "ignored").body)["data"],
            json::parse(R"([{"name":"demo","current_version":"1.0.0","latest_version":"1.1.0"}])"));

  // Update: the new archive swapped in, no old copy left.
  EXPECT_EQ(op("/api/hub/update", "demo"), json::parse(R"({"success":true})"));
  EXPECT_EQ(events(), (std::vector<std::string>{"updating demo", "installed demo"}));
  EXPECT_EQ(read_text_file(hub_ / "demo" / "bin" / "run"), "#!/bin/sh\necho 1.1.0\n");
  EXPECT_FALSE(fs::exists(hub_ / ".old-demo"));
  EXPECT_TRUE(json::parse(post("/api/hub/check-updates", "{}").body)["data"].empty());
}

TEST_F(HubInstall, CraftedArchivesFailAndLeaveTheOldInstallAlone) {
  serve_index(offer("demo", "1.0.0", "demo-1.zip", demo_files("1.0.0")));
  ASSERT_EQ(op("/api/hub/install", "demo")["success"], true);
  events();
  sink_->take();
  const auto manifest = demo_manifest("2.0.0");
  struct Bad {
    std::string name;
    std::vector<HubZipEntry> files;
    std::optional<std::uint64_t> size;
    std::optional<std::string> digest;
    std::string says;
  };
  const std::vector<Bad> cases = {
      {"wrong-digest", demo_files("2.0.0"), std::nullopt, std::string(64, 'a'), "checksum mismatch"},
      {"dotdot", {{"corlin-extension.json", manifest}, {"../x.txt", "x"}}, std::nullopt, std::nullopt, "escapes"},
      {"absolute", {{"corlin-extension.json", manifest}, {"/tmp/hub-installer-abs.txt", "x"}}, std::nullopt,
       std::nullopt, "escapes"},
      {"link-out", {{"corlin-extension.json", manifest}, {"l", "", kZipLink, "../../.."}}, std::nullopt, std::nullopt,
       "escapes"},
      {"link-abs", {{"corlin-extension.json", manifest}, {"l", "", kZipLink, "/etc"}}, std::nullopt, std::nullopt,
       "is an absolute symlink to '/etc'"},
      {"dot-link", {{"corlin-extension.json", manifest}, {"a", "", kZipLink, "."}, {"a/../x.txt", "x"}}, std::nullopt,
       std::nullopt, "escapes"},
      {"chained", {{"corlin-extension.json", manifest}, {"s", "", kZipLink, "."}, {"up", "", kZipLink, "s/.."}},
       std::nullopt, std::nullopt, "escapes"},
      {"too-big", {{"corlin-extension.json", manifest}, {"big", std::string(4000, 'x')}}, 1000, std::nullopt,
       "exceeds unpack limit"},
      // Incompressible: the archive itself runs far past what it declares.
      {"longer", {{"corlin-extension.json", manifest}, {"big", noise(6 << 20)}}, 1000, std::nullopt,
       "body exceeds " + std::to_string(hub::archive_download_limit(1000)) + " bytes"},
      {"no-manifest", {{"readme.txt", "x"}}, std::nullopt, std::nullopt, "Manifest not found: "},
      {"bad-manifest", {{"corlin-extension.json", R"({"name":"demo","version":"two"})"}}, std::nullopt, std::nullopt,
       "two"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_index(offer("demo", "2.0.0", c.name + ".zip", c.files, c.size, c.digest));
    run_coroutine(installer_->index().force_refresh_index());
    const auto result = op("/api/hub/update", "demo");
    EXPECT_EQ(result["success"], false);
    const std::string msg = result.value("msg", "");
    EXPECT_EQ(msg.rfind("Remote update failed: ", 0), 0u) << msg;
    EXPECT_NE(msg.find(c.says), std::string::npos) << msg;
    EXPECT_EQ(events(), (std::vector<std::string>{"updating demo", "failed demo " + msg}));
    EXPECT_EQ(read_text_file(hub_ / "demo" / "bin" / "run"), "#!/bin/sh\necho 1.0.0\n");
    EXPECT_EQ(hub_entries(), (std::vector<std::string>{".hub-install.lock", ".index-fetched-at", "demo", "index.json"}));
  }
  EXPECT_EQ(peer_.count("/hub/longer.zip"), 1u) << "an archive past its size is not fetched again";
  EXPECT_FALSE(fs::exists(hub_.parent_path() / "x.txt"));
  EXPECT_FALSE(fs::exists("/tmp/hub-installer-abs.txt"));
  EXPECT_TRUE(sink_->take().empty()) << "a failure touches no agent";

  // No digest: refused before anything is fetched or written.
  const auto before = archive_requests();
  serve_index(R"({"name":"plain","version":"1.0.0","download_url":")" + peer_.base() + R"(/hub/demo-1.zip"},)" +
              R"({"name":"mixed","version":"1.0.0","download_url":"x","dist":{"linux-x64":{"tarball":"t","integrity":"aa"}}},)" +
              R"({"name":"elsewhere","version":"1.0.0","dist":{"darwin-x64":{"tarball":"t","integrity":"aa"}}})");
  run_coroutine(installer_->index().force_refresh_index());
  const auto plain = op("/api/hub/install", "plain");
  EXPECT_EQ(plain["msg"], "Remote installation failed: Remote hub operation failed: extension 'plain' has no integrity "
                          "digest; refusing unauthenticated install");
  EXPECT_EQ(op("/api/hub/install", "mixed")["msg"], "Remote installation failed: Remote hub operation failed: extension "
                                                    "'mixed' has no integrity digest; refusing unauthenticated install");
  EXPECT_EQ(op("/api/hub/install", "elsewhere")["msg"],
            "Remote installation failed: Remote hub operation failed: no dist artifact for 'elsewhere' on this platform");
  EXPECT_EQ(archive_requests(), before);
  EXPECT_FALSE(fs::exists(hub_ / "plain"));

  // Names that would reach outside the folder, or the hub directory itself.
  for (const std::string& name : {std::string("../x"), std::string("."), std::string("\0", 1), std::string("a/b")}) {
    events();
    const auto r = op("/api/hub/install", name);
    EXPECT_EQ(r["msg"], "Invalid extension name: '" + name + "'");
    EXPECT_EQ(events(), (std::vector<std::string>{"installing " + name, "failed " + name + " " + r["msg"].get<std::string>()}));
    EXPECT_EQ(op("/api/hub/uninstall", name)["msg"], r["msg"]);
  }
  EXPECT_TRUE(fs::exists(hub_ / "demo" / "bin" / "run"));
  EXPECT_EQ(op("/api/hub/install", "ghost")["msg"], "Extension 'ghost' not found in hub index");
  EXPECT_EQ(op("/api/hub/update", "ghost")["msg"], "Extension 'ghost' not found in hub index");

  // Bodies: only a rejected body is an error answer, and it publishes nothing.
  events();
  EXPECT_EQ(post("/api/hub/install", "{}").status, 400);
  EXPECT_EQ(json::parse(post("/api/hub/update", R"({"nam":"x"})").body)["error"], "Invalid JSON request body.");
  EXPECT_EQ(ht::http("POST", server_->url("/api/hub/install"), {"Content-Type: text/plain"}, R"({"name":"d"})").status, 415);
  EXPECT_TRUE(events().empty());
}

// A program from the folder, started as a real child: its command line
// holds the folder's path.
pid_t run_from(const fs::path& dir) {
  fs::create_directories(dir / "bin");
  fs::copy_file("/bin/sleep", dir / "bin" / "sleep", fs::copy_options::overwrite_existing);
  const std::string prog = (dir / "bin" / "sleep").string();
  char* argv[] = {const_cast<char*>(prog.c_str()), const_cast<char*>("300"), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, environ), 0);
  return pid;
}

TEST_F(HubInstall, UninstallStopsTheFolderProcessesAndSparesASibling) {
  serve_index(offer("demo", "1.0.0", "demo-1.zip", demo_files("1.0.0")) + "," +
              offer("demobar", "1.0.0", "demo-1.zip", demo_files("1.0.0")));
  ASSERT_EQ(op("/api/hub/install", "demo")["success"], true);
  const pid_t inside = run_from(hub_ / "demo");
  const pid_t sibling = run_from(hub_ / "demobar");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  events();
  sink_->take();
  LogCapture logs;
  EXPECT_EQ(op("/api/hub/uninstall", "demo"), json::parse(R"({"success":true})"));
  EXPECT_EQ(events(), (std::vector<std::string>{"uninstalled demo"}));
  int status = 0;
  ASSERT_EQ(::waitpid(inside, &status, 0), inside);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_FALSE(kalvex_test::process_gone(sibling)) << "a folder whose name only starts the same is spared";
  EXPECT_FALSE(fs::exists(hub_ / "demo"));
  EXPECT_TRUE(fs::exists(hub_ / "demobar"));
  const auto killed = logs.with_message("hub: stopped processes holding the extension directory");
  ASSERT_EQ(killed.size(), 1u);
  EXPECT_EQ(killed[0].fields["killed"], 1) << killed[0].fields.dump();
  // The sink's failure is only logged.
  EXPECT_EQ(sink_->take(), (std::vector<std::string>{"remove demo"}));
  EXPECT_TRUE(logs.contains("hub: agent contribution removal failed (non-fatal)"));
  EXPECT_TRUE(run_coroutine(registry_->get_loaded_extensions()).empty() ||
              run_coroutine(registry_->get_loaded_extensions()).at(0).name != "demo");
  ::kill(sibling, SIGKILL);
  ::waitpid(sibling, &status, 0);

  EXPECT_EQ(op("/api/hub/uninstall", "demo")["msg"], "Extension 'demo' is not installed");
  EXPECT_EQ(events(), (std::vector<std::string>{"failed demo Extension 'demo' is not installed"}));
  EXPECT_EQ(op("/api/hub/update", "demo")["msg"], "Extension not installed: " + (hub_ / "demo").string());
}

TEST_F(HubInstall, TwoInstallsOfOneNameFetchOnce) {
  serve_index(offer("demo", "1.0.0", "demo-1.zip", demo_files("1.0.0")));
  run_coroutine(installer_->index().force_refresh_index());
  std::vector<bool> done;
  std::mutex m;
  std::vector<std::thread> both;
  for (int i = 0; i < 2; ++i) {
    both.emplace_back([&] {
      const bool ok = op("/api/hub/install", "demo")["success"].get<bool>();
      std::lock_guard lock(m);
      done.push_back(ok);
    });
  }
  for (auto& t : both) t.join();
  EXPECT_EQ(done, (std::vector<bool>{true, true}));
  EXPECT_EQ(archive_requests(), 1u);
}

TEST_F(HubInstall, AStalledDownloadHoldsUpNoOtherInstall) {
  // The slow archive comes from a server of its own, whose end ends it.
  ScopedEnv stall("KALVEX_HUB_DOWNLOAD_STALL_MS", "300000");
  auto slow = std::make_unique<kalvex_test::HttpServer>([](const std::string&) {
    kalvex_test::HttpResponse r;
    r.body = std::string(100000, 'x');
    r.stall_after = 1000;
    return r;
  });
  const auto demo = offer("demo", "1.0.0", "demo-1.zip", demo_files("1.0.0"));
  serve_index(demo + R"(,{"name":"slow","version":"1.0.0","dist":{"tarball":")" + slow->base() +
              R"(/slow.zip","integrity":")" + std::string(64, 'a') + R"("}})");
  run_coroutine(installer_->index().force_refresh_index());
  std::optional<json> slow_result;
  std::thread waiting([&] { slow_result = op("/api/hub/install", "slow"); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (slow->count("/slow.zip") == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(slow->count("/slow.zip"), 1u);
  // While it stalls, in its own staging folder, another install goes through.
  EXPECT_EQ(op("/api/hub/install", "demo"), json::parse(R"({"success":true})"));
  EXPECT_EQ(read_text_file(hub_ / "demo" / "bin" / "run"), "#!/bin/sh\necho 1.0.0\n");
  EXPECT_FALSE(slow_result.has_value());
  slow.reset();
  waiting.join();
  ASSERT_TRUE(slow_result);
  EXPECT_EQ((*slow_result)["success"], false) << *slow_result;
  EXPECT_EQ(hub_entries(), (std::vector<std::string>{".hub-install.lock", ".index-fetched-at", "demo", "index.json"}));
}

TEST(HubRecovery, ADeadInstallsFoldersGoAndALiveOnesStay) {
  TempDir tmp;
  const auto hub = tmp.path() / "extensions";
  auto manifest = [](const std::string& name) { return R"({"name":")" + name + R"(","version":"1.0.0"})"; };
  hub_put_file(hub / ".staging-dead-1" / "corlin-extension.json", manifest("dead"));
  hub_put_file(hub / ".staging-live-2" / "corlin-extension.json", manifest("live"));
  hub_put_file(hub / ".old-gone" / "corlin-extension.json", manifest("gone"));  // died between the renames
  hub_put_file(hub / ".old-kept" / "corlin-extension.json", manifest("kept-old"));
  hub_put_file(hub / "kept" / "corlin-extension.json", manifest("kept"));
  hub_put_file(hub / ".staging-file-3", "not a folder");
  // Before any clean-up, the scan already leaves the work folders out.
  std::vector<std::string> names;
  for (const auto& e : loader::scan_directory(hub, ExtensionSource::Local)) names.push_back(e.manifest.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kept"}));

  auto live = hub::claim_staging_dir(hub / ".staging-live-2");
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_EQ(hub::recover_interrupted_installs(hub), 3u);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(hub)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".staging-live-2", "gone", "kept"}));
  EXPECT_EQ(read_text_file(hub / "kept" / "corlin-extension.json"), manifest("kept"));
  EXPECT_EQ(read_text_file(hub / "gone" / "corlin-extension.json"), manifest("gone"));
  *live = hub::StagingClaim();
  EXPECT_EQ(hub::recover_interrupted_installs(hub), 1u);
  EXPECT_FALSE(fs::exists(hub / ".staging-live-2"));
}

TEST_F(HubInstall, LocalEnginesWriteTheirFolderOnce) {
  serve_index(R"({"name":"market","version":"1.0.0"})");
  auto create = [&](const json& body) {
    auto r = post("/api/hub/local-engines", body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body)["data"];
  };
  const json adapter = {{"id", " cli "}, {"name", "My CLI"}, {"cliCommand", "/usr/bin/env"}, {"acpArgs", {"--acp"}}};
  EXPECT_EQ(create({{"name", "mine"}, {"adapter", adapter}, {"icon_svg", "  <svg/>  "}}),
            json::parse(R"({"success":true,"agent_id":"ext:mine:cli"})"));
  EXPECT_EQ(read_text_file(hub_ / "mine" / "corlin-extension.json"), R"({
  "author": "local",
  "contributes": {
    "acpAdapters": [
      {
        "acp_args": [
          "--acp"
        ],
        "cli_command": "/usr/bin/env",
        "cli_host_path": true,
        "icon": "resources/icon.svg",
        "id": " cli ",
        "name": "My CLI"
      }
    ]
  },
  "description": null,
  "displayName": "My CLI",
  "name": "mine",
  "version": "1.0.0"
})");
  EXPECT_EQ(read_text_file(hub_ / "mine" / "resources" / "icon.svg"), "<svg/>");
  EXPECT_EQ(events(), (std::vector<std::string>{"installed mine"}));
  EXPECT_EQ(sink_->take(), (std::vector<std::string>{"sync mine mine  cli "}));
  const auto adapters = run_coroutine(registry_->get_acp_adapters());
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_EQ(adapters[0].avatar, "/api/extensions/mine/assets/resources/icon.svg");

  // Without an icon: an empty resources folder and no "icon" key.
  EXPECT_EQ(create({{"name", "plain"}, {"adapter", {{"id", "p"}, {"name", "P"}, {"cli_command", "p"}}}})["success"], true);
  EXPECT_TRUE(fs::is_empty(hub_ / "plain" / "resources"));
  EXPECT_EQ(read_text_file(hub_ / "plain" / "corlin-extension.json").find("icon"), std::string::npos);

  struct Refused {
    json body;
    std::string msg;
  };
  const std::vector<Refused> refused = {
      {{{"name", "../x"}, {"adapter", adapter}}, "Invalid extension name: '../x'"},
      {{{"name", "System-tool"}, {"adapter", adapter}}, "extension name 'System-tool' uses reserved prefix 'system-'"},
      {{{"name", "mine"}, {"adapter", {{"name", "n"}, {"cliCommand", "c"}}}}, "invalid adapter definition: missing field `id`"},
      {{{"name", "mine"}, {"adapter", {{"id", "  "}, {"name", "n"}, {"cliCommand", "c"}}}}, "adapter id must not be empty"},
      {{{"name", "mine"}, {"adapter", {{"id", "i"}, {"name", " "}, {"cliCommand", "c"}}}}, "adapter name must not be empty"},
      {{{"name", "mine"}, {"adapter", {{"id", "i"}, {"name", "n"}}}}, "adapter cliCommand must not be empty"},
      {{{"name", "mine"}, {"adapter", adapter}}, "An engine named 'mine' already exists"},
      {{{"name", "market"}, {"adapter", adapter}}, "An engine named 'market' already exists in the engine market"},
      {{{"name", "new"}, {"adapter", adapter}, {"icon_svg", "<p/>"}}, "icon must be an SVG file"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.body.dump());
    EXPECT_EQ(create(r.body), (json{{"success", false}, {"msg", r.msg}}));
  }
  EXPECT_EQ(create({{"name", "my-system-tool"}, {"adapter", adapter}})["success"], true);
  EXPECT_FALSE(fs::exists(hub_ / "new"));
  EXPECT_EQ(post("/api/hub/local-engines", R"({"name":"x"})").status, 400);
  EXPECT_EQ(post("/api/hub/local-engines", R"({"name":"x","name":"y","adapter":{}})").status, 400);

  // An engine is uninstalled like any hub folder.
  events();
  EXPECT_EQ(op("/api/hub/uninstall", "plain")["success"], true);
  EXPECT_FALSE(fs::exists(hub_ / "plain"));
}

const fs::path kProbePeer = fixtures_dir() / "acp_probe_peer.cjs";

std::vector<std::string> step_texts(const std::vector<kalvex::api::LocalCliProbeStep>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) out.push_back(s.id + (s.ok ? " ok" : " " + s.error.value_or("?")));
  return out;
}

// A peer that exits before reading its request closes the pipe the walk
// writes to; the server ignores SIGPIPE for its whole life, so do these.
void hub_ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

TEST(HubProbe, TheWalkReportsEachStageAndLeavesNoProcess) {
  hub_ignore_sigpipe();
  kalvex_test::become_subreaper();
  const auto node = kalvexcore_runtime::resolver::resolve_command_path("node");
  ASSERT_TRUE(node);
  struct Walk {
    std::string mode;
    std::vector<std::string> steps;
  };
  const std::vector<Walk> walks = {
      {"ok", {"initialize ok", "session/new ok", "session/prompt ok", "session/close ok"}},
      {"spawn-child", {"initialize ok", "session/new ok", "session/prompt ok", "session/close ok"}},
      {"banner", {"initialize non-JSON line on stdout (log lines must go to stderr): "}},
      {"permission",
       {"initialize ok", "session/new ok", "session/prompt unexpected notification method \"session/request_permission\""}},
      {"wrong-id", {"initialize unexpected reply id 7, expected 1"}},
      {"string-id", {"initialize reply line without an id"}},
      {"empty-session", {"initialize ok", "session/new session/new reply carried no sessionId"}},
      {"silent", {"initialize initialize timed out after 0.3s"}},
      {"exit", {"initialize CLI exited before replying to initialize"}},
  };
  local_engines::AcpWalkTimeouts quick{std::chrono::milliseconds(300), std::chrono::milliseconds(3000),
                                       std::chrono::milliseconds(3000), std::chrono::milliseconds(3000)};
  for (const auto& w : walks) {
    SCOPED_TRACE(w.mode);
    auto steps = step_texts(run_coroutine(
        local_engines::acp_walk_with_timeouts(*node, {kProbePeer.string(), w.mode}, w.mode == "silent" ? quick : local_engines::AcpWalkTimeouts{})));
    ASSERT_EQ(steps.size(), w.steps.size()) << ::testing::PrintToString(steps);
    for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i].rfind(w.steps[i], 0), 0u) << steps[i];
    EXPECT_TRUE(kalvex_test::settle_descendants().empty()) << "the peer and what it started are gone";
  }
  auto missing = run_coroutine(local_engines::acp_walk("/nonexistent/agent", {}));
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].id, "initialize");
  EXPECT_EQ(missing[0].error.value_or("").rfind("spawn failed: ", 0), 0u);
}

TEST_F(HubInstall, TheProbeResolvesRunsTheVersionAndWalks) {
  hub_ignore_sigpipe();
  kalvex_test::become_subreaper();
  auto probe = [&](const json& body) {
    auto r = post("/api/hub/local-engines/probe", body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body)["data"];
  };
  EXPECT_EQ(probe({{"command", "  "}}), json::parse(R"({"found":false,"error":"command must not be empty"})"));
  EXPECT_EQ(probe({{"command", "no de"}})["error"],
            "command must be a single executable name or an absolute path without spaces");
  EXPECT_EQ(probe({{"command", "a\xE2\x80\x83" "b"}})["found"], false);
  EXPECT_EQ(probe({{"command", "/tmp"}}), json::parse(R"({"found":false,"error":"no such file: /tmp"})"));
  EXPECT_EQ(probe({{"command", "no-such-cli-anywhere"}})["error"], "`no-such-cli-anywhere` not found on PATH");

  // node prints its own version for "--version", whatever follows it.
  const auto ok = probe({{"command", " node "}, {"args", {kProbePeer.string(), "ok"}}});
  EXPECT_EQ(ok["found"], true);
  EXPECT_EQ(ok["resolved_path"], kalvexcore_runtime::resolver::resolve_command_path("node")->string());
  EXPECT_EQ(ok["version"].get<std::string>().rfind("v", 0), 0u) << ok.dump();
  EXPECT_FALSE(ok.contains("error"));
  EXPECT_EQ(ok["steps"].size(), 4u) << ok.dump();

  // A version run that fails with a line on stderr still walks.
  const auto script = tmp_.path() / "cli.sh";
  hub_put_file(script, "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'no version here' >&2; exit 1; fi\nexit 0\n");
  fs::permissions(script, fs::perms::owner_all);
  const auto failed = probe({{"command", script.string()}});
  EXPECT_EQ(failed["error"], "`--version` failed: no version here");
  EXPECT_FALSE(failed.contains("version"));
  EXPECT_EQ(failed["steps"][0]["id"], "initialize");
  const auto quiet = tmp_.path() / "quiet.sh";
  hub_put_file(quiet, "#!/bin/sh\nif [ \"$1\" = --version ]; then printf '\\n\\n 2.0 \\r\\n'; sleep 300 >/dev/null 2>&1 & fi\nexit 0\n");
  fs::permissions(quiet, fs::perms::owner_all);
  const auto crlf = probe({{"command", quiet.string()}});
  EXPECT_EQ(crlf["version"], "2.0") << crlf.dump();
  const auto status = tmp_.path() / "status.sh";
  hub_put_file(status, "#!/bin/sh\nexit 4\n");
  fs::permissions(status, fs::perms::owner_all);
  EXPECT_EQ(probe({{"command", status.string()}})["error"], "`--version` failed: exited with status exit status: 4");
  EXPECT_TRUE(kalvex_test::settle_descendants().empty()) << "what the version runs left is gone";

  // A version run that never ends: the limit, and no walk.
  const auto slow = tmp_.path() / "slow.sh";
  hub_put_file(slow, "#!/bin/sh\nexec sleep 300\n");
  fs::permissions(slow, fs::perms::owner_all);
  EXPECT_EQ(probe({{"command", slow.string()}}),
            json::parse(R"({"found":true,"resolved_path":")" + slow.string() + R"(","error":"`--version` timed out after 5s"})"));
  EXPECT_TRUE(kalvex_test::settle_descendants().empty());
  EXPECT_EQ(post("/api/hub/local-engines/probe", R"({"args":[]})").status, 400);
}

}  // namespace
}  // namespace kalvexcore_extension::testing
