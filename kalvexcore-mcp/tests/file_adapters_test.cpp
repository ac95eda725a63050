// The adapters that edit another program's configuration file themselves
// (OpenCode's JSON with comments, the engine's TOML) or read it (CodeBuddy's
// mcp.json, qwen's client_config.json): what they read, what they write,
// that a file they do not change keeps its bytes, and that a write failing
// before the rename leaves the old file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include "agent_programs.hpp"
#include "kalvexcore-common/fs.hpp"

namespace kalvexcore_mcp {
namespace {

namespace api = kalvex::api;
using kalvex::json;
using testing::AgentPrograms;
using testing::read_file;
using Kind = McpError::Kind;

class OpencodeFile : public AgentPrograms {
 protected:
  std::filesystem::path file = config / "opencode" / "opencode.json";
  OpencodeAdapter adapter;
};

TEST_F(OpencodeFile, AMissingFileHasNoServersAndInstallCreatesIt) {
  EXPECT_EQ(*OpencodeAdapter::config_file_path(), file);
  EXPECT_FALSE(*run(adapter.is_installed()));
  EXPECT_TRUE(run(adapter.detect_existing())->empty());
  EXPECT_TRUE(run(adapter.remove_server("fs")));
  EXPECT_FALSE(std::filesystem::exists(file.parent_path()));

  ASSERT_TRUE(run(adapter.install_server("fs", api::McpStdioTransport{"npx", {}, {}})));
  EXPECT_EQ(read_file(file), "{\n  \"mcp\": {\n    \"fs\": {\n      \"args\": [],\n      \"command\": \"npx\",\n"
                             "      \"type\": \"stdio\"\n    }\n  }\n}");
  EXPECT_TRUE(*run(adapter.is_installed()));
  ASSERT_TRUE(run(adapter.install_server("web", api::McpSseTransport{"http://h/sse", {}})));
  EXPECT_EQ(json::parse(read_file(file))["mcp"]["web"], json({{"type", "sse"}, {"url", "http://h/sse"}}));
}

TEST_F(OpencodeFile, CommentsAreReadAndAnUnchangedFileKeepsItsBytes) {
  const std::string original =
      "// my settings\n{\n  /* block */ \"theme\": \"dark // not a comment\",\n  \"title\": \"\u00e9t\u00e9 \\\"q\\\"\",\n"
      "  \"mcp\": {\n    \"fs\": { \"command\": \"npx\", \"args\": [\"-y\", 1, \"pkg\"], \"env\": {\"A\": \"1\", \"N\": 2}, \"enabled\": false },\n"
      "    \"local\": { \"type\": \"local\", \"command\": \"x\" },\n"
      "    \"arr\": { \"command\": [\"x\"] },\n"
      "    \"nocmd\": { \"type\": \"stdio\" },\n"
      "    \"h\": { \"type\": \"streamable_http\", \"url\": \"http://h\", \"headers\": {\"K\": \"v\", \"n\": 1} },\n"
      "    \"s\": { \"type\": \"sse\", \"url\": \"http://h/sse\" }\n  }\n}\n";
  dir.write("config/opencode/opencode.json", original);
  auto found = run(adapter.detect_existing());
  ASSERT_TRUE(found) << found.error().to_string();
  const std::vector<DetectedServer> want = {
      {"fs", std::nullopt, api::McpStdioTransport{"npx", {"-y", "pkg"}, {{"A", "1"}}}, true},
      {"h", std::nullopt, api::McpHttpTransport{"http://h", {{"K", "v"}}}, true},
      {"s", std::nullopt, api::McpSseTransport{"http://h/sse", {}}, true},
  };
  EXPECT_EQ(*found, want);

  ASSERT_TRUE(run(adapter.remove_server("absent")));
  EXPECT_EQ(read_file(file), original);

  ASSERT_TRUE(run(adapter.install_server("fs", api::McpHttpTransport{"http://new", {{"A", "b"}}})));
  const std::string rewritten = read_file(file);
  EXPECT_EQ(rewritten.find("my settings"), std::string::npos);
  EXPECT_EQ(rewritten.find("block"), std::string::npos);
  EXPECT_NE(rewritten.find("\u00e9t\u00e9 \\\"q\\\""), std::string::npos) << rewritten;
  const auto doc = json::parse(rewritten);
  // The entry is replaced whole: its "enabled" is gone.
  EXPECT_EQ(doc["mcp"]["fs"], json({{"headers", {{"A", "b"}}}, {"type", "http"}, {"url", "http://new"}}));
  EXPECT_EQ(doc["theme"], "dark // not a comment");
  EXPECT_LT(rewritten.find("\"mcp\""), rewritten.find("\"theme\""));

  ASSERT_TRUE(run(adapter.remove_server("fs")));
  EXPECT_FALSE(json::parse(read_file(file))["mcp"].contains("fs"));
}

TEST_F(OpencodeFile, UnreadableShapesFailWithoutWriting) {
  const std::string trailing = "{\"mcp\": {\"fs\": {\"command\": \"x\"},}}";
  dir.write("config/opencode/opencode.json", trailing);
  EXPECT_EQ(run(adapter.detect_existing()).error().kind(), Kind::Json);
  EXPECT_EQ(run(adapter.install_server("a", api::McpStdioTransport{"x", {}, {}})).error().kind(), Kind::Json);
  EXPECT_EQ(run(adapter.remove_server("fs")).error().kind(), Kind::Json);
  EXPECT_EQ(read_file(file), trailing);

  const std::string array = "{\"mcp\": [1]}";
  dir.write("config/opencode/opencode.json", array);
  const auto not_object = McpError::agent_operation("mcp field is not an object");
  EXPECT_EQ(run(adapter.detect_existing()).error(), not_object);
  EXPECT_EQ(run(adapter.install_server("a", api::McpStdioTransport{"x", {}, {}})).error(), not_object);
  EXPECT_TRUE(run(adapter.remove_server("a")));
  EXPECT_EQ(read_file(file), array);

  dir.write("config/opencode/opencode.json", "[1]");
  EXPECT_EQ(run(adapter.install_server("a", api::McpStdioTransport{"x", {}, {}})).error(),
            McpError::agent_operation("config root is not an object"));
  EXPECT_TRUE(run(adapter.detect_existing())->empty());
}

TEST(JsoncComments, GoWhileStringsStayWhole) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"a\": \"x//y\"} // c", "{\"a\": \"x//y\"} "},
      {"1 /* a */ /* b", "1  "},
      {"/*/ still */2", "2"},
      {"\"esc\\\"//\" /", "\"esc\\\"//\" /"},
      {"\"open // \\", "\"open // \\"},
      {"a // x\nb", "a \nb"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(strip_jsonc_comments(in), want) << in;
}

class EngineToml : public AgentPrograms {
 protected:
  void SetUp() override { program("kalvexng", "printf '  %s\\n' '" + file.string() + "'"); }
  std::filesystem::path file = dir / "engine" / "conf" / "config.toml";
  KalvexngAdapter adapter{limits};
};

TEST_F(EngineToml, AMissingFileHasNoServersAndInstallCreatesIt) {
  EXPECT_TRUE(run(adapter.detect_existing())->empty());
  EXPECT_TRUE(run(adapter.remove_server("fs")));
  EXPECT_FALSE(std::filesystem::exists(file.parent_path()));
  ASSERT_TRUE(run(adapter.install_server("fs", api::McpStdioTransport{"npx", {}, {}})));
  auto found = run(adapter.detect_existing());
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(*found, (std::vector<DetectedServer>{{"fs", std::nullopt, api::McpStdioTransport{"npx", {}, {}}, true}}));
  const std::string text = read_file(file);
  EXPECT_NE(text.find("transport = 'stdio'"), std::string::npos) << text;
  EXPECT_EQ(text.find("args"), std::string::npos) << text;
  EXPECT_EQ(calls("kalvexng").front(), (testing::Argv{"config", "path"}));
}

TEST_F(EngineToml, AnUnchangedFileKeepsItsBytesAndAnInstallReplacesTheTable) {
  const std::string original =
      "# engine settings\nmodel = \"m\"\n\n[mcp]\nenabled = true\n\n[mcp.servers.fs]\ncommand = \"old\"\ndeferred = true\n\n"
      "[mcp.servers.web]\ntype = \"sse\"\nurl = \"http://h/sse\"\nheaders = { K = \"v\", n = 1 }\n\n"
      "[mcp.servers.num]\ntransport = 3\ncommand = \"c\"\nargs = [\"a\", 1, \"b\"]\n\n"
      "[mcp.servers.h1]\ntransport = \"streamable-http\"\nurl = \"http://h1\"\n\n"
      "[mcp.servers.h2]\ntransport = \"streamable_http\"\nurl = \"http://h2\"\n\n"
      "[mcp.servers.caps]\ntransport = \"SSE\"\nurl = \"u\"\n\n"
      "[mcp.servers.nocmd]\ntransport = \"stdio\"\n";
  dir.write("engine/conf/config.toml", original);
  auto found = run(adapter.detect_existing());
  ASSERT_TRUE(found) << found.error().to_string();
  const std::vector<DetectedServer> want = {
      {"fs", std::nullopt, api::McpStdioTransport{"old", {}, {}}, true},
      {"h1", std::nullopt, api::McpHttpTransport{"http://h1", {}}, true},
      {"h2", std::nullopt, api::McpHttpTransport{"http://h2", {}}, true},
      {"num", std::nullopt, api::McpStdioTransport{"c", {"a", "b"}, {}}, true},
      {"web", std::nullopt, api::McpSseTransport{"http://h/sse", {{"K", "v"}}}, true},
  };
  EXPECT_EQ(*found, want);

  ASSERT_TRUE(run(adapter.remove_server("absent")));
  EXPECT_EQ(read_file(file), original);

  ASSERT_TRUE(run(adapter.install_server("fs", api::McpHttpTransport{"http://new", {{"B", "2"}, {"A", "1"}}})));
  const std::string text = read_file(file);
  EXPECT_EQ(text.find("# engine settings"), std::string::npos);
  EXPECT_EQ(text.find("deferred"), std::string::npos) << text;
  EXPECT_NE(text.find("model = 'm'"), std::string::npos) << text;
  found = run(adapter.detect_existing());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->front(), (DetectedServer{"fs", std::nullopt, api::McpHttpTransport{"http://new", {{"A", "1"}, {"B", "2"}}}, true}));
  ASSERT_TRUE(run(adapter.remove_server("web")));
  EXPECT_EQ(read_file(file).find("[mcp.servers.web]"), std::string::npos);
}

