#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include "kalvex-tools/builtin.hpp"
#include "kalvexcore-common/base64.hpp"
#include "support/engine_process_test.hpp"

namespace {

using namespace kalvex_tools;
using kalvex_engine_test::run_mt;
using kalvex::testkit::TempDir;

ToolResult run_tool(const Tool& tool, json input) { return run_mt(tool.execute(std::move(input))); }

void plant(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << text;
}

void set_mtime(const std::filesystem::path& p, time_t sec) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {sec, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

// PATH for the length of a test.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) : old_(::getenv("PATH") ? ::getenv("PATH") : "") {
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

class SearchToolTest : public kalvex_engine_test::EngineProcessTest {};

TEST_F(SearchToolTest, GrepThroughRgAndThroughTheGrepFallback) {
  TempDir ws;
  plant(ws / "src/a.rs", "fn main() {}\n-flag here\n");
  plant(ws / "src/b.txt", "fn text\n");
  plant(ws / "top.txt", "Needle\n");
  std::string many;
  for (int i = 0; i < 300; ++i) many += "hit " + std::to_string(i) + "\n";
  plant(ws / "many/m.txt", many);
  GrepTool grep(ws.path());
  ASSERT_EQ(::access("/usr/bin/rg", X_OK), 0) << "ripgrep is installed by scripts/setup.sh";

  TempDir only_grep;
  std::filesystem::create_symlink("/usr/bin/grep", only_grep / "grep");
  for (bool with_rg : {true, false}) {
    std::optional<ScopedPath> path;
    if (!with_rg) path.emplace(only_grep.path().string());
    SCOPED_TRACE(with_rg ? "rg" : "grep");
    auto r = run_tool(grep, json{{"pattern", "fn"}, {"path", "src"}});
    EXPECT_FALSE(r.is_error);
    EXPECT_NE(r.content.find("a.rs:1:fn main() {}"), std::string::npos) << r.content;
    EXPECT_NE(r.content.find("b.txt:1:fn text"), std::string::npos) << r.content;
    // The glob filter applies only when rg runs.
    auto filtered = run_tool(grep, json{{"pattern", "fn"}, {"path", "src"}, {"glob", "*.rs"}});
    EXPECT_EQ(filtered.content.find("b.txt") == std::string::npos, with_rg) << filtered.content;
    auto dash = run_tool(grep, json{{"pattern", "-flag"}, {"path", (ws / "src").string()}});
    EXPECT_NE(dash.content.find("-flag here"), std::string::npos) << dash.content;
    EXPECT_EQ(run_tool(grep, json{{"pattern", "needle"}}), ToolResult::success("No matches found"));
    auto ci = run_tool(grep, json{{"pattern", "needle"}, {"case_insensitive", true}});
    EXPECT_NE(ci.content.find("Needle"), std::string::npos);
    auto cut = run_tool(grep, json{{"pattern", "hit"}, {"path", "many"}});
    EXPECT_EQ(std::count(cut.content.begin(), cut.content.end(), '\n'), 249);
    EXPECT_NE(cut.content.back(), '\n');
  }
  auto bad = run_tool(grep, json{{"pattern", "(unclosed"}});
  EXPECT_TRUE(bad.is_error);
  EXPECT_TRUE(bad.content.starts_with("rg error: ")) << bad.content;
  EXPECT_EQ(run_tool(grep, json{{"path", "x"}}), ToolResult::error("Missing required parameter: pattern"));
  {
    ScopedPath none(ws.path().string());
    auto r = run_tool(grep, json{{"pattern", "x"}});
    EXPECT_EQ(r, ToolResult::error("grep failed: No such file or directory"));
  }
  EXPECT_EQ(grep.describe(json{{"pattern", "a"}}), "Grep 'a' in .");
  EXPECT_EQ(grep.describe(json{{"path", "src"}}), "Grep '' in src");
}

// Lets a call that waits in an open of the pipe go on (a failure then shows
// as a wrong answer, not a hung test): a writer that opens and leaves.
void release_pipe(const std::filesystem::path& pipe) {
  const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

// Every tool that opens a path the model named, on a named pipe and on a
// device (directly and through a link): each answers at once with its own
// error, reads nothing, and leaves the pipe a pipe. Searches over a folder
// that holds a pipe skip it.
TEST_F(SearchToolTest, FileToolsRefuseWhatIsNoRegularFileWithoutWaiting) {
  TempDir ws;
  const auto pipe = ws / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((ws / "pipe.png").c_str(), 0644), 0);
  std::filesystem::create_symlink("/dev/zero", ws / "zero.png");
  std::filesystem::create_symlink("/dev/zero", ws / "zero-link");
  plant(ws / "found.txt", "needle\n");
  const std::string p = pipe.string();
  const std::string zero_link = (ws / "zero-link").string();

  const ReadTool read;
  const EditTool edit;
  const WriteTool write;
  const GrepTool grep(ws.path());
  const GlobTool glob(ws.path());
  const ViewImageTool view;
  struct Case {
    const Tool& tool;
    json input;
    ToolResult want;
  };
  const std::string not_regular = "not a regular file";
  const std::vector<Case> cases = {
      {read, {{"file_path", p}}, ToolResult::error("Failed to read file " + p + ": " + not_regular)},
      {read, {{"file_path", "/dev/zero"}}, ToolResult::error("Failed to read file /dev/zero: " + not_regular)},
      {read, {{"file_path", zero_link}}, ToolResult::error("Failed to read file " + zero_link + ": " + not_regular)},
      {edit, {{"file_path", p}, {"old_string", "a"}, {"new_string", "b"}},
       ToolResult::error("Failed to read file " + p + ": " + not_regular)},
      {edit, {{"file_path", "/dev/zero"}, {"old_string", "a"}, {"new_string", "b"}},
       ToolResult::error("Failed to read file /dev/zero: " + not_regular)},
      {write, {{"file_path", p}, {"content", "x"}}, ToolResult::error("Failed to write file: " + not_regular)},
      {grep, {{"pattern", "needle"}, {"path", p}},
       ToolResult::error("grep failed: " + p + ": not a regular file or directory")},
      {grep, {{"pattern", "needle"}, {"path", zero_link}},
       ToolResult::error("grep failed: " + zero_link + ": not a regular file or directory")},
      {grep, {{"pattern", "needle"}, {"path", "/dev/zero"}},
       ToolResult::error("grep failed: /dev/zero: not a regular file or directory")},
      {grep, {{"pattern", "needle"}, {"path", ws.path().string()}},
       ToolResult::success((ws / "found.txt").string() + ":1:needle")},
      {glob, {{"pattern", "*"}}, ToolResult::success("found.txt")},
      {view, {{"file_path", (ws / "pipe.png").string()}}, ToolResult::error("Image path is not a regular file")},
      {view, {{"file_path", (ws / "zero.png").string()}}, ToolResult::error("Image path is not a regular file")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool.name() + " " + c.input.dump());
    struct Release {
      std::filesystem::path pipe;
      ~Release() { release_pipe(pipe); }
    } release{pipe};
    EXPECT_EQ(kalvex::testkit::run_coroutine(c.tool.execute(c.input), {.limit = std::chrono::seconds(20), .threads = 3}),
              c.want);
  }
  struct stat st {};
  ASSERT_EQ(::lstat(pipe.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Past the read limit Read and Edit answer an error without holding the
// file (a sparse file: its size costs no disk).
TEST(FileToolLimits, AFileLargerThanTheReadLimitIsRefused) {
  TempDir dir;
  const auto big = (dir / "big.txt").string();
  {
    std::ofstream f(big);
  }
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kMaxFileReadBytes) + 1), 0);
  const std::string want = "Failed to read file " + big + ": larger than the 268435456 byte read limit";
  EXPECT_EQ(run_tool(ReadTool(), json{{"file_path", big}}), ToolResult::error(want));
  EXPECT_EQ(run_tool(EditTool(), json{{"file_path", big}, {"old_string", "a"}, {"new_string", "b"}}),
            ToolResult::error(want));
}

TEST(GlobToolTest, NewestFirstRelativeAndBounded) {
  TempDir ws;
  plant(ws / "a.txt", "");
  plant(ws / "sub/b.txt", "");
  plant(ws / "sub/deep/c.txt", "");
  plant(ws / ".env", "");
  std::filesystem::create_directories(ws / "dir.txt");
  set_mtime(ws / "a.txt", 1000);
  set_mtime(ws / "sub/b.txt", 3000);
  set_mtime(ws / "sub/deep/c.txt", 2000);
  GlobTool glob(ws.path());
  EXPECT_EQ(run_tool(glob, json{{"pattern", "**/*.txt"}}), ToolResult::success("sub/b.txt\nsub/deep/c.txt\na.txt"));
  EXPECT_EQ(run_tool(glob, json{{"pattern", "*.txt"}, {"path", "sub"}}), ToolResult::success("b.txt"));
  EXPECT_EQ(run_tool(glob, json{{"pattern", "*"}, {"path", "sub/deep"}}), ToolResult::success("c.txt"));
  EXPECT_NE(run_tool(glob, json{{"pattern", "*"}}).content.find(".env"), std::string::npos);
  EXPECT_EQ(run_tool(glob, json{{"pattern", "dir.*"}}), ToolResult::success("No files matched the pattern"));
  EXPECT_EQ(run_tool(glob, json{{"pattern", "[ab].t?t"}}), ToolResult::success("a.txt"));
  EXPECT_EQ(run_tool(glob, json{{"pattern", "[!a]*"}, {"path", "sub"}}), ToolResult::success("b.txt"));
  // An absolute pattern ignores the root for matching; paths outside it stay whole.
  const auto abs = (ws / "sub/*.txt").string();
  EXPECT_EQ(run_tool(glob, json{{"pattern", abs}, {"path", (ws / "sub/deep").string()}}).content,
            (ws / "sub/b.txt").string());

  auto invalid = run_tool(glob, json{{"pattern", "[abc"}});
  EXPECT_TRUE(invalid.is_error);
  EXPECT_TRUE(invalid.content.starts_with("Invalid glob pattern: Pattern syntax error near position ")) << invalid.content;
  EXPECT_TRUE(run_tool(glob, json{{"pattern", "a**/x"}}).is_error);
  EXPECT_EQ(run_tool(glob, json::object()), ToolResult::error("Missing required parameter: pattern"));

  for (int i = 0; i < 150; ++i) plant(ws / "bulk" / ("f" + std::to_string(1000 + i)), "");
  auto bulk = run_tool(glob, json{{"pattern", "bulk/*"}});
  EXPECT_EQ(std::count(bulk.content.begin(), bulk.content.end(), '\n'), 99);
  EXPECT_EQ(glob.describe(json::object()), "Search for *");
}

TEST(GlobToolTest, DirectoryLinkLoopsEnd) {
  TempDir ws;
  plant(ws / "a/x.txt", "");
  std::filesystem::create_directory_symlink(ws / "a", ws / "a/loop");
  std::filesystem::create_directory_symlink(ws.path(), ws / "a/up");
  GlobTool glob(ws.path());
  auto r = run_tool(glob, json{{"pattern", "**/*.txt"}});
  EXPECT_EQ(r, ToolResult::success("a/x.txt"));
}

class ExecCommandToolTest : public kalvex_engine_test::EngineProcessTest {};

TEST_F(ExecCommandToolTest, OutcomesAndTexts) {
  TempDir ws;
  auto tool = ExecCommandTool::new_with_env(ws.path(), {{"KX_A", "1"}, {"KX_A", "2"}});
  EXPECT_EQ(run_tool(tool, json{{"cmd", "printf %s \"$KX_A\"; pwd"}}),
            ToolResult::success("Exit code: 0\nSTDOUT:\n2" + ws.path().string() + "\n\nSTDERR:\n"));
  EXPECT_EQ(run_tool(tool, json{{"cmd", ""}}), ToolResult::success("Exit code: 0\nSTDOUT:\n\nSTDERR:\n"));
  EXPECT_EQ(run_tool(tool, json{{"cmd", "echo oops >&2; exit 2"}}),
            ToolResult::error("Exit code: 2\nSTDOUT:\n\nSTDERR:\noops\n"));
  EXPECT_EQ(run_tool(tool, json{{"cmd", "kill -9 $$"}}), ToolResult::error("Exit code: -1\nSTDOUT:\n\nSTDERR:\n"));
  // Standard input is the null device and the server's secret never reaches the command.
  ::setenv("JWT_SECRET", "s3cret", 1);
  EXPECT_EQ(run_tool(tool, json{{"cmd", "cat; printf %s \"${JWT_SECRET-unset}\""}, {"shell", nullptr}}).content,
            "Exit code: 0\nSTDOUT:\nunset\nSTDERR:\n");
  ::unsetenv("JWT_SECRET");

  EXPECT_EQ(run_tool(tool, json{{"cmd", 3}}), ToolResult::error("Missing required parameter: cmd"));
  auto fish = run_tool(tool, json{{"cmd", "true"}, {"shell", "fish"}});
  EXPECT_TRUE(fish.is_error);
  EXPECT_TRUE(fish.content.starts_with("Invalid shell: ")) << fish.content;
  auto pwsh = run_tool(tool, json{{"cmd", "true"}, {"shell", "powershell"}});
  EXPECT_TRUE(pwsh.content.starts_with("Invalid shell: ")) << pwsh.content;
  auto gone = ExecCommandTool(ws / "missing");
  auto failed = run_tool(gone, json{{"cmd", "true"}});
  EXPECT_EQ(failed, ToolResult::error("Failed to execute command: No such file or directory"));
}

TEST_F(ExecCommandToolTest, TimeLimitKillsTheWholeGroup) {
  TempDir ws;
  ExecCommandTool tool(ws.path());
  // The grandchild would outlive its shell; the group kill takes it too, and
  // the fixture checks the process table afterwards.
  auto r = run_tool(tool, json{{"cmd", "echo before; sleep 30 & sleep 30"}, {"timeout", 300}});
  EXPECT_EQ(r, ToolResult::error("Command timed out after 300ms\nSTDOUT:\nbefore\n\nSTDERR:\n"));

  struct Case {
    json timeout;
    std::uint64_t want;
  };
  const std::vector<Case> cases = {{900000, 600000}, {-5, 120000}, {2.5, 120000}, {"5", 120000},
                                   {nullptr, 120000}, {0, 0},        {1500, 1500}};
  for (const auto& c : cases) EXPECT_EQ(exec_timeout_ms(json{{"timeout", c.timeout}}), c.want) << c.timeout.dump();
  EXPECT_EQ(exec_timeout_ms(json{{"cmd", "x"}}), 120000u);
  EXPECT_EQ(tool.describe(json{{"cmd", std::string(200, 'a')}}), "Execute: " + std::string(80, 'a'));
  EXPECT_EQ(tool.describe(json::object()), "Execute: ");
}

std::string png_bytes(std::size_t size) {
  std::string b("\x89PNG\r\n\x1a\n", 8);
  b.resize(size, 'x');
  return b;
}

TEST(ViewImageToolTest, ChecksInOrderAndAttachesTheImage) {
  TempDir dir;
  plant(dir / "pic.PNG", png_bytes(20));
  plant(dir / "jpeg.png", "\xFF\xD8\xFF\xE0");
  plant(dir / "two.jpg", "ab");
  plant(dir / "a.bmp", "BM");
  plant(dir / "noext", "x");
  std::filesystem::create_directories(dir / "folder.png");
  plant(dir / "exact.png", png_bytes(kMaxImageBytes));
  plant(dir / "over.png", png_bytes(kMaxImageBytes + 1));
  ViewImageTool tool;
  struct Case {
    json path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"   ", "Missing required parameter: file_path"},
      {7, "Missing required parameter: file_path"},
      {"rel.png", "file_path must be an absolute path"},
      {(dir / "a.bmp").string(), "Unsupported image extension: bmp"},
      {(dir / "noext").string(), "Image path must have a supported extension"},
      {(dir / "none.gif").string(), "Failed to read image metadata: No such file or directory"},
      {(dir / "folder.png").string(), "Image path is not a regular file"},
      {(dir / "over.png").string(), "Image exceeds the 20971520 byte size limit"},
      {(dir / "two.jpg").string(), "File content is not a supported JPEG, PNG, GIF, or WebP image"},
      {(dir / "jpeg.png").string(), "Image content type image/jpeg does not match extension type image/png"},
  };
  for (const auto& c : cases) {
    auto out = run_mt(tool.execute_with_follow_up(json{{"file_path", c.path}}));
    EXPECT_EQ(out.result, ToolResult::error(c.want)) << c.path;
    EXPECT_TRUE(out.follow_up.empty());
  }
  const auto pic = (dir / "pic.PNG").string();
  auto ok = run_mt(tool.execute_with_follow_up(json{{"file_path", pic}}));
  EXPECT_EQ(ok.result, ToolResult::success("Image loaded from " + pic + " and attached to the next model turn."));
  ASSERT_EQ(ok.follow_up.size(), 1u);
  const auto bytes = png_bytes(20);
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  EXPECT_EQ(std::get<kalvex_types::ImageBlock>(ok.follow_up[0]).image_url.url,
            "data:image/png;base64," + kalvex::base64::encode({data, bytes.size()}));
  EXPECT_FALSE(run_mt(tool.execute_with_follow_up(json{{"file_path", (dir / "exact.png").string()}})).result.is_error);
  EXPECT_EQ(tool.describe(json::object()), "View image unknown");
  EXPECT_TRUE(tool.requires_image_input());

  EXPECT_EQ(detect_image_media_type("GIF89a.."), "image/gif");
  EXPECT_EQ(detect_image_media_type("RIFF\1\2\3\4WEBPVP8 "), "image/webp");
  EXPECT_EQ(detect_image_media_type("RIFF"), std::nullopt);
}

TEST(ToolSearchToolTest, FindsOnlyDeferredTools) {
  std::vector<ToolDef> defs = {
      {"Spawn", "Spawn a sub-agent", json{{"type", "object"}, {"b", 1}, {"a", 2}}, true},
      {"SpawnLike", "not deferred", json::object(), false},
      {"mcp__x", "Talks \xC3\x84PFEL", json::object(), true},
  };
  ToolSearchTool search(defs);
  auto r = run_tool(search, json{{"query", "SPAWN"}});
  EXPECT_EQ(r, ToolResult::success("[\n  {\n    \"description\": \"Spawn a sub-agent\",\n    \"name\": \"Spawn\",\n"
                                   "    \"parameters\": {\n      \"a\": 2,\n      \"b\": 1,\n      \"type\": \"object\"\n"
                                   "    }\n  }\n]"));
  EXPECT_NE(run_tool(search, json{{"query", "\xC3\xA4pfel"}}).content.find("mcp__x"), std::string::npos);
  EXPECT_EQ(run_tool(search, json{{"query", "Nope"}}), ToolResult::success("No deferred tools matching \"Nope\" found."));
  EXPECT_EQ(run_tool(search, json{{"query", ""}}), ToolResult::error("Error: query is required"));
  EXPECT_EQ(search.describe(json{{"query", "a b"}}), R"(ToolSearch: {"query":"a b"})");
}

TEST(BuiltinRegistryTest, OrderAndSharedCache) {
  TempDir ws;
  auto reg = build_builtin_registry({}, ws.path(), {});
  EXPECT_EQ(reg.tool_names(),
            (std::vector<std::string>{"Read", "Write", "Edit", "ExecCommand", "Grep", "Glob", "ViewImage"}));
  // The file tools share one cache: a write makes an edit acceptable at once.
  const auto path = (ws / "f.txt").string();
  run_tool(*reg.get("Write"), json{{"file_path", path}, {"content", "abc"}});
  EXPECT_FALSE(run_tool(*reg.get("Edit"), json{{"file_path", path}, {"old_string", "b"}, {"new_string", "x"}}).is_error);
  kalvex_config::FileCacheConfig off;
  off.enabled = false;
  auto plain = build_builtin_registry(off, ws.path(), {});
  EXPECT_FALSE(run_tool(*plain.get("Edit"), json{{"file_path", path}, {"old_string", "x"}, {"new_string", "y"}}).is_error);
  struct Row {
    const char* name;
    ToolCategory category;
    bool safe;
    std::size_t max;
  };
  const std::vector<Row> rows = {{"Read", ToolCategory::Info, true, 100000},   {"Write", ToolCategory::Edit, false, 10000},
                                 {"Edit", ToolCategory::Edit, false, 10000},   {"ExecCommand", ToolCategory::Exec, false, 50000},
                                 {"Grep", ToolCategory::Info, true, 20000},    {"Glob", ToolCategory::Info, true, 50000},
                                 {"ViewImage", ToolCategory::Info, true, 50000}};
  for (const auto& row : rows) {
    auto t = reg.get(row.name);
    EXPECT_EQ(t->category(), row.category) << row.name;
    EXPECT_EQ(t->is_concurrency_safe(), row.safe) << row.name;
    EXPECT_EQ(t->max_result_size(), row.max) << row.name;
    EXPECT_FALSE(t->is_deferred());
    EXPECT_EQ(t->input_schema()["type"], "object");
  }
}

// The searched path flips between a file and a named pipe while Grep runs:
// a search that opens the pipe (swapped in after the check) would wait for
// a writer for ever. Every call ends within its bound, and the bound ends the
// search's whole group (the fixture checks that no child outlives the test).
TEST_F(SearchToolTest, GrepOnAPathFlippingBetweenFileAndPipeEndsWithinItsBound) {
  TempDir ws;
  plant(ws / "target", "needle\n");
  ASSERT_EQ(::mkfifo((ws / "flip").c_str(), 0644), 0);
  constexpr auto kBound = std::chrono::milliseconds(500);
  const GrepTool grep(ws.path(), kBound);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) ::renameat2(AT_FDCWD, (ws / "target").c_str(), AT_FDCWD, (ws / "flip").c_str(), RENAME_EXCHANGE);
  });
  const std::string target = (ws / "target").string();
  std::map<std::string, int> outcomes;
  for (int i = 0; i < 40; ++i) {
    const auto started = std::chrono::steady_clock::now();
    // The coroutine limit is what a call that never ended would hit.
    const ToolResult r = kalvex::testkit::run_coroutine(grep.execute(json{{"pattern", "needle"}, {"path", target}}),
                                                        {.limit = std::chrono::seconds(30), .threads = 2});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::seconds(20)) << "call " << i;
    const bool stopped = r.content.find("did not end within 500 ms") != std::string::npos;
    const bool refused = r.content.ends_with("not a regular file or directory");
    EXPECT_TRUE(r == ToolResult::success("1:needle") || stopped || refused) << r.content;
    ++outcomes[stopped ? "stopped at the bound" : refused ? "refused by the check" : "found"];
  }
  stop = true;
  swapper.join();
  for (const auto& [kind, n] : outcomes) std::printf("[ grep    ] %s: %d\n", kind.c_str(), n);
}

}  // namespace
