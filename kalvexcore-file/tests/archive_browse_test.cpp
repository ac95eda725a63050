// Zip archives checked by tools no one here wrote (zipinfo, Python's
// zipfile), directory browsing, and images.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "file_test_support.hpp"
#include "kalvexcore-common/base64.hpp"

namespace kalvexcore_file {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using kalvex::json;
using test::FileServer;
using test::quote;
using test::run;

TEST(Zip, WritesDeflatedEntriesThatZipToolsRead) {
  FileServer s;
  std::ofstream(s.root / "source.bin") << std::string(5000, 'q');
  const fs::path dest = s.root / "out.zip";
  auto a = s.post("/api/fs/zip", {{"path", dest.native()},
                                  {"files",
                                   {{{"name", "docs/readme.txt"}, {"content", "hello hello hello"}},
                                    {{"name", "copy.bin"}, {"file_path", (s.root / "source.bin").native()}},
                                    {{"name", "both.txt"}, {"content", "inline"}, {"file_path", "/nonexistent"}},
                                    {{"name", "empty"}}}}});
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body["data"], true);

  int rc = 0;
  const std::string listing = run("zipinfo " + quote(dest) + " 2>&1", &rc);
  ASSERT_EQ(rc, 0) << listing;
  EXPECT_NE(listing.find("-rw-r--r--"), std::string::npos) << listing;
  EXPECT_NE(listing.find("docs/readme.txt"), std::string::npos);
  EXPECT_NE(listing.find("defN"), std::string::npos) << listing;  // deflate, normal level
  const std::string py =
      "import sys, zipfile, time\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist():\n"
      "    assert i.compress_type == 8, i\n"
      "    assert i.external_attr >> 16 == 0o100644, oct(i.external_attr)\n"
      "    assert i.create_system == 3\n"
      "    assert i.extra == b''\n"
      "    assert abs(time.mktime(i.date_time + (0, 0, -1)) - time.mktime(time.gmtime())) < 120\n"
      "print('|'.join(i.filename + '=' + str(len(z.read(i))) for i in z.infolist()))\n";
  std::ofstream(s.outside / "check.py") << py;
  const std::string checked = run("TZ=UTC python3 " + quote(s.outside / "check.py") + " " + quote(dest) + " 2>&1", &rc);
  EXPECT_EQ(rc, 0) << checked;
  EXPECT_EQ(checked, "docs/readme.txt=17|copy.bin=5000|both.txt=6|empty=0\n");
  EXPECT_EQ(run("unzip -p " + quote(dest) + " both.txt"), "inline");
}

TEST(Zip, AFailedJobKeepsTheEarlierFile) {
  FileServer s;
  const fs::path dest = s.root / "keep.zip";
  std::ofstream(dest) << "earlier";
  auto dup = s.post("/api/fs/zip", {{"path", dest.native()},
                                    {"files", {{{"name", "a"}, {"content", "1"}}, {{"name", "a"}, {"content", "2"}}}}});
  EXPECT_EQ(dup.status, 500);
  auto unreadable = s.post("/api/fs/zip", {{"path", dest.native()},
                                           {"files", {{{"name", "d"}, {"file_path", s.root.native()}}}}});
  EXPECT_EQ(unreadable.status, 500);
  std::ifstream in(dest);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "earlier");
  // Nothing else is left next to it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(s.root)) ++entries;
  EXPECT_EQ(entries, 1u);

  // Sources outside the roots: refused with a source root, accepted without.
  std::ofstream(s.outside / "o.txt") << "o";
  auto refused = s.post("/api/fs/zip", {{"path", (s.root / "o.zip").native()},
                                        {"source_root", (s.root).native()},
                                        {"files", {{{"name", "o"}, {"file_path", (s.outside / "o.txt").native()}}}}});
  EXPECT_EQ(refused.status, 403);
  auto accepted = s.post("/api/fs/zip", {{"path", (s.root / "o.zip").native()},
                                         {"files", {{{"name", "o"}, {"file_path", (s.outside / "o.txt").native()}}}}});
  EXPECT_EQ(accepted.body["data"], true);
  EXPECT_EQ(s.post("/api/fs/zip", {{"path", (s.root / "e.zip").native()}, {"files", json::array()}}).body["data"], true);
  EXPECT_EQ(s.post("/api/fs/zip", {{"path", (s.outside / "x.zip").native()}, {"files", json::array()}}).status, 403);
}