TEST_F(EngineToml, OtherShapesAreNoServersButRefuseAnInstall) {
  dir.write("engine/conf/config.toml", "mcp = \"off\"\n");
  EXPECT_TRUE(run(adapter.detect_existing())->empty());
  EXPECT_TRUE(run(adapter.remove_server("fs")));
  EXPECT_EQ(run(adapter.install_server("fs", api::McpStdioTransport{"x", {}, {}})).error(),
            McpError::agent_operation("mcp is not a table"));
  dir.write("engine/conf/config.toml", "[mcp]\nservers = 1\n");
  EXPECT_EQ(run(adapter.install_server("fs", api::McpStdioTransport{"x", {}, {}})).error(),
            McpError::agent_operation("mcp.servers is not a table"));
  dir.write("engine/conf/config.toml", "[mcp\n");
  EXPECT_TRUE(run(adapter.detect_existing()).error().text().starts_with("failed to parse TOML: "));
}

TEST_F(EngineToml, ThePathComesFromEitherQuery) {
  // An error status with a path printed still gives the path.
  program("kalvexng", "echo '" + file.string() + "'; exit 3");
  EXPECT_EQ(*run(adapter.get_config_path()), file.string());
  // Only white space: the older flag is asked.
  program("kalvexng", "case \"$1\" in --config-path) echo /from/flag;; *) echo '   ';; esac");
  EXPECT_EQ(*run(adapter.get_config_path()), "/from/flag");
  program("kalvexng", "case \"$1\" in --config-path) echo '  ';; esac");
  EXPECT_EQ(run(adapter.get_config_path()).error(),
            McpError::agent_operation("kalvexng config path returned empty output"));
  program("kalvexng", "case \"$1\" in --config-path) echo 'no' >&2; exit 4;; esac");
  EXPECT_EQ(run(adapter.get_config_path()).error(),
            McpError::agent_operation("`kalvexng --config-path` exited with exit status: 4: no\n"));
}

