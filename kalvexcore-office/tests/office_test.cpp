// The office routes behind a real loopback server, with a Python stand-in for
// VQDX-CLI (tests/fixtures/vqdx-cli) and the proxy in front of it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <thread>

#include "http_test_support.hpp"
#include "kalvex-testing/fixtures.hpp"
#include "kalvexcore-office/routes.hpp"
#include "kalvexcore-runtime/vqdxcli.hpp"
#include "support/turn_capture.hpp"

namespace kalvexcore_office {
namespace {

namespace fs = std::filesystem;
using kalvex::json;

const std::string kFake = std::string(KALVEX_OFFICE_FIXTURES) + "/vqdx-cli";

std::vector<std::string> lines_of(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 200; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return pred();
}

struct OfficeServer {
  kalvex::testkit::TempDir tmp;
  fs::path root = tmp / "root";
  fs::path log = tmp / "vqdx.log";
  kalvex::testkit::ScopedEnv tool;
  kalvex::testkit::ScopedEnv fake_log;
  std::shared_ptr<kalvexcore_conversation::testing::CapturingBroadcaster> events =
      std::make_shared<kalvexcore_conversation::testing::CapturingBroadcaster>();
  std::shared_ptr<OfficeRouterState> state = std::make_shared<OfficeRouterState>();
  std::unique_ptr<kalvex::http::test::TestServer> server;

  explicit OfficeServer(std::optional<std::string> tool_path = kFake, WatchSettings settings = {},
                        std::chrono::milliseconds proxy_timeout = std::chrono::seconds(30))
      : tool(std::string(kalvexcore_runtime::vqdxcli::kPathVariable), tool_path),
        fake_log("VQDX_FAKE_LOG", log.native()) {
    fs::create_directories(root);
    settings.stop_delay = std::chrono::milliseconds(50);
    state->allowed_roots = {root};
    state->watch_manager =
        std::make_shared<VqdxWatchManager>(std::make_shared<DefaultProcessSpawner>(settings), events, settings);
    state->snapshot_service = std::make_shared<SnapshotService>(tmp / "data");
    state->conversion_service = std::make_shared<ConversionService>();
    state->proxy_service = std::make_shared<ProxyService>(state->watch_manager, proxy_timeout);
    auto routes = routes::office_routes(state);
    routes.merge(routes::office_proxy_routes(state));
    server = std::make_unique<kalvex::http::test::TestServer>(std::move(routes));
  }
  ~OfficeServer() {
    server->stop();
    state.reset();
  }
  json post(const std::string& path, const json& body) const {
    auto r = kalvex::http::test::http("POST", server->url(path), {"Content-Type: application/json"}, body.dump());
    return json::parse(r.body, nullptr, false);
  }
  kalvex::http::test::HttpResult get(const std::string& path, const std::vector<std::string>& headers = {}) const {
    return kalvex::http::test::http("GET", server->url(path), headers);
  }
  std::vector<std::string> states(const std::string& event) const {
    std::vector<std::string> out;
    for (const auto& p : events->named(event)) out.push_back(p["state"].get<std::string>() + (p.contains("message") ? ":" + p["message"].get<std::string>() : ""));
    return out;
  }
  std::vector<pid_t> watch_pids() const {
    std::vector<pid_t> out;
    for (const auto& l : lines_of(log)) out.push_back(static_cast<pid_t>(std::stol(l.substr(l.rfind(' ') + 1))));
    return out;
  }
};

TEST(OfficePreview, StartsReusesAndStopsOnePreviewPerKindAndFile) {
  OfficeServer s;
  std::ofstream(s.root / "report.docx") << "docx";
  const std::string file = (s.root / "report.docx").native();
  auto first = s.post("/api/word-preview/start", {{"file_path", file}});
  const std::string url = first["data"]["url"];
  ASSERT_EQ(url.rfind("/api/office-watch-proxy/", 0), 0u) << first.dump();
  EXPECT_FALSE(first["data"].contains("error"));
  EXPECT_EQ(s.states("word-preview.status"), (std::vector<std::string>{"starting", "ready"}));
  EXPECT_EQ(s.post("/api/word-preview/start", {{"file_path", file}})["data"]["url"], url);
  EXPECT_EQ(s.states("word-preview.status").size(), 2u);  // a reuse is silent
  auto ppt = s.post("/api/ppt-preview/start", {{"file_path", file}});
  const std::string ppt_url = ppt["data"]["url"];
  ASSERT_EQ(ppt_url.rfind("/api/ppt-proxy/", 0), 0u);
  EXPECT_NE(ppt_url.substr(ppt_url.rfind('/')), url.substr(url.rfind('/')));
  ASSERT_EQ(s.watch_pids().size(), 2u);

  // A killed tool is noticed: the next start takes a new port.
  const pid_t word_pid = s.watch_pids()[0];
  ::kill(word_pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return process_gone(word_pid); }));
  auto again = s.post("/api/word-preview/start", {{"file_path", file}});
  EXPECT_NE(again["data"]["url"], url);
  ASSERT_EQ(s.watch_pids().size(), 3u);