TEST(Zip, CancelEndsTheJobWithoutAnArchive) {
  FileServer s;
  // A large entry keeps the job busy long enough for the cancel to land
  // before the next entry.
  const fs::path big = s.root / "big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (int i = 0; i < 96; ++i) out << block;
  }
  const fs::path dest = s.root / "c.zip";
  std::ofstream(dest) << "earlier";
  json files = json::array();
  for (int i = 0; i < 8; ++i) files.push_back({{"name", "big" + std::to_string(i)}, {"file_path", big.native()}});
  auto* service = s.state->file_service.get();
  std::vector<ZipEntry> entries;
  for (const auto& f : files) entries.push_back({f["name"], std::nullopt, f["file_path"].get<std::string>()});
  auto job = [](FileService* svc, std::string path, std::vector<ZipEntry> e) -> awaitable<FileResult<bool>> {
    co_return co_await svc->create_zip(std::move(path), std::move(e), std::string("job-1"));
  };
  kalvex::testkit::RemoteCoroutine<FileResult<bool>> running(s.server->context().get_executor(),
                                                             job(service, dest.native(), std::move(entries)));
  bool cancelled = false;
  for (int i = 0; i < 200 && !cancelled; ++i) {
    cancelled = s.post("/api/fs/zip/cancel", {{"request_id", "job-1"}}).body["data"] == true;
    if (!cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(cancelled);
  auto result = running.get();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(s.post("/api/fs/zip/cancel", {{"request_id", "job-1"}}).body["data"], false);
  std::ifstream in(dest);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "earlier");
}

// A job that died (its process killed) leaves its partial archive; the next
// job for the same destination removes it, but not the partial of a job that
// is still writing (it holds its lock).
TEST(Zip, TheNextJobRemovesADeadJobsPartialArchive) {
  FileServer s;
  const fs::path dead = s.root / ".out.zip.partial-dead01";
  const fs::path live = s.root / ".out.zip.partial-live01";
  const fs::path other = s.root / ".other.zip.partial-dead02";
  for (const auto& p : {dead, live, other}) std::ofstream(p) << "PK";
  const int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto a = s.post("/api/fs/zip", {{"path", (s.root / "out.zip").native()}, {"files", {{{"name", "a"}, {"content", "1"}}}}});
  EXPECT_EQ(a.body["data"], true) << a.text;
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(other));
  ::close(held);
}

// Sets the test process's umask and gives the earlier one back.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

