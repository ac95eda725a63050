#include <boost/asio/detached.hpp>

#include <random>
#include <thread>

#include "kalvexcore-common/version.hpp"
#include "kalvexcore-runtime/cache.hpp"
#include "kalvexcore-runtime/http_client.hpp"
#include "kalvexcore-runtime/managed_resources.hpp"
#include "kalvexcore-runtime/node_runtime.hpp"
#include "kalvexcore-runtime/platform.hpp"
#include "kalvexcore-runtime/spawn.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"

namespace {

using namespace kalvex_test;
namespace nr = kalvexcore_runtime::node_runtime;
namespace managed = kalvexcore_runtime::node_runtime::managed;
using kalvexcore_runtime::RuntimeFailureKind;
using kalvexcore_runtime::RuntimeStatusPhase;
using std::chrono::milliseconds;

std::string dir_name() { return managed::platform_spec()->directory_name(); }
std::string archive_path() { return "/v24.20.0/" + dir_name() + ".tar.gz"; }

HttpResponse reply(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST(DownloadSources, MirrorReplacesTheBuiltInBases) {
  {
    ScopedEnv m("KALVEX_NODE_DIST_MIRROR", "  http://mirror.test/base//  ");
    EXPECT_EQ(managed::node_dist_bases(), std::vector<std::string>{"http://mirror.test/base"});
  }
  {
    ScopedEnv m("KALVEX_NODE_DIST_MIRROR", "   ");
    EXPECT_EQ(managed::node_dist_bases(),
              (std::vector<std::string>{std::string(managed::kOfficialDistBase), std::string(managed::kMirrorDistBase)}));
  }
  const auto spec = *managed::platform_spec();
  const auto official = managed::ManagedNodeDownloadSource::from_base(managed::kOfficialDistBase, spec);
  EXPECT_EQ(official.url, std::string(managed::kOfficialDistBase) + archive_path());
  EXPECT_EQ(official.source, "nodejs.org");
  EXPECT_EQ(official.sha256, managed::default_download_settings().expected_sha256);
  EXPECT_EQ(managed::ManagedNodeDownloadSource::from_base("http://m", spec).source, "http://m");
}

TEST(DownloadTexts, Wording) {
  using K = kalvexcore_runtime::http_client::HttpError::Kind;
  EXPECT_EQ(managed::http_step_error("download archive", "u", {K::Status, 404, ""}), "download archive returned HTTP 404 for u");
  EXPECT_EQ(managed::http_step_error("download archive", "u", {K::Timeout, 0, ""}), "download archive timed out after 600s for u");
  EXPECT_EQ(managed::http_step_error("download archive", "u", {K::Connect, 0, "refused"}),
            "download archive connect failed for u: refused");
  EXPECT_EQ(managed::http_step_error("read archive body", "u", {K::Other, 0, "reset"}), "read archive body failed for u: reset");
  EXPECT_EQ(managed::download_progress_message("u", 5 * 1048576 + 10, 12 * 1048576), "downloading managed Node runtime from u (5MB / 12MB)");
  EXPECT_EQ(managed::download_progress_message("u", 1048575, std::nullopt), "downloading managed Node runtime from u (0MB)");
  EXPECT_EQ(managed::download_progress_message("u", 1048576, 0), "downloading managed Node runtime from u (1MB)");
}

TEST(DownloadTexts, ChecksumIgnoresLetterCaseButNotLength) {
  TempDir dir;
  write_file(dir / "a", "abc");
  const std::string sum = sha256_file(dir / "a");
  std::string upper = sum;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(managed::verify_archive_checksum(dir / "a", upper).has_value());
  EXPECT_EQ(managed::verify_archive_checksum(dir / "a", sum.substr(1)).error().message,
            "managed node archive checksum mismatch for " + (dir / "a").string() + ": expected " + sum.substr(1) + ", got " + sum);
}

class DownloadTest : public ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    kalvexcore_runtime::cache::init(dir_ / "data");
    kalvexcore_runtime::managed_resources::set_managed_resources_mode(
        kalvexcore_runtime::managed_resources::ManagedResourcesMode::Download);
    managed::set_download_settings(managed::default_download_settings());
  }