  EXPECT_EQ(s.post("/api/word-preview/stop", {{"file_path", file}}), json({{"success", true}}));
  const pid_t live = s.watch_pids()[2];
  EXPECT_TRUE(eventually([&] { return process_gone(live); }));
  EXPECT_EQ(s.post("/api/word-preview/stop", {{"file_path", (s.root / "never.docx").native()}}), json({{"success", true}}));

  // Confinement: outside the roots only with a workspace that holds it.
  kalvex::testkit::TempDir elsewhere;
  std::ofstream(elsewhere / "x.xlsx") << "x";
  auto refused = s.post("/api/excel-preview/start", {{"file_path", (elsewhere / "x.xlsx").native()}});
  EXPECT_EQ(refused["code"], "PATH_OUTSIDE_SANDBOX");
  auto accepted = s.post("/api/excel-preview/start",
                         {{"file_path", (elsewhere / "x.xlsx").native()}, {"workspace", elsewhere.path().native()}});
  EXPECT_EQ(accepted["data"]["url"].get<std::string>().rfind("/api/office-watch-proxy/", 0), 0u) << accepted.dump();
}

TEST(OfficePreview, TwoStartsAtOnceMakeOneProcess) {
  OfficeServer s;
  std::ofstream(s.root / "deck.pptx") << "p";
  std::vector<std::thread> threads;
  std::vector<std::string> urls(4);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { urls[i] = s.post("/api/ppt-preview/start", {{"file_path", (s.root / "deck.pptx").native()}})["data"]["url"]; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(urls.begin(), urls.end()).size(), 1u);
  EXPECT_EQ(s.watch_pids().size(), 1u);
}

TEST(OfficePreview, FailuresAnswerACodeAndSendTheMessage) {
  struct Case {
    std::optional<std::string> tool;
    const char* mode;
    const char* code;
    const char* message_start;
  } cases[] = {
      {std::nullopt, "", "VQDX_CLI_NOT_FOUND", "VQDX-CLI not found"},
      {"/nonexistent/vqdx", "", "VQDX_CLI_NOT_FOUND", "VQDX-CLI not found"},
      {kFake, "version-fails", "VQDX_CLI_START_FAILED", "preview start failed: VQDX-CLI exists at "},
      {kFake, "never-listens", "VQDX_CLI_PORT_TIMEOUT", "port readiness timeout for "},
      {kFake, "exits", "VQDX_CLI_PORT_TIMEOUT", "port readiness timeout for "},
  };
  for (const auto& c : cases) {
    kalvex::testkit::ScopedEnv mode("VQDX_FAKE_MODE", std::string(c.mode));
    // A tool that exits is noticed at once: its wait would take 50 s.
    const bool exits = std::string(c.mode) == "exits";
    WatchSettings quick;
    quick.readiness_attempts = exits ? 1000 : 10;
    quick.readiness_interval = std::chrono::milliseconds(50);
    OfficeServer s(c.tool, quick);
    std::ofstream(s.root / "a.docx") << "d";
    const auto started = std::chrono::steady_clock::now();
    auto r = s.post("/api/word-preview/start", {{"file_path", (s.root / "a.docx").native()}});
    EXPECT_EQ(r["data"], json({{"url", ""}, {"error", c.code}})) << c.mode;
    auto states = s.states("word-preview.status");
    ASSERT_EQ(states.size(), 2u) << c.mode;
    EXPECT_EQ(states[1].rfind(std::string("error:") + c.message_start, 0), 0u) << states[1];
    if (exits) {
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));
    }
    EXPECT_EQ(s.state->watch_manager->session_count(), 0u);
    for (pid_t pid : s.watch_pids()) EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << c.mode;
  }
}

