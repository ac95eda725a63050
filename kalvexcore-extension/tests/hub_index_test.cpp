// The hub index: both file layouts and their refusals, the artifact forms,
// status and order of the list against a real registry, the refresh stamp,
// URL joins, seeding, and refreshes and downloads against a local HTTP
// server (404s, a stall, a retry that works, an invalid remote index).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/http_server.hpp"
#include "kalvex-testing/run_coroutine.hpp"
#include "kalvexcore-extension/hub_index.hpp"
#include "support.hpp"

namespace kalvexcore_extension::testing {
namespace {

using kalvex::testkit::run_coroutine;

void hub_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

constexpr std::string_view kV1 = R"({"schema_version":1,"extensions":[
  {"name":"zeta","version":"1.0.0","display_name":"alpha tool","tags":["x"],"bundled":false,
   "dist":{"tarball":"zeta.zip","integrity":"ab","unpackedSize":10},"contributes":{"acpAdapters":["a"]}},
  {"name":"beta","version":"2.0.0","download_url":"https://cdn.example/b.zip",
   "dist":{"linux-x64":{"tarball":"x.zip","integrity":"cd"}}},
  {"name":"Gamma","version":"1.0.0","bundled":true,
   "dist":{"darwin-x64":{"tarball":"d.zip","integrity":"ef"},"linux-x64":{"tarball":"/l.zip","integrity":"01","unpacked_size":5}}},
  {"name":"delta","version":"1.0.0"}
]})";

TEST(HubIndexFile, ReadsBothLayoutsAndRefusesMalformedFiles) {
  auto v1 = hub::parse_index(kV1);
  ASSERT_TRUE(v1) << v1.error();
  ASSERT_EQ(v1->size(), 4u);
  EXPECT_EQ((*v1)[0].dist, std::optional<HubDist>(HubDistArtifact{"zeta.zip", "ab", 10}));
  EXPECT_EQ((*v1)[0].contributes->acp_adapters, std::vector<std::string>{"a"});
  using PlatformMap = std::map<std::string, HubDistArtifact>;
  EXPECT_TRUE(std::holds_alternative<PlatformMap>(*(*v1)[1].dist));
  EXPECT_TRUE((*v1)[2].bundled);

  auto v2 = hub::parse_index(R"({"schemaVersion":1,"extensions":{
    "keyed":{"displayName":"K","dist":{"tarball":"k.zip","integrity":"aa"},"nodeVersion":"20"},
    "other":{"name":"named","version":"0.1.0"},
    "keyed":{"displayName":"Last"}}})");
  ASSERT_TRUE(v2) << v2.error();
  ASSERT_EQ(v2->size(), 2u);
  EXPECT_EQ((*v2)[0].name, "keyed");
  EXPECT_EQ((*v2)[0].display_name, "Last") << "a repeated key of the keyed map keeps its last value";
  EXPECT_EQ((*v2)[0].version, "");
  EXPECT_FALSE((*v2)[0].bundled);
  EXPECT_EQ((*v2)[1].name, "named");

  LogCapture logs;
  EXPECT_TRUE(hub::parse_index(R"({"schema_version":7,"extensions":[]})"));
  EXPECT_TRUE(logs.contains("hub index schema version mismatch \xE2\x80\x94 attempting best-effort parse"));

  struct Bad {
    std::string_view text;
    std::string_view says;
  };
  const std::vector<Bad> bad = {
      {R"({"extensions":[{"version":"1.0.0"}]})", "name"},
      {R"({"extensions":[{"name":"a","version":"1","name":"b"}]})", ""},
      {R"({"extensions":[{"name":"a","version":"1","dist":{"tarball":"t"}}]})", "untagged enum HubDist"},
      {R"({"extensions":[{"name":"a","version":"1","dist":{"tarball":"t","integrity":"i","unpackedSize":-1}}]})",
       "untagged enum HubDist"},
      {R"({"extensions":[{"name":"a","version":"1","dist":{"tarball":"t","integrity":"i","unpackedSize":null}}]})",
       "untagged enum HubDist"},
      {R"({"extensions":[]} x)", ""},
      {R"({"extensions":{"k":{"tags":"no"}}})", ""},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    auto r = hub::parse_index(b.text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find(b.says), std::string::npos) << r.error();
  }
  TempDir tmp;
  EXPECT_EQ(hub::load_index_from_file(tmp.path() / "none").error().kind(), ExtensionError::Kind::Io);
}