TEST_F(AgentPrograms, CodeBuddyDetectsFromItsFile) {
  program("codebuddy");
  CodeBuddyAdapter adapter(limits);
  EXPECT_TRUE(run(adapter.detect_existing())->empty());
  dir.write("home/.codebuddy/mcp.json",
            R"({"mcpServers":{"z":{"command":"npx","url":"http://u","args":["a",2],"env":{"A":"1","B":2}},)"
            R"("r":{"url":"http://r","transportType":"SSE","headers":{"K":"v"}},"s":{"url":"http://s","transportType":"sse"},)"
            R"("d":{"command":"c","disabled":"true"},"off":{"command":"c","disabled":true},"none":{"args":[]},"v":3}})");
  auto found = run(adapter.detect_existing());
  ASSERT_TRUE(found) << found.error().to_string();
  const std::vector<DetectedServer> want = {
      {"d", std::nullopt, api::McpStdioTransport{"c", {}, {}}, true},
      {"off", "Disabled", api::McpStdioTransport{"c", {}, {}}, false},
      {"r", std::nullopt, api::McpHttpTransport{"http://r", {{"K", "v"}}}, true},
      {"s", std::nullopt, api::McpSseTransport{"http://s", {}}, true},
      {"z", std::nullopt, api::McpStdioTransport{"npx", {"a"}, {{"A", "1"}}}, true},
  };
  EXPECT_EQ(*found, want);
  dir.write("home/.codebuddy/mcp.json", "{\"mcpServers\": [] }");
  EXPECT_TRUE(run(adapter.detect_existing())->empty());
  dir.write("home/.codebuddy/mcp.json", "// c\n{}");
  EXPECT_EQ(run(adapter.detect_existing()).error().kind(), Kind::Json);
  EXPECT_TRUE(calls("codebuddy").empty());
}