TEST(OfficeProxy, RelaysWithRewritesAndTheGuard) {
  OfficeServer s(kFake, {}, std::chrono::milliseconds(1500));
  std::ofstream(s.root / "r.docx") << "d";
  const std::string url = s.post("/api/word-preview/start", {{"file_path", (s.root / "r.docx").native()}})["data"]["url"];
  const std::string port = url.substr(url.rfind('/') + 1);
  const std::string base = "/api/office-watch-proxy/" + port;

  auto echo = s.get(base + "/echo?dropped=1", {"Cookie: session=secret", "Authorization: Bearer t", "Accept-Language: de"});
  ASSERT_EQ(echo.status, 200) << echo.body;
  const auto seen = json::parse(echo.body);
  EXPECT_EQ(seen["path"], "/echo");
  EXPECT_FALSE(seen["headers"].contains("cookie"));
  EXPECT_FALSE(seen["headers"].contains("authorization"));
  EXPECT_EQ(seen["headers"]["host"], "127.0.0.1:" + port);
  EXPECT_EQ(seen["headers"]["accept-language"], "de");
  EXPECT_EQ(json::parse(s.get(base + "/q%3Fa=1").body)["path"], "/q?a=1");
  EXPECT_EQ(json::parse(s.get(base + "/q%20b").body)["path"], "/q%20b");

  auto go = s.get(base + "/go");
  EXPECT_EQ(go.status, 302);
  EXPECT_EQ(go.header("location"), base + "/next");
  EXPECT_EQ(s.get(base + "/dir").header("location"), base + "/dir/");

  auto page = s.get(base);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("<html><head><script>"), 0u) << page.body.substr(0, 80);
  EXPECT_NE(page.body.find("})('" + base + "');\n</script><title>"), std::string::npos);
  std::vector<std::string> frame;
  for (const auto& [n, v] : page.headers)
    if (n == "x-frame-options") frame.push_back(v);
  EXPECT_EQ(frame, (std::vector<std::string>{"DENY", "SAMEORIGIN"}));
  EXPECT_EQ(page.headers.back().first == "x-frame-options" || page.header("x-frame-options"), true);
  EXPECT_EQ(std::to_string(page.body.size()), page.header("content-length").value_or(""));  // our own length
  // The root with its slash, where a redirect to "/" and the guard lead, is
  // the same page on both proxy routes.
  auto slashed = s.get(base + "/");
  EXPECT_EQ(slashed.status, 200);
  EXPECT_EQ(slashed.body, page.body);
  EXPECT_EQ(s.get("/api/ppt-proxy/" + port + "/").status, 403);  // routed: the port check answers

  auto css = s.get(base + "/a.css");
  EXPECT_EQ(css.body, "body{color:red}");
  EXPECT_EQ(css.header("content-length"), "15");
  // A body of many parts goes out whole and in order.
  std::string pattern;
  for (int i = 0; i < 251; ++i) pattern += static_cast<char>(i);
  std::string expected;
  while (expected.size() < (1u << 20)) expected += pattern;
  expected.resize(1u << 20);
  auto big = s.get(base + "/big");
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.header("content-length"), std::to_string(1u << 20));
  EXPECT_TRUE(big.body == expected) << big.body.size();
  std::size_t cookies = 0;
  for (const auto& [n, v] : s.get(base + "/c").headers) cookies += n == "set-cookie";
  EXPECT_EQ(cookies, 2u);

  EXPECT_EQ(s.get("/api/ppt-proxy/" + port).status, 403);  // a Word port is no PowerPoint one
  EXPECT_EQ(s.get("/api/ppt-proxy/abc").status, 400);
  EXPECT_EQ(s.get("/api/ppt-proxy/70000").status, 400);
  EXPECT_EQ(s.get(base + "/hang").status, 504);
  ::kill(s.watch_pids()[0], SIGKILL);
  ASSERT_TRUE(eventually([&] { return process_gone(s.watch_pids()[0]); }));
  EXPECT_EQ(s.get(base + "/echo").status, 502);
}