TEST(HubIndexFile, EntriesAndArtifactsMayBeArraysOfTheirFields) {
  // Objects and field arrays side by side, in both layouts and inside "dist".
  auto v1 = hub::parse_index(R"({"extensions":[
    {"name":"obj","version":"1.0.0","dist":["o.zip","aa",7]},
    ["arr","2.0.0","Arr",null,"me",null,["t"],true,null,{"tarball":"a.zip","integrity":"bb"},[["x"]],"20"],
    ["short","0.1.0"],
    ["plat","1.0.0",null,null,null,null,[],false,null,{"linux-x64":["p.zip","cc"]}]
  ]})");
  ASSERT_TRUE(v1) << v1.error();
  ASSERT_EQ(v1->size(), 4u);
  EXPECT_EQ((*v1)[0].dist, std::optional<HubDist>(HubDistArtifact{"o.zip", "aa", 7}));
  const auto& arr = (*v1)[1];
  EXPECT_EQ(arr.name, "arr");
  EXPECT_EQ(arr.version, "2.0.0");
  EXPECT_EQ(arr.display_name, "Arr");
  EXPECT_EQ(arr.author, "me");
  EXPECT_EQ(arr.tags, std::vector<std::string>{"t"});
  EXPECT_TRUE(arr.bundled);
  EXPECT_EQ(arr.dist, std::optional<HubDist>(HubDistArtifact{"a.zip", "bb", 0}));
  EXPECT_EQ(arr.contributes->acp_adapters, std::vector<std::string>{"x"});
  EXPECT_EQ(arr.node_version, "20");
  EXPECT_FALSE(arr.cli_version);
  EXPECT_EQ((*v1)[2].name, "short");
  EXPECT_FALSE((*v1)[2].dist);
  using PlatformMap = std::map<std::string, HubDistArtifact>;
  EXPECT_EQ((*v1)[3].dist, std::optional<HubDist>(PlatformMap{{"linux-x64", {"p.zip", "cc", 0}}}));

  auto v2 = hub::parse_index(R"({"schemaVersion":1,"extensions":{
    "k":[null,"Keyed","1.0.0",null,null,null,[],["k.zip","dd",3]],
    "o":{"version":"0.2.0"}}})");
  ASSERT_TRUE(v2) << v2.error();
  ASSERT_EQ(v2->size(), 2u);
  EXPECT_EQ((*v2)[0].name, "k");
  EXPECT_EQ((*v2)[0].display_name, "Keyed");
  EXPECT_EQ((*v2)[0].dist, std::optional<HubDist>(HubDistArtifact{"k.zip", "dd", 3}));

  // The array form keeps the record's rules: required fields, no extra ones.
  const std::vector<std::string_view> bad = {
      R"({"extensions":[["only-name"]]})",
      R"({"extensions":[["a","1",null,null,null,null,[],false,null,null,null,null,null,"extra"]]})",
      R"({"extensions":[["a","1",null,null,null,null,[],false,null,["t.zip"]]]})",
      R"({"extensions":[["a","1",null,null,null,null,[],false,null,["t.zip","i",-1]]]})",
  };
  for (const auto text : bad) EXPECT_FALSE(hub::parse_index(text)) << text;
}

TEST(HubIndexHelpers, StampsAndUrlJoins) {
  struct Stamp {
    std::optional<std::string_view> text;
    std::int64_t now;
    bool due;
  };
  const std::vector<Stamp> stamps = {
      {std::nullopt, 5000, true},   {"", 5000, true},        {"abc", 5000, true},  {" 3200 \n", 5000, true},
      {"+3201", 5000, false},       {"3199", 5000, true},    {"3201", 5000, false}, {"99999", 5000, false},
      {"18446744073709551616", 5000, true}, {"1", -5, false},
  };
  for (const auto& s : stamps) {
    SCOPED_TRACE(s.text.value_or("<none>"));
    EXPECT_EQ(hub::stamp_is_due(s.text, s.now), s.due);
  }
  EXPECT_EQ(hub::index_base_url("https://h.example/velnor-plugins/index.json"), "https://h.example/velnor-plugins/");
  EXPECT_EQ(hub::index_base_url("index.json"), "index.json/");
  EXPECT_EQ(hub::current_platform_key(), "linux-x64");
}