// A zip job learns the mask its archive gets without changing it: files that
// other threads create meanwhile keep every bit the mask takes away.
TEST(Zip, JobsLeaveTheUmaskOfOtherThreadsAlone) {
  kalvex::testkit::TempDir tmp;
  const ScopedUmask mask(077);
  FileService service(nullptr, {tmp.path()}, {});
  std::atomic<bool> done{false};
  std::atomic<int> created{0};
  std::atomic<int> unmasked{0};
  std::vector<std::thread> creators;
  for (int t = 0; t < 2; ++t) {
    creators.emplace_back([&, t] {
      const fs::path p = tmp / ("c" + std::to_string(t));
      while (!done.load()) {
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ++unmasked;
        ::close(fd);
        ::unlink(p.c_str());
        ++created;
      }
    });
  }
  auto jobs = [&]() -> awaitable<FileResult<bool>> {
    for (int i = 0; i < 3000; ++i) {
      auto r = co_await service.create_zip((tmp / "z.zip").native(), {}, std::nullopt);
      if (!r || !*r) co_return r;
    }
    co_return true;
  };
  auto zipped = kalvex::testkit::run_coroutine(jobs(), {.limit = std::chrono::minutes(3)});
  done = true;
  for (auto& t : creators) t.join();
  ASSERT_TRUE(zipped && *zipped);
  EXPECT_GT(created.load(), 0);
  EXPECT_EQ(unmasked.load(), 0) << "of " << created.load() << " files";
  // The archive itself takes the mode a new file would.
  EXPECT_EQ(fs::status(tmp / "z.zip").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  {
    const ScopedUmask loose(022);
    ASSERT_TRUE(kalvex::testkit::run_coroutine(service.create_zip((tmp / "y.zip").native(), {}, std::nullopt)));
  }
  EXPECT_EQ(fs::status(tmp / "y.zip").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST(Browse, ListsVisibleEntriesInOrderWithinTheRoots) {
  FileServer s;
  const fs::path b = s.root / "browse";
  fs::create_directories(b / "Zeta");
  fs::create_directories(b / "alpha");
  fs::create_directories(b / ".git");
  std::ofstream(b / "aaa.txt") << "12345";
  std::ofstream(b / ".env") << "x";
  fs::create_symlink(b / "alpha", b / "link-dir");
  fs::create_symlink(b / "missing", b / "dangling");

  auto dirs = s.get("/api/fs/browse?path=" + kalvex::http::percent_encode(b.native(), true));
  ASSERT_EQ(dirs.status, 200) << dirs.text;
  std::vector<std::string> names;
  for (const auto& e : dirs.body["data"]["items"]) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "alpha", "link-dir"}));
  EXPECT_EQ(dirs.body["data"]["items"][2]["path"], (b / "link-dir").native());
  EXPECT_EQ(dirs.body["data"]["currentPath"], b.native());
  EXPECT_EQ(dirs.body["data"]["parentPath"], s.root.native());
  EXPECT_EQ(dirs.body["data"]["canGoUp"], true);
  EXPECT_EQ(dirs.body["data"]["truncated"], false);

  for (const auto& [flag, count] : std::vector<std::pair<std::string, std::size_t>>{{"1", 4}, {"true", 4}, {"TRUE", 3}, {"yes", 3}}) {
    auto r = s.get("/api/fs/browse?show_files=" + flag + "&path=" + kalvex::http::percent_encode(b.native(), true));
    EXPECT_EQ(r.body["data"]["items"].size(), count) << flag;
  }
  auto with_files = s.get("/api/fs/browse?show_files=1&path=" + kalvex::http::percent_encode(b.native(), true));
  EXPECT_EQ(with_files.body["data"]["items"][3]["name"], "aaa.txt");
  EXPECT_EQ(with_files.body["data"]["items"][3]["size"], 5);
  EXPECT_EQ(with_files.body["data"]["items"][3]["isFile"], true);

  EXPECT_EQ(s.get("/api/fs/browse?path=" + kalvex::http::percent_encode((b / "aaa.txt").native(), true)).body["error"],
            "path is not a directory");
  auto missing = s.get("/api/fs/browse?path=" + kalvex::http::percent_encode((b / "none").native(), true));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["error"], "path not found: " + (b / "none").native());
  auto out = s.get("/api/fs/browse?path=%2F");
  EXPECT_EQ(out.status, 403);
  EXPECT_EQ(out.body["details"], json({{"field", "directory"}, {"operation", "browse"}}));
  auto twice = s.get("/api/fs/browse?path=a&path=b");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.text.rfind("Failed to deserialize query string: ", 0), 0u) << twice.text;
}

TEST(Browse, CutsAt500AndExpandsHome) {
  kalvex::testkit::TempDir home;
  kalvex::testkit::ScopedEnv env("HOME", home.path().native());
  fs::create_directories(home / "Documents");
  for (int i = 0; i < 501; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "d%03d", i);
    fs::create_directories(home / "many" / name);
  }
  const Roots roots{home.path()};
  for (const char* text : {"~/Documents", "~Documents", " ~/Documents "}) {
    auto r = browse::browse(std::string(text), false, roots);
    ASSERT_TRUE(r) << text << ": " << r.error().message;
    EXPECT_EQ(r->current_path, (home / "Documents").native()) << text;
  }
  EXPECT_EQ(browse::browse(std::string("~"), false, roots)->current_path, home.path().native());
  auto many = browse::browse((home / "many").native(), false, roots);
  ASSERT_TRUE(many);
  EXPECT_EQ(many->items.size(), 500u);
  EXPECT_TRUE(many->truncated);
  EXPECT_EQ(many->items.back().name, "d499");
  auto top = browse::list_directory("/", false, Roots{"/"});
  ASSERT_TRUE(top);
  EXPECT_FALSE(top->parent_path);
  EXPECT_FALSE(top->can_go_up);
  EXPECT_EQ(browse::resolve_browse_path(std::string("a\0b", 3), roots).error().message, "path contains null byte");
}