TEST(OfficeProxy, LocationRewriteTable) {
  const std::string base = "/api/ppt-proxy/8123";
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"http://127.0.0.1:8123/slides?x=1", base + "/slides?x=1"},
      {"http://localhost:8123", base},
      {"/", base + "/"},
      {"/viewer", base + "/viewer"},
      {"viewer", "viewer"},
      {"http://127.0.0.1:9000/x", "http://127.0.0.1:9000/x"},
      {"https://127.0.0.1:8123/x", "https://127.0.0.1:8123/x"},
      {"//cdn/x", "//cdn/x"},
      {"/api/ppt-proxy/8123/a", "/api/ppt-proxy/8123/a"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy::rewrite_location(c.in, 8123, base), c.out) << c.in;
  EXPECT_EQ(proxy::build_target_url(8123, "a/b"), "http://127.0.0.1:8123/a/b");
  EXPECT_EQ(proxy::build_target_url(8123, "/a\r\nb c"), "http://127.0.0.1:8123/a%0D%0Ab%20c");
  EXPECT_EQ(proxy::inject_navigation_guard("<p>x</p>", base).rfind("<script>", 0), 0u);
  EXPECT_EQ(proxy::inject_navigation_guard("<HEADER>x", base).find("<HEADER><script>"), 0u);
}