class HubManager : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_dir_ = tmp_.path() / "extensions";
    const auto ext = tmp_.path() / "installed" / "zeta";
    hub_file(ext / "corlin-extension.json", R"({"name":"zeta","version":"0.9.0"})");
    hub_file(tmp_.path() / "installed" / "beta" / "corlin-extension.json", R"({"name":"beta","version":"2.0.0"})");
    auto store = ExtensionStateStore::create(tmp_.path() / "states.json", {std::chrono::milliseconds(10)});
    registry_ = std::make_shared<ExtensionRegistry>(store, nullptr, "1.2.0");
    const std::vector<ScanPath> roots{{tmp_.path() / "installed", ExtensionSource::Local}};
    ASSERT_TRUE(run_coroutine(registry_->initialize_with_scan_paths(roots)));
  }
  HubIndexManager manager(const std::string& url, std::optional<fs::path> seed = std::nullopt) {
    return HubIndexManager(hub_dir_, registry_, url, std::move(seed));
  }
  void fresh_stamp() { hub_file(hub_dir_ / ".index-fetched-at", std::to_string(std::time(nullptr))); }

  TempDir tmp_;
  fs::path hub_dir_;
  std::shared_ptr<ExtensionRegistry> registry_;
};

TEST_F(HubManager, ListsSortedWithStatusesAndResolvesArtifacts) {
  hub_file(tmp_.path() / "seed" / "index.json", kV1);
  fresh_stamp();
  auto hub = manager("https://h.example/velnor-plugins/index.json", tmp_.path() / "seed");
  const auto rows = run_coroutine(hub.load_index());
  ASSERT_EQ(rows.size(), 4u);
  // By lower-cased label: "alpha tool", "beta", "delta", "gamma".
  EXPECT_EQ(rows[0].name, "zeta");
  EXPECT_EQ(rows[0].status, HubExtensionStatus::UpdateAvailable);
  EXPECT_EQ(rows[1].status, HubExtensionStatus::Installed);  // beta, same version
  EXPECT_EQ(rows[2].status, HubExtensionStatus::NotInstalled);
  EXPECT_EQ(rows[3].name, "Gamma");
  EXPECT_EQ(rows[3].status, HubExtensionStatus::Installed);  // bundled
  EXPECT_EQ(read_text_file(hub_dir_ / "index.json"), kV1) << "seeded from beside the executable";

  struct Want {
    std::string name;
    std::optional<HubDistArtifact> artifact;
  };
  const std::vector<Want> wants = {
      {"zeta", HubDistArtifact{"https://h.example/velnor-plugins/zeta.zip", "ab", 10}},
      {"beta", HubDistArtifact{"https://cdn.example/b.zip", "", 0}},
      {"Gamma", HubDistArtifact{"https://h.example/velnor-plugins//l.zip", "01", 5}},
      {"delta", std::nullopt},
      {"gamma", std::nullopt},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.name);
    auto got = run_coroutine(hub.resolve_artifact(w.name));
    if (w.artifact) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *w.artifact);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), "Remote hub operation failed: no dist artifact for '" + w.name + "' on this platform");
    }
  }
}