TEST(Images, LocalFilesBecomeDataUrls) {
  FileServer s;
  std::ofstream(s.root / "dot.png") << "PNGDATA";
  std::ofstream(s.root / "plain") << "raw";
  std::ofstream(s.outside / "w.svg") << "<svg/>";
  fs::create_directories(s.root / "dir.png");
  EXPECT_EQ(s.post("/api/fs/image-base64", {{"path", (s.root / "dot.png").native()}}).body["data"],
            "data:image/png;base64,UE5HREFUQQ==");
  EXPECT_EQ(s.post("/api/fs/image-base64", {{"path", (s.root / "plain").native()}}).body["data"],
            "data:application/octet-stream;base64,cmF3");
  EXPECT_EQ(s.post("/api/fs/image-base64", {{"path", (s.outside / "w.svg").native()}, {"workspace", s.outside.native()}})
                .body["data"],
            "data:image/svg+xml;base64,PHN2Zy8+");
  EXPECT_EQ(s.post("/api/fs/image-base64", {{"path", (s.root / "none.png").native()}}).status, 400);
  auto dir = s.post("/api/fs/image-base64", {{"path", (s.root / "dir.png").native()}});
  EXPECT_EQ(dir.status, 404);
  EXPECT_EQ(dir.body["error"].get<std::string>().rfind("cannot read image '", 0), 0u);
}

// A loopback image host: the fixed hosts reach it through a test-only resolve
// entry of the HTTP client.
kalvex::http::RouteGroup image_host_routes() {
  kalvex::http::RouteGroup g;
  g.get("/img.png", [](kalvex::http::Request&) -> awaitable<kalvex::http::Response> {
    auto r = kalvex::http::Response::text(200, "IMG");
    r.headers.set("Content-Type", "image/png; charset=binary");
    co_return r;
  });
  g.get("/exact", [](kalvex::http::Request&) -> awaitable<kalvex::http::Response> {
    co_return kalvex::http::Response::text(200, std::string(5242880, 'x'));
  });
  g.get("/over", [](kalvex::http::Request&) -> awaitable<kalvex::http::Response> {
    co_return kalvex::http::Response::text(200, std::string(5242881, 'x'));
  });
  g.get("/missing", [](kalvex::http::Request&) -> awaitable<kalvex::http::Response> {
    co_return kalvex::http::Response::text(404, "no");
  });
  g.get("/to-loopback", [](kalvex::http::Request& req) -> awaitable<kalvex::http::Response> {
    auto r = kalvex::http::Response::text(302, "");
    r.headers.set("Location", "http://127.0.0.1:" + std::to_string(req.local.port) + "/img.png");
    co_return r;
  });
  return g;
}

TEST(Images, RemoteImagesFromTheFixedHostsOnly) {
  kalvex::http::test::TestServer host(image_host_routes());
  const std::string port = std::to_string(host.port());
  FileServiceOptions options;
  for (const char* h : {"github.com", "raw.githubusercontent.com", "avatars.githubusercontent.com"})
    options.test_resolve.push_back(std::string(h) + ":" + port + ":127.0.0.1");
  FileServer s(options);
  const std::string placeholder = placeholder_svg_data_url();
  auto fetch = [&](const std::string& url) { return s.post("/api/fs/fetch-remote-image", {{"url", url}}).body["data"]; };

  EXPECT_EQ(fetch("http://raw.githubusercontent.com:" + port + "/img.png"), "data:image/png;base64,SU1H");
  EXPECT_EQ(fetch("http://RAW.GitHubUserContent.com:" + port + "/img.png"), "data:image/png;base64,SU1H");
  // A redirect into the server's own network is refused.
  EXPECT_EQ(fetch("http://github.com:" + port + "/to-loopback"), placeholder);
  EXPECT_EQ(fetch("http://avatars.githubusercontent.com:" + port + "/missing"), placeholder);
  EXPECT_NE(fetch("http://avatars.githubusercontent.com:" + port + "/exact"), placeholder);
  EXPECT_EQ(fetch("http://avatars.githubusercontent.com:" + port + "/over"), placeholder);
  for (const std::string& bad : std::vector<std::string>{"ftp://github.com/x.png", "http://evil.github.com:" + port + "/img.png",
                                "http://127.0.0.1:" + port + "/img.png", "not a url"})
    EXPECT_EQ(fetch(bad), placeholder) << bad;
  const auto bytes = kalvex::base64::decode(placeholder.substr(placeholder.find(',') + 1)).value();
  const std::string svg(bytes.begin(), bytes.end());
  EXPECT_NE(svg.find("Image Unavailable"), std::string::npos);
  EXPECT_NE(svg.find("viewBox=\"0 0 200 200\""), std::string::npos);
  host.stop();
}

}  // namespace
}  // namespace kalvexcore_file