// The guard as a page runs it, in Node's vm with the browser objects stubbed.
TEST(OfficeProxy, TheNavigationGuardKeepsNavigationUnderTheProxy) {
  if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  kalvex::testkit::TempDir tmp;
  const std::string base = "/api/office-watch-proxy/7";
  std::ofstream(tmp / "guard.html") << proxy::navigation_guard(base);
  FILE* p = ::popen(("node '" + std::string(KALVEX_OFFICE_FIXTURES) + "/guard_check.cjs' '" + (tmp / "guard.html").native() + "'").c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ASSERT_EQ(::pclose(p), 0) << out;
  EXPECT_EQ(json::parse(out), json::parse(R"([
    ["assign", "/api/office-watch-proxy/7/x?y=1"],
    ["assign", "/api/office-watch-proxy/7/p#f"],
    ["assign", "/api/office-watch-proxy/7/"],
    ["assign", "/api/office-watch-proxy/7/a"],
    ["assign", "//cdn/x"],
    ["assign", "rel/x"],
    ["assign", "http://example.com/x"],
    ["assign", "/api/office-watch-proxy/7/already"],
    ["replace", "/api/office-watch-proxy/7/r"],
    ["push", "/api/office-watch-proxy/7/p"],
    ["push", null],
    ["replaceState", "/api/office-watch-proxy/7/q"],
    ["assign", "/api/office-watch-proxy/7/h"],
    ["assign", "/api/office-watch-proxy/7/link"],
    ["prevented", true]
  ])")) << out;
}

TEST(OfficeConversion, PowerPointThroughTheToolAndItsFailures) {
  OfficeServer s;
  std::ofstream(s.root / "deck.pptx") << "p";
  fs::create_directories(s.root / "folder.pptx");
  auto r = s.post("/api/document/convert", {{"file_path", (s.root / "deck.pptx").native()}, {"to", "ppt-json"}});
  EXPECT_EQ(r["data"], json({{"to", "ppt-json"}, {"result", {{"success", true}, {"data", {{"slides", {{{"index", 1}, {"text", "deck.pptx"}}}}}}}}}));
  auto dir = s.post("/api/document/convert", {{"file_path", (s.root / "folder.pptx").native()}, {"to", "ppt-json"}});
  EXPECT_EQ(dir["data"]["result"]["error"], "conversion error: not a file: " + (s.root / "folder.pptx").native());
  {
    kalvex::testkit::ScopedEnv mode("VQDX_FAKE_MODE", std::string("bad-json"));
    auto bad = s.post("/api/document/convert", {{"file_path", (s.root / "deck.pptx").native()}, {"to", "ppt-json"}});
    EXPECT_EQ(bad["data"]["result"]["error"].get<std::string>().rfind("conversion error: failed to parse VQDX-CLI ppt2json output: ", 0), 0u);
  }
  EXPECT_EQ(s.post("/api/document/convert", {{"file_path", (s.root / "deck.pptx").native()}, {"to", "pdf"}})["code"], "BAD_REQUEST");
  kalvex::testkit::ScopedEnv no_path("PATH", std::string("/nonexistent"));
  std::ofstream(s.root / "a.docx") << "d";
  auto md = s.post("/api/document/convert", {{"file_path", (s.root / "a.docx").native()}, {"to", "markdown"}});
  EXPECT_EQ(md["data"]["result"]["error"].get<std::string>().rfind("external tool not found: pandoc not installed.", 0), 0u);
}

TEST(OfficeConversion, WordToMarkdownMatchesPandoc) {
  if (!conversion::find_executable("pandoc")) GTEST_SKIP() << "pandoc is not installed";
  OfficeServer s;
  std::ofstream(s.root / "in.md") << "# Title\n\nSome *text* and a [link](http://x).\n\n- one\n- two\n";
  const std::string docx = (s.root / "in.docx").native();
  ASSERT_EQ(std::system(("pandoc -o '" + docx + "' '" + (s.root / "in.md").native() + "'").c_str()), 0);
  FILE* p = ::popen(("pandoc -f docx -t markdown --wrap=none '" + docx + "'").c_str(), "r");
  std::string expected;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) expected.append(buf, n);
  ::pclose(p);
  auto r = s.post("/api/document/convert", {{"file_path", docx}, {"to", "markdown"}});
  EXPECT_EQ(r["data"]["result"], json({{"success", true}, {"data", expected}}));
}

TEST(OfficeConversion, WorkbooksGiveTheUsedRangeWithDatesAndErrorsNull) {
  OfficeServer s;
  const fs::path book = s.root / "book.xlsx";
  ASSERT_EQ(std::system(("python3 '" + std::string(KALVEX_OFFICE_FIXTURES) + "/make_xlsx.py' '" + book.native() + "'").c_str()), 0);
  auto r = s.post("/api/document/convert", {{"file_path", book.native()}, {"to", "excel-json"}});
  ASSERT_EQ(r["data"]["result"]["success"], true) << r.dump();
  const json sheets = r["data"]["result"]["data"]["sheets"];
  ASSERT_EQ(sheets.size(), 3u);
  EXPECT_EQ(sheets[0]["name"], "Data");
  EXPECT_EQ(sheets[0]["data"], json::parse(R"([["Name", "Rich", null, null],
                                                [42.0, 1.5, true, null],
                                                [null, null, 7.0, null],
                                                [null, "inline", null, "formula"]])"));
  EXPECT_EQ(sheets[0]["merges"], json::parse(R"([{"s":{"r":2,"c":1},"e":{"r":2,"c":2}}])"));
  EXPECT_EQ(sheets[1], json({{"name", "Empty"}, {"data", json::array()}}));
  EXPECT_EQ(sheets[2]["data"], json::parse("[[-3.0]]"));
  EXPECT_FALSE(sheets[2].contains("merges"));
  std::ofstream(s.root / "old.xls") << std::string("\xD0\xCF\x11\xE0", 4);
  auto xls = s.post("/api/document/convert", {{"file_path", (s.root / "old.xls").native()}, {"to", "excel-json"}});
  EXPECT_EQ(xls["data"]["result"]["error"].get<std::string>().rfind("conversion error: failed to open workbook: ", 0), 0u);
}