TEST_F(HubManager, RefreshesReplaceTheIndexOnlyWithAValidOne) {
  int calls = 0;
  kalvex_test::HttpServer server([&](const std::string& path) {
    kalvex_test::HttpResponse r;
    if (path == "/good/index.json") r.body = R"({"schema_version":1,"extensions":[{"name":"new","version":"1.0.0"}]})";
    else if (path == "/bad/index.json") r.body = "{broken";
    else if (path == "/flaky/index.json") {
      r.status = ++calls == 1 ? 500 : 200;
      r.body = R"({"extensions":[]})";
    } else r.status = 404;
    return r;
  });
  hub_file(hub_dir_ / "index.json", kV1);
  // No stamp: the first read refreshes.
  auto good = manager(server.base() + "/good/index.json");
  EXPECT_EQ(run_coroutine(good.load_index()).size(), 1u);
  EXPECT_FALSE(good.should_refresh());
  const auto stamp = read_text_file(hub_dir_ / ".index-fetched-at");
  EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;
  // A fresh stamp reads the file as it is.
  run_coroutine(good.load_index());
  EXPECT_EQ(server.count("/good/index.json"), 1u);

  // An invalid remote index keeps the file and the stamp, leaves the temp file.
  auto bad = manager(server.base() + "/bad/index.json");
  LogCapture logs;
  run_coroutine(bad.force_refresh_index());
  EXPECT_EQ(read_text_file(hub_dir_ / ".index-fetched-at"), stamp);
  EXPECT_EQ(run_coroutine(bad.load_index())[0].name, "new");
  EXPECT_EQ(read_text_file(hub_dir_ / ".index.json.tmp"), "{broken");
  EXPECT_TRUE(logs.contains("hub: forced remote index refresh failed; using local index"));

  // Three 404s are three requests and two retry lines; a retry that works.
  auto missing = manager(server.base() + "/missing/index.json");
  logs.clear();
  run_coroutine(missing.force_refresh_index());
  EXPECT_EQ(server.count("/missing/index.json"), 3u);
  EXPECT_EQ(logs.with_message("hub extension download attempt failed; retrying").size(), 2u);
  auto flaky = manager(server.base() + "/flaky/index.json");
  run_coroutine(flaky.force_refresh_index());
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(run_coroutine(flaky.load_index()).empty());
}

TEST_F(HubManager, TheIndexIsParsedOnceUntilItChangesAndHasACeiling) {
  hub_file(hub_dir_ / "index.json", kV1);
  fresh_stamp();
  auto hub = manager("https://h.example/index.json");
  ASSERT_EQ(run_coroutine(hub.load_index()).size(), 4u);
  // The same file is not parsed again: bytes changed in place with size and
  // time put back still answer from what was parsed, in a copy too.
  struct stat before {};
  ASSERT_EQ(::stat((hub_dir_ / "index.json").c_str(), &before), 0);
  std::string same_size(kV1);
  same_size.replace(same_size.find("zeta"), 4, "ZETA");
  {
    std::ofstream in_place(hub_dir_ / "index.json", std::ios::binary | std::ios::in | std::ios::out);
    in_place << same_size;
  }
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (hub_dir_ / "index.json").c_str(), times, 0), 0);
  auto copy = hub;
  EXPECT_TRUE(run_coroutine(copy.get_extension("zeta")));
  EXPECT_FALSE(run_coroutine(copy.get_extension("ZETA")));
  // A replaced file is read again.
  hub_file(hub_dir_ / "index.tmp", R"({"extensions":[{"name":"only","version":"1.0.0"}]})");
  fs::rename(hub_dir_ / "index.tmp", hub_dir_ / "index.json");
  ASSERT_EQ(run_coroutine(hub.load_index()).size(), 1u);
  EXPECT_TRUE(run_coroutine(hub.get_extension("only")));
  // Past the ceiling the file is not read at all.
  ScopedEnv ceiling("KALVEX_HUB_INDEX_MAX_BYTES", "100");
  hub_file(hub_dir_ / "index.tmp", kV1);
  fs::rename(hub_dir_ / "index.tmp", hub_dir_ / "index.json");
  auto big = hub::load_index_from_file(hub_dir_ / "index.json");
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().to_string().find("more than 100"), std::string::npos) << big.error();
  EXPECT_TRUE(run_coroutine(hub.load_index()).empty());
}

TEST_F(HubManager, ARemoteIndexPastTheCeilingIsNotTaken) {
  ScopedEnv ceiling("KALVEX_HUB_INDEX_MAX_BYTES", "4096");
  kalvex_test::HttpServer server([](const std::string&) {
    kalvex_test::HttpResponse r;
    r.body = R"({"extensions":[)" + std::string(1 << 20, ' ') + "]}";
    return r;
  });
  hub_file(hub_dir_ / "index.json", kV1);
  auto hub = manager(server.base() + "/index.json");
  run_coroutine(hub.force_refresh_index());
  EXPECT_EQ(server.count("/index.json"), 1u);
  EXPECT_EQ(read_text_file(hub_dir_ / "index.json"), kV1);
  EXPECT_LE(fs::file_size(hub_dir_ / ".index.json.tmp"), 4096u);
}