TEST_F(AgentPrograms, QwenRemovesFromItsFileWhenNoScopeConfirms) {
  program("qwen", "echo 'Server fs not found'");
  QwenAdapter adapter(limits);
  const auto file = home / ".qwen" / "client_config.json";
  EXPECT_TRUE(run(adapter.remove_server("fs")));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(calls("qwen").size(), 2u);

  const std::string listed = R"({"zeta": 1, "mcpServers": {"fs": {"command": "x"}, "FS2": {}, "Fs": {}}, "alpha": [true]})";
  dir.write("home/.qwen/client_config.json", listed);
  ::chmod(file.c_str(), 0640);
  ASSERT_TRUE(run(adapter.remove_server("fs")));
  EXPECT_EQ(read_file(file),
            "{\n  \"alpha\": [\n    true\n  ],\n  \"mcpServers\": {\n    \"FS2\": {},\n    \"Fs\": {}\n  },\n  \"zeta\": 1\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  const std::string before = read_file(file);
  ASSERT_TRUE(run(adapter.remove_server("fs2")));
  EXPECT_EQ(read_file(file), before);

  dir.write("home/.qwen/client_config.json", "{broken");
  EXPECT_EQ(run(adapter.remove_server("Fs")).error().kind(), Kind::Json);
  EXPECT_EQ(read_file(file), "{broken");

  program("qwen", "echo 'Removed'");
  std::filesystem::remove(dir / "qwen.argv");
  dir.write("home/.qwen/client_config.json", listed);
  ASSERT_TRUE(run(adapter.remove_server("fs")));
  EXPECT_EQ(read_file(file), listed);
  EXPECT_EQ(calls("qwen").size(), 1u);
}

// The process may write no file larger than a few bytes while it lives.
class SmallFileLimit {
 public:
  explicit SmallFileLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved_;
    small.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  ~SmallFileLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_;
};

TEST_F(AgentPrograms, AWriteFailingBeforeTheRenameLeavesTheOldFile) {
  const std::string old_opencode = "{\"mcp\": {}}";
  const std::string old_toml = "[mcp.servers.a]\ncommand = \"x\"\n";
  const auto opencode = dir.write("config/opencode/opencode.json", old_opencode);
  const auto toml = dir.write("engine.toml", old_toml);
  // Not a recording stand-in: it must write no file while the limit holds.
  const auto engine = dir.write("bin/kalvexng", "#!/bin/sh\necho '" + toml.string() + "'\n");
  ::chmod(engine.c_str(), 0755);
  {
    SmallFileLimit limit(8);
    auto o = run(OpencodeAdapter().install_server("fs", api::McpStdioTransport{"npx", {"-y", "long-package"}, {}}));
    ASSERT_FALSE(o);
    EXPECT_TRUE(o.error().text().starts_with("failed to write " + opencode.string() + ": ")) << o.error().text();
    auto t = run(KalvexngAdapter(limits).install_server("fs", api::McpStdioTransport{"npx", {"-y", "long-package"}, {}}));
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().text().starts_with("failed to write ")) << t.error().text();
  }
  EXPECT_EQ(read_file(opencode), old_opencode);
  EXPECT_EQ(read_file(toml), old_toml);
  // No temporary sibling is left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(opencode.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(ReplaceFileAtomically, WritesThroughALinkToItsTarget) {
  kalvex::testkit::TempDir dir;
  const auto target = dir.write("real.json", "old");
  std::filesystem::create_symlink(target, dir / "link.json");
  ASSERT_FALSE(kalvex::replace_file_atomically(dir / "link.json", "new"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.json"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(kalvex::replace_file_atomically(dir / "missing" / "x", "y"), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace kalvexcore_mcp