  // A distribution archive of a small fake Node.js, padded with extra bytes.
  std::string build_archive(std::size_t padding = 0, const std::string& npm_body = "exit 0") {
    const auto tree = dir_ / "tree";
    make_fake_node_root(tree, "v24.20.0", npm_body);
    auto entries = tree_entries(tree, dir_name());
    if (padding) {
      std::mt19937 rng(7);
      std::string blob(padding, '\0');
      for (auto& c : blob) c = static_cast<char>(rng());
      entries.push_back({ArchiveEntry::Type::File, dir_name() + "/share/blob", blob});
    }
    write_tar_gz(dir_ / "dist.tar.gz", entries);
    fs::remove_all(tree);
    return read_file(dir_ / "dist.tar.gz");
  }

  void use_digest(const std::string& body) {
    write_file(dir_ / "digest-input", body);
    auto s = managed::default_download_settings();
    s.expected_sha256 = sha256_file(dir_ / "digest-input");
    s.chunk_timeout = std::chrono::seconds(1);
    managed::set_download_settings(s);
  }

  fs::path install_dir() const { return dir_ / "data/runtime/node" / dir_name(); }

  std::vector<std::string> messages(RuntimeStatusPhase phase) const {
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.phase == phase) out.push_back(e.message);
    }
    return out;
  }

  TempDir dir_;
  std::vector<nr::NodeRuntimeProgress> events_;
  nr::NodeRuntimeProgressReporter reporter_ = [this](nr::NodeRuntimeProgress p) { events_.push_back(std::move(p)); };
};

TEST_F(DownloadTest, DownloadsVerifiesAndUnpacksFromTheMirror) {
  const std::string body = build_archive(12 * 1024 * 1024 + 100000);
  use_digest(body);
  HttpServer server([&](const std::string& path) {
    HttpResponse r;
    if (path == "/dist" + archive_path()) r.body = body;
    else r.status = 404;
    return r;
  });
  ScopedEnv m("KALVEX_NODE_DIST_MIRROR", server.base() + "/dist//");
  auto r = run_coroutine(nr::ensure_node_runtime_with_reporter(&reporter_));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->version.to_string(), "24.20.0");
  EXPECT_EQ(r->root, install_dir());
  const std::string url = server.base() + "/dist" + archive_path();
  const auto total = std::to_string(body.size() / 1048576);
  EXPECT_EQ(messages(RuntimeStatusPhase::Downloading),
            (std::vector<std::string>{"downloading managed Node runtime from " + url,
                                      "downloading managed Node runtime from " + url + " (0MB / " + total + "MB)",
                                      "downloading managed Node runtime from " + url + " (5MB / " + total + "MB)",
                                      "downloading managed Node runtime from " + url + " (10MB / " + total + "MB)"}));
  EXPECT_EQ(messages(RuntimeStatusPhase::Extracting),
            std::vector<std::string>{"extracting managed Node runtime into " + (dir_ / "data/runtime/node").string()});
  EXPECT_EQ(events_.back().message, "managed Node runtime 24.20.0 is ready");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].user_agent, "kalvexcore/" + std::string(kalvex::kVersion));
  EXPECT_FALSE(fs::exists(dir_ / ("data/runtime/node/" + dir_name() + ".download")));
  EXPECT_TRUE(fs::exists(dir_ / "data/runtime/node/node-runtime-install.lock"));
}

TEST_F(DownloadTest, WithoutContentLengthProgressShowsOnlyTheAmount) {
  const std::string body = build_archive();
  use_digest(body);
  HttpServer server([&](const std::string&) {
    HttpResponse r;
    r.body = body;
    r.content_length = false;
    return r;
  });
  ScopedEnv m("KALVEX_NODE_DIST_MIRROR", server.base());
  auto r = run_coroutine(nr::ensure_node_runtime_with_reporter(&reporter_));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(messages(RuntimeStatusPhase::Downloading)[1],
            "downloading managed Node runtime from " + server.base() + archive_path() + " (0MB)");
}

TEST_F(DownloadTest, NotFoundFailsWithTheStatus) {
  use_digest("");
  HttpServer server([](const std::string&) { return reply(404, "gone"); });
  ScopedEnv m("KALVEX_NODE_DIST_MIRROR", server.base());
  auto r = run_coroutine(nr::ensure_node_runtime_with_reporter(&reporter_));
  ASSERT_FALSE(r.has_value());
  const std::string url = server.base() + archive_path();
  EXPECT_EQ(r.error().message, "managed node runtime download failed from all sources (" + server.base() +
                                   ": download archive returned HTTP 404 for " + url + ")");
  EXPECT_EQ(events_.back().phase, RuntimeStatusPhase::Failed);
  EXPECT_EQ(events_.back().failure_kind, RuntimeFailureKind::HttpStatus);
  EXPECT_EQ(events_.back().status_code, 404);
}