TEST(HubDownload, AStalledBodyFailsByTheStallLimitThenByTheTimeLimit) {
  struct Case {
    const char* stall_ms;
    const char* whole_ms;
    std::size_t requests;  // attempts made
    std::string says;
  };
  // A silent body ends each attempt at the stall limit; a body whose pieces
  // would come in time for it still ends with all attempts at the time limit.
  const std::vector<Case> cases = {{"300", "600000", 3, "body timed out after 300ms"}, {"120000", "1500", 1, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stall_ms);
    ScopedEnv stall("KALVEX_HUB_DOWNLOAD_STALL_MS", c.stall_ms);
    ScopedEnv whole("KALVEX_HUB_DOWNLOAD_TIMEOUT_MS", c.whole_ms);
    kalvex_test::HttpServer server([](const std::string&) {
      kalvex_test::HttpResponse r;
      r.body = std::string(1000, 'x');
      r.stall_after = 10;
      return r;
    });
    TempDir tmp;
    auto got = run_coroutine(hub::download_archive(server.base() + "/a.zip", tmp.path() / "a.zip", 1 << 20),
                             {.limit = std::chrono::seconds(200)});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ExtensionError::Kind::RemoteHub) << got.error();
    EXPECT_NE(got.error().to_string().find(c.says), std::string::npos) << got.error();
    EXPECT_EQ(server.count("/a.zip"), c.requests) << got.error();
  }
}

TEST(HubDownload, ABodyPastItsCeilingIsCutThereAndNotFetchedAgain) {
  kalvex_test::HttpServer server([](const std::string& path) {
    kalvex_test::HttpResponse r;
    r.body = std::string(3 << 20, 'x');
    r.part_size = 64 << 10;
    r.content_length = path != "/chunked.zip";
    return r;
  });
  TempDir tmp;
  for (const std::string file : {"a.zip", "chunked.zip"}) {
    SCOPED_TRACE(file);
    auto got = run_coroutine(hub::download_archive(server.base() + "/" + file, tmp.path() / file, 1 << 20));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(),
              "Remote hub operation failed: download " + server.base() + "/" + file + ": body exceeds 1048576 bytes");
    EXPECT_LE(fs::file_size(tmp.path() / file), 1u << 20);
    EXPECT_EQ(server.count("/" + file), 1u) << "a body too long is not tried again";
  }
  // At the ceiling exactly it passes.
  ASSERT_TRUE(run_coroutine(hub::download_archive(server.base() + "/b.zip", tmp.path() / "b.zip", 3 << 20)));
  EXPECT_EQ(fs::file_size(tmp.path() / "b.zip"), 3u << 20);
  EXPECT_EQ(hub::archive_download_limit(1000), 1050u + (4u << 20));
  EXPECT_EQ(hub::archive_download_limit(0), 4294967296u + (4u << 20));
}

TEST(HubArchive, DigestsAreCheckedAsAStream) {
  TempDir tmp;
  const auto file = tmp.path() / "a.zip";
  hub_file(file, "abc");
  const std::string sum = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = sum;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(hub::verify_sha256(file, sum));
  EXPECT_TRUE(hub::verify_sha256(file, "sha256-" + upper));
  EXPECT_EQ(hub::verify_sha256(file, "sha256-").error().to_string(),
            "Remote hub operation failed: missing integrity digest for " + file.string());
  EXPECT_EQ(hub::verify_sha256(file, "").error().kind(), ExtensionError::Kind::RemoteHub);
  const auto wrong = hub::verify_sha256(file, std::string(64, 'a'));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), ExtensionError::Kind::ChecksumMismatch);
  EXPECT_FALSE(hub::verify_sha256(file, "ungAeGuT8"));  // base64 never matches
  EXPECT_EQ(hub::unpack_limit(100), 105u);
  EXPECT_EQ(hub::unpack_limit(1ull << 40), 4294967296u);
}