// Each workbook format written by SheetJS (tests/fixtures/make_books.cjs):
// the data equals SheetJS's own reading of its used range, with dates, times
// and errors null; merges only for the xlsx family.
TEST(OfficeConversion, EveryWorkbookFormatMatchesItsWritersReading) {
  OfficeServer s;
  const fs::path books = fs::path(KALVEX_OFFICE_FIXTURES) / "books";
  std::ifstream in(books / "expected.json");
  const json expected = json::parse(in);
  for (const auto& [ext, sheets] : expected.items()) {
    SCOPED_TRACE(ext);
    const fs::path copy = s.root / ("book." + ext);
    fs::copy_file(books / ("book." + ext), copy, fs::copy_options::overwrite_existing);
    auto r = s.post("/api/document/convert", {{"file_path", copy.native()}, {"to", "excel-json"}});
    ASSERT_EQ(r["data"]["result"]["success"], true) << r.dump();
    const json got = r["data"]["result"]["data"]["sheets"];
    ASSERT_EQ(got.size(), sheets.size());
    for (std::size_t i = 0; i < sheets.size(); ++i) {
      EXPECT_EQ(got[i]["name"], sheets[i]["name"]);
      // Booleans as true and false and the error cell (B5 of the first
      // sheet) as null in every format, xls too.
      const json& want = sheets[i]["data"];
      EXPECT_EQ(got[i]["data"], want) << got[i]["data"].dump();
      const bool xlsx_family = ext == "xlsx" || ext == "xlsm";
      if (xlsx_family && !sheets[i]["merges"].empty()) {
        EXPECT_EQ(got[i]["merges"], sheets[i]["merges"]);
      } else {
        EXPECT_FALSE(got[i].contains("merges"));
      }
    }
  }
  // A file that only looks like one: a clear failure, nothing else.
  std::ofstream(s.root / "fake.xlsb") << "PK\3\4 not really";
  auto broken = s.post("/api/document/convert", {{"file_path", (s.root / "fake.xlsb").native()}, {"to", "excel-json"}});
  EXPECT_EQ(broken["data"]["result"]["error"].get<std::string>().rfind("conversion error: failed to open workbook: ", 0), 0u);
}