TEST_F(DownloadTest, ChecksumMismatchUnpacksNothing) {
  const std::string body = build_archive();
  use_digest("something else");
  HttpServer server([&](const std::string&) { return reply(200, body); });
  ScopedEnv m("KALVEX_NODE_DIST_MIRROR", server.base());
  auto r = run_coroutine(nr::ensure_node_runtime_with_reporter(&reporter_));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("managed node archive checksum mismatch for "), std::string::npos) << r.error().message;
  EXPECT_EQ(events_.back().failure_kind, RuntimeFailureKind::ChecksumMismatch);
  EXPECT_FALSE(fs::exists(install_dir()));
  EXPECT_TRUE(messages(RuntimeStatusPhase::Extracting).empty());
}

TEST(DownloadSources, PinnedDigestsAreThoseOfTheRelease) {
  namespace platform = kalvexcore_runtime::platform;
  EXPECT_EQ(platform::kNodeArchiveSha256LinuxX64, "855d581f8a4eb1a8117e3426de25fe02770592febcfb31369aee1ffbfee9e8ec");
  EXPECT_EQ(platform::kNodeArchiveSha256DarwinX64, "9e5b2644cf107befb6aefca676b96d3296bc10138096f022ed378d6233ed81f4");
  EXPECT_EQ(managed::default_download_settings().expected_sha256, platform::kNodeArchiveSha256);
  EXPECT_EQ(platform::kNodeArchiveSha256, platform::kNodeArchiveSha256LinuxX64);
}

// Without any test setting the pinned digest decides: a mirror serving another
// build of the archive fails before anything lands in the node root.
TEST_F(DownloadTest, AMirrorArchiveOtherThanThePinnedOneIsRefused) {
  const std::string body = build_archive();
  HttpServer server([&](const std::string&) { return reply(200, body); });
  ScopedEnv m("KALVEX_NODE_DIST_MIRROR", server.base());
  auto r = run_coroutine(nr::ensure_node_runtime_with_reporter(&reporter_));
  ASSERT_FALSE(r.has_value());
  write_file(dir_ / "served", body);
  const auto archive = dir_ / ("data/runtime/node/" + dir_name() + ".download");
  EXPECT_EQ(r.error().message, "managed node runtime download failed from all sources (" + server.base() +
                                   ": managed node archive checksum mismatch for " + archive.string() + ": expected " +
                                   std::string(kalvexcore_runtime::platform::kNodeArchiveSha256) + ", got " +
                                   sha256_file(dir_ / "served") + ")");
  EXPECT_EQ(events_.back().failure_kind, RuntimeFailureKind::ChecksumMismatch);
  EXPECT_TRUE(messages(RuntimeStatusPhase::Extracting).empty());
  EXPECT_FALSE(fs::exists(install_dir()));
  for (const auto& e : fs::directory_iterator(dir_ / "data/runtime/node")) {
    const auto name = e.path().filename().string();
    EXPECT_TRUE(name == "node-runtime-install.lock" || name == dir_name() + ".download") << name;
  }
}