TEST(HubArchive, UnsafeEntriesFailAndNothingLandsOutside) {
  TempDir tmp;
  struct Case {
    std::string name;
    std::vector<HubZipEntry> entries;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"dotdot", {{"ok.txt", "x"}, {"../x.txt", "x"}}, "zip entry '../x.txt' escapes the extension root"},
      {"absolute", {{"/tmp/hub-abs.txt", "x"}}, "zip entry '/tmp/hub-abs.txt' escapes the extension root"},
      {"link-out", {{"l", "", kZipLink, "../../etc"}}, "zip entry 'l' symlink target '../../etc' escapes the extension root"},
      {"link-abs", {{"l", "", kZipLink, "/etc"}}, "zip entry 'l' is an absolute symlink to '/etc'"},
      {"link-not-utf8", {{"l", "", kZipLink, "t\xff"}}, "symlink target is not valid UTF-8"},
      {"dot-link", {{"a", "", kZipLink, "."}, {"a/../x.txt", "x"}}, "zip entry 'a/../x.txt' escapes the extension root"},
      {"chained", {{"s", "", kZipLink, "."}, {"up", "", kZipLink, "s/.."}},
       "zip entry 'up' symlink target 's/..' escapes the extension root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto zip = tmp.path() / (c.name + ".zip");
    hub_zip(zip, c.entries);
    const auto dest = tmp.path() / "out" / c.name;
    fs::create_directories(dest);
    auto done = hub::extract_zip_safe(zip, dest, 0);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), ExtensionError::Kind::RemoteHub);
    EXPECT_EQ(done.error().to_string(), "Remote hub operation failed: " + c.says);
  }
  // Not a zip at all; a link over what an earlier entry made fails and leaves it.
  {
    hub_file(tmp.path() / "junk.zip", std::string(100, 'j'));
    fs::create_directories(tmp.path() / "out" / "junk");
    auto junk = hub::extract_zip_safe(tmp.path() / "junk.zip", tmp.path() / "out" / "junk", 0);
    ASSERT_FALSE(junk);
    EXPECT_TRUE(junk.error().to_string().starts_with("Remote hub operation failed: open zip failed: ")) << junk.error();
    const auto over = tmp.path() / "over.zip";
    hub_zip(over, {{"f.txt", "kept"}, {"f.txt", "", kZipLink, "other"}});
    const auto dest = tmp.path() / "out" / "over";
    fs::create_directories(dest);
    auto done = hub::extract_zip_safe(over, dest, 0);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), ExtensionError::Kind::Io) << done.error();
    EXPECT_EQ(read_text_file(dest / "f.txt"), "kept");
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "out" / "x.txt"));
  EXPECT_FALSE(fs::exists("/tmp/hub-abs.txt"));

  // Within its size, with an inner link and mode bits kept to 0777.
  const auto good = tmp.path() / "good.zip";
  hub_zip(good, {{"bin/run", "#!/bin/sh\n", kZipFile, "", 04755}, {"bin/alias", "", kZipLink, "run"}});
  const auto dest = tmp.path() / "good";
  fs::create_directories(dest);
  ASSERT_TRUE(hub::extract_zip_safe(good, dest, 100));
  struct stat st {};
  ASSERT_EQ(::stat((dest / "bin" / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07000, 0u) << "no setuid";
  EXPECT_EQ(st.st_mode & 0100, 0100u);
  EXPECT_TRUE(fs::is_symlink(dest / "bin" / "alias"));
  // More than 1.05 x the declared size fails.
  const auto big = tmp.path() / "big.zip";
  hub_zip(big, {{"f", std::string(2000, 'x')}});
  const auto small = tmp.path() / "small";
  fs::create_directories(small);
  auto over = hub::extract_zip_safe(big, small, 1000);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), ExtensionError::Kind::UnpackLimit);
  hub::cleanup_dir(small);
  EXPECT_FALSE(fs::exists(small));
  hub::cleanup_dir(small);  // gone already: nothing to do
}

}  // namespace
}  // namespace kalvexcore_extension::testing