// OpenDocument cells as LibreOffice writes them: value types, an error result,
// repeated cells and rows, spaces and paragraphs, a comment that is no text.
TEST(OfficeConversion, OdsValueTypesAndRepeats) {
  OfficeServer s;
  const fs::path ods = s.root / "types.ods";
  const std::string content = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:calcext="urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0"><office:body><office:spreadsheet>
<table:table table:name="T"><table:table-row table:number-rows-repeated="2"><table:table-cell table:number-columns-repeated="3"/></table:table-row>
<table:table-row><table:table-cell/><table:table-cell office:value-type="date" office:date-value="2024-02-29"><text:p>29.02.24</text:p></table:table-cell>
<table:table-cell office:value-type="float" office:value="1.25" table:number-columns-repeated="2"><text:p>1,25</text:p></table:table-cell>
<table:table-cell table:formula="of:=1/0" office:value-type="float" office:value="0" calcext:value-type="error"><text:p>#DIV/0!</text:p></table:table-cell></table:table-row>
<table:table-row table:number-rows-repeated="2"><table:table-cell/><table:table-cell office:value-type="string"><office:annotation><text:p>note</text:p></office:annotation><text:p>a<text:s text:c="2"/>b</text:p><text:p>c</text:p></table:table-cell>
<table:table-cell office:value-type="time" office:time-value="PT01H"/><table:table-cell office:value-type="percentage" office:value="0.5"/><table:table-cell office:value-type="boolean" office:boolean-value="false"/></table:table-row>
<table:table-row table:number-rows-repeated="1048570"><table:table-cell table:number-columns-repeated="1024"/></table:table-row>
</table:table></office:spreadsheet></office:body></office:document-content>)";
  const fs::path xml = s.root / "content.xml";
  std::ofstream(xml) << content;
  const std::string zip = "cd '" + s.root.native() + "' && python3 -c \"import zipfile; z=zipfile.ZipFile('types.ods','w'); "
                          "z.writestr('mimetype','application/vnd.oasis.opendocument.spreadsheet'); z.write('content.xml'); z.close()\"";
  ASSERT_EQ(std::system(zip.c_str()), 0);
  auto r = s.post("/api/document/convert", {{"file_path", ods.native()}, {"to", "excel-json"}});
  ASSERT_EQ(r["data"]["result"]["success"], true) << r.dump();
  EXPECT_EQ(r["data"]["result"]["data"]["sheets"], json::parse(R"([{"name":"T","data":[
      [null, 1.25, 1.25, null],
      ["a  b\nc", null, 0.5, false],
      ["a  b\nc", null, 0.5, false]]}])"));
}

TEST(PreviewHistory, KeysLabelsAndTheFiftyNewest) {
  kalvex::api::PreviewHistoryTargetDto md;
  md.content_type = kalvex::api::PreviewContentType::Markdown;
  EXPECT_EQ(history::target_key(md), "a93b9563268c10d215b8d67fc4a649800aef7256");
  auto titled = md;
  titled.title = "";
  EXPECT_EQ(history::target_key(titled), history::target_key(md));
  auto as_path = md, as_ws = md;
  as_path.file_path = "x";
  as_ws.workspace = "x";
  EXPECT_NE(history::target_key(as_path), history::target_key(as_ws));
  EXPECT_EQ(history::format_label(0), "1970-01-01 00:00");
  EXPECT_EQ(history::format_label(1709251199999), "2024-02-29 23:59");
  EXPECT_EQ(history::format_label(1709251200000), "2024-03-01 00:00");
  EXPECT_EQ(history::random_hex().size(), 8u);

  OfficeServer s;
  const json target = {{"content_type", "word"}, {"file_path", "/w/a.docx"}, {"file_name", "a.docx"}};
  json first;
  for (int i = 0; i < 51; ++i) {
    auto r = s.post("/api/preview-history/save", {{"target", target}, {"content", "v" + std::to_string(i) + " h\xC3\xA9llo"}});
    ASSERT_EQ(r["success"], true) << r.dump();
    if (i == 0) first = r["data"];
  }
  EXPECT_EQ(first["size"], 9);
  EXPECT_EQ(first["file_name"], "a.docx");
  auto listed = s.post("/api/preview-history/list", {{"target", target}})["data"];
  ASSERT_EQ(listed.size(), 50u);
  EXPECT_NE(listed[0]["id"], first["id"]);
  kalvex::api::PreviewHistoryTargetDto t;
  t.content_type = kalvex::api::PreviewContentType::Word;
  t.file_path = "/w/a.docx";
  t.file_name = "a.docx";
  const fs::path dir = s.state->snapshot_service->target_dir(t);
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir)) files += e.path().extension() == ".md";
  EXPECT_EQ(files, 50u);
  EXPECT_FALSE(fs::exists(dir / (first["id"].get<std::string>() + ".md")));
  auto content = s.post("/api/preview-history/get-content", {{"target", target}, {"snapshot_id", listed[49]["id"]}});
  EXPECT_EQ(content["data"]["content"], "v50 h\xC3\xA9llo");
  EXPECT_EQ(s.post("/api/preview-history/get-content", {{"target", target}, {"snapshot_id", "nope"}})["data"], nullptr);
  EXPECT_EQ(s.post("/api/preview-history/list", {{"target", {{"content_type", "code"}}}})["data"], json::array());
}