TEST_F(DownloadTest, AStalledBodyTimesOut) {
  const std::string body = build_archive(200000);
  use_digest(body);
  HttpServer server([&](const std::string&) {
    HttpResponse r;
    r.body = body;
    r.stall_after = 1000;
    return r;
  });
  ScopedEnv m("KALVEX_NODE_DIST_MIRROR", server.base());
  const auto start = std::chrono::steady_clock::now();
  auto r = run_coroutine(nr::ensure_node_runtime_with_reporter(&reporter_));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("read archive body timed out after 1s for " + server.base() + archive_path()),
            std::string::npos)
      << r.error().message;
  EXPECT_EQ(events_.back().failure_kind, RuntimeFailureKind::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(DownloadTest, AFailedValidationDownloadsOnceMore) {
  const std::string body = build_archive(0, "exit 9");
  use_digest(body);
  HttpServer server([&](const std::string&) { return reply(200, body); });
  ScopedEnv m("KALVEX_NODE_DIST_MIRROR", server.base());
  // npm answers --version but nothing else; make it fail --version too.
  auto r = run_coroutine(nr::ensure_node_runtime_with_reporter(&reporter_));
  ASSERT_TRUE(r.has_value()) << r.error().message;  // npm --version works in the fake
  EXPECT_EQ(server.count(archive_path()), 1u);

  fs::remove_all(install_dir());
  nr::reset_managed_runtime_cache_for_tests();
  const auto tree = dir_ / "tree2";
  make_fake_node_root(tree);
  write_script(tree / "bin/npm", "exit 5");
  write_tar_gz(dir_ / "broken.tar.gz", tree_entries(tree, dir_name()));
  const std::string broken = read_file(dir_ / "broken.tar.gz");
  use_digest(broken);
  HttpServer second([&](const std::string&) { return reply(200, broken); });
  ScopedEnv m2("KALVEX_NODE_DIST_MIRROR", second.base());
  events_.clear();
  auto bad = run_coroutine(nr::ensure_node_runtime_with_reporter(&reporter_));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "npm exited with exit status: 5; retry failed: npm exited with exit status: 5");
  EXPECT_EQ(second.count(archive_path()), 2u);
  EXPECT_EQ(events_.back().failure_kind, RuntimeFailureKind::Unknown);
}

TEST_F(DownloadTest, InstallLockMakesASecondProcessWait) {
  const auto lock = dir_ / "data/runtime/node/node-runtime-install.lock";
  const auto marker = dir_ / "held";
  auto holder = kalvexcore_runtime::spawn::Builder(KALVEX_RUNTIME_TEST_HELPER);
  holder.args({"hold-lock", lock.string(), marker.string()});
  boost::asio::io_context ctx;
  auto child = std::move(holder).spawn(ctx.get_executor());
  ASSERT_TRUE(child.has_value());
  while (!fs::exists(marker)) std::this_thread::sleep_for(milliseconds(5));
  std::thread release([&] {
    std::this_thread::sleep_for(milliseconds(300));
    fs::remove(marker);
  });
  const auto start = std::chrono::steady_clock::now();
  auto guard = managed::InstallLockGuard::acquire(lock, &reporter_);
  const auto waited = std::chrono::steady_clock::now() - start;
  release.join();
  ASSERT_TRUE(guard.has_value());
  EXPECT_GE(waited, milliseconds(250));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].phase, RuntimeStatusPhase::WaitingForLock);
  EXPECT_EQ(events_[0].message, "waiting for another process to finish preparing managed Node");
  std::optional<kalvexcore_runtime::spawn::ExitStatus> st;
  run_coroutine(ctx, [&]() -> boost::asio::awaitable<void> { st = *(co_await child->wait()); }());
  EXPECT_TRUE(st && st->success());
}

TEST_F(DownloadTest, TwoProcessesInstallingAtOnceDownloadOnce) {
  const std::string body = build_archive();
  use_digest(body);
  HttpServer server([&](const std::string&) {
    HttpResponse r;
    r.body = body;
    r.delay_before = milliseconds(500);
    return r;
  });
  ScopedEnv m("KALVEX_NODE_DIST_MIRROR", server.base());
  const std::string digest = managed::download_settings().expected_sha256;
  boost::asio::io_context ctx;
  std::vector<kalvexcore_runtime::spawn::Output> outs(2);
  auto install = [&](int i) -> boost::asio::awaitable<void> {
    auto b = kalvexcore_runtime::spawn::Builder(KALVEX_RUNTIME_TEST_HELPER);
    b.args({"install-node", (dir_ / "data").string(), digest});
    outs[i] = *(co_await std::move(b).output());
  };
  // Both installs at once: the runner waits for what the coroutine started.
  run_coroutine(ctx, [&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) boost::asio::co_spawn(ctx, install(i), boost::asio::detached);
    co_return;
  }());
  for (const auto& o : outs) {
    EXPECT_TRUE(o.status.success()) << o.stdout_bytes << o.stderr_bytes;
    EXPECT_NE(o.stdout_bytes.find("ok\t24.20.0"), std::string::npos) << o.stdout_bytes;
  }
  EXPECT_EQ(server.count(archive_path()), 1u);
  const bool someone_waited = outs[0].stdout_bytes.find("waiting_for_lock") != std::string::npos ||
                              outs[1].stdout_bytes.find("waiting_for_lock") != std::string::npos;
  EXPECT_TRUE(someone_waited);
}

}  // namespace