TEST(PreviewHistory, ParallelSavesAreAllKeptAndAHandEditedIndexIsCut) {
  OfficeServer s;
  const json target = {{"content_type", "markdown"}, {"title", "parallel"}};
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i)
    threads.emplace_back([&, i] { s.post("/api/preview-history/save", {{"target", target}, {"content", std::to_string(i)}}); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(s.post("/api/preview-history/list", {{"target", target}})["data"].size(), 50u);

  // 60 entries by hand: the next save keeps the 50 newest, new one counted.
  const json other = {{"content_type", "code"}};
  kalvex::api::PreviewHistoryTargetDto t;
  t.content_type = kalvex::api::PreviewContentType::Code;
  const fs::path dir = s.state->snapshot_service->target_dir(t);
  fs::create_directories(dir);
  json index = json::array();
  for (int i = 0; i < 60; ++i) {
    const std::string id = std::to_string(1000 + i) + "-0000001f";
    index.push_back({{"id", id}, {"label", "x"}, {"created_at", 1000 + i}, {"size", 1}, {"content_type", "code"}});
    std::ofstream(dir / (id + ".md")) << "o";
  }
  std::ofstream(dir / "index.json") << index.dump();
  s.post("/api/preview-history/save", {{"target", other}, {"content", "new"}});
  auto listed = s.post("/api/preview-history/list", {{"target", other}})["data"];
  ASSERT_EQ(listed.size(), 50u);
  EXPECT_EQ(listed[0]["id"], "1011-0000001f");
  EXPECT_FALSE(fs::exists(dir / "1010-0000001f.md"));
  std::ifstream in(dir / "index.json");
  const std::string written((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(written.rfind("[\n  {\n    \"id\": ", 0), 0u) << written.substr(0, 40);
  EXPECT_NE(written.back(), '\n');

  std::ofstream(dir / "index.json") << "not json";
  auto corrupt = kalvex::http::test::http("POST", s.server->url("/api/preview-history/list"), {"Content-Type: application/json"},
                                          json({{"target", other}}).dump());
  EXPECT_EQ(corrupt.status, 500);
}

// A writer that died half-way leaves siblings of unfinished writes and texts
// no index names; the next start removes them and keeps what the index
// names. A folder whose index cannot be read is left as it is.
TEST(PreviewHistory, ADeadWritersLeftoversAreRemovedAtStart) {
  kalvex::testkit::TempDir tmp;
  const fs::path root = tmp / "preview-history";
  const fs::path good = root / "aaaa";
  const fs::path torn = root / "bbbb";
  fs::create_directories(good);
  fs::create_directories(torn);
  json index = json::array();
  for (const std::string id : {"1000-0000000a", "1001-0000000b"}) {
    index.push_back({{"id", id}, {"label", "x"}, {"created_at", 1000}, {"size", 1}, {"content_type", "code"}});
    std::ofstream(good / (id + ".md")) << "kept";
  }
  std::ofstream(good / "index.json") << index.dump();
  std::ofstream(good / "1002-0000000c.md") << "never indexed";
  std::ofstream(good / "index.json.kalvex-dead1.tmp") << "[{\"id\": ";
  std::ofstream(good / "1003-0000000d.md.kalvex-dead2.tmp") << "half";
  std::ofstream(torn / "index.json") << "[{\"id\": ";
  std::ofstream(torn / "1000-0000000a.md") << "unknown";

  SnapshotService service(tmp.path());
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(good)) left.insert(e.path().filename().native());
  EXPECT_EQ(left, (std::set<std::string>{"index.json", "1000-0000000a.md", "1001-0000000b.md"}));
  EXPECT_TRUE(fs::exists(torn / "1000-0000000a.md"));
  EXPECT_EQ(SnapshotService::read_index(good).size(), 2u);
}

}  // namespace
}  // namespace kalvexcore_office
