// The top-level README read as a user reads it: its first-chat script, taken
// from the README itself, runs against the built server and a loopback
// vendor; the settings it lists are read by the program, and the commands and
// options it names are the program's own. A route, field, variable or command
// renamed later breaks these tests instead of the README.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "http_request.hpp"
#include "program_support.hpp"
#include "run_program.hpp"

namespace kalvex::app {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const fs::path kSource = KALVEX_SOURCE_DIR;

std::string readme_text() { return testing::read_file(kSource / "README.md"); }

// The lines from `heading` to the next heading of the same or a higher level
// (lines inside fenced blocks are never headings).
std::string section(const std::string& text, const std::string& heading) {
  const auto level = heading.find(' ');
  std::istringstream lines(text);
  std::string out;
  bool inside = false, fenced = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("```")) fenced = !fenced;
    if (!fenced && line.starts_with("#")) {
      const auto hashes = line.find_first_not_of('#');
      const bool is_heading = hashes != std::string::npos && line[hashes] == ' ';
      if (inside && is_heading && hashes <= level) break;
      if (line == heading) inside = true;
    }
    if (inside) out += line + "\n";
  }
  return out;
}

// The body of the first fenced block of the given language in `text`.
std::string fenced_block(const std::string& text, const std::string& language) {
  const auto open = text.find("```" + language + "\n");
  if (open == std::string::npos) return {};
  const auto start = open + 4 + language.size();
  const auto close = text.find("\n```", start);
  return close == std::string::npos ? std::string() : text.substr(start, close + 1 - start);
}

// `text` without its fenced blocks.
std::string prose_of(const std::string& text) {
  std::istringstream lines(text);
  std::string out;
  bool fenced = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("```")) {
      fenced = !fenced;
      continue;
    }
    if (!fenced) out += line + "\n";
  }
  return out;
}

// The backticked names in `text`, in order.
std::vector<std::string> backticked(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t at = text.find('`'); at != std::string_view::npos; at = text.find('`', at)) {
    const auto end = text.find('`', at + 1);
    if (end == std::string_view::npos) break;
    out.emplace_back(text.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  return out;
}

// The backticked names that open the rows of every table in `text`
// (a cell such as "`KALVEX_CACHE_DIR`, `KALVEX_LOG_DIR`" gives both).
std::vector<std::string> first_column_names(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("| `")) continue;
    for (auto& name : backticked(std::string_view(line).substr(1, line.find('|', 1) - 1)))
      out.push_back(std::move(name));
  }
  return out;
}

// The word of lower-case letters, digits and dashes at the start of `text`.
std::string leading_word(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && (std::islower(static_cast<unsigned char>(text[n])) ||
                             std::isdigit(static_cast<unsigned char>(text[n])) || text[n] == '-'))
    ++n;
  return std::string(text.substr(0, n));
}

// `text` with its lines joined and its runs of blanks made one, so that a quoted claim may wrap anywhere.
std::string flattened(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const bool blank = c == ' ' || c == '\n';
    if (!blank) out += c;
    else if (!out.empty() && out.back() != ' ') out += ' ';
  }
  return out;
}

// The built-in account's password, set through the local-mode reset the
// README describes, on a server of `data` that is stopped again.
std::string reset_admin_password(const fs::path& data, const std::map<std::string, std::optional<std::string>>& env) {
  auto local = testing::start_server({"--local", "--data-dir", data.string()}, env);
  const auto port = local->wait_for_port();
  EXPECT_TRUE(port) << local->out();
  if (!port) return {};
  const auto reset = testing::request(*port, "POST", "/api/webui/reset-password");
  EXPECT_EQ(reset.status, 200) << reset.body;
  if (reset.status != 200) return {};
  const auto password = reset.data()["data"]["new_password"].get<std::string>();
  EXPECT_EQ(testing::stop_server(*local).status, 0);
  return password;
}

// The shell commands of the indented examples in `text`: a line indented by
// four starts one, a line indented deeper continues it (a wrapped JSON body,
// a line after a backslash).
std::vector<std::string> example_commands(const std::string& text) {
  std::vector<std::string> out;
  bool fenced = false, open = false;
  for (const auto& line : testing::lines_of(text)) {
    if (line.starts_with("```")) fenced = !fenced;
    if (fenced || !line.starts_with("    ")) {
      open = false;
      continue;
    }
    if (open && line.starts_with("     ")) out.back() += "\n" + line;
    else out.push_back(line.substr(4));
    open = true;
  }
  return out;
}

// `command` with each `<placeholder>` given a value of the test's own.
std::string filled(std::string command, const std::map<std::string, std::string>& values) {
  for (const auto& [placeholder, value] : values)
    for (auto at = command.find(placeholder); at != std::string::npos; at = command.find(placeholder, at + value.size()))
      command.replace(at, placeholder.size(), value);
  return command;
}

// The program's own sources (tests, test support and benchmarks left out), one after the other.
std::string program_sources() {
  std::string all;
  for (auto it = fs::recursive_directory_iterator(kSource); it != fs::recursive_directory_iterator(); ++it) {
    const auto name = it->path().filename().string();
    if (it->is_directory()) {
      if (name.starts_with(".") || name.starts_with("build") || name == "tests" || name == "testing" ||
          name == "bench" || name == "node_modules")
        it.disable_recursion_pending();
      continue;
    }
    const auto ext = it->path().extension();
    if (it->is_regular_file() && (ext == ".cpp" || ext == ".hpp" || ext == ".h"))
      all += testing::read_file(it->path());
  }
  return all;
}

// One command line through /bin/sh, to its end.
struct ShellResult {
  int status = -1;
  std::string out, err;
};
ShellResult shell(const std::string& command, const std::map<std::string, std::optional<std::string>>& env = {}) {
  testing::ServerProcess run({"/bin/sh", "-c", command}, env);
  const auto status = run.wait_exit(std::chrono::seconds(60));
  return {status.value_or(-1), run.out(), run.err()};
}

// One README example against the local server on `port`: `$S` is its address,
// and every curl carries the JSON content type, as the README asks.
ShellResult run_example(std::uint16_t port, const std::string& command) {
  return shell("S=http://127.0.0.1:" + std::to_string(port) +
               "; curl() { command curl -sS -H 'content-type: application/json' \"$@\"; }; " + command);
}

// A port on which nothing answers for as long as this lives: bound, so no one
// else can take it, and never listening, so a connection is refused.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port = ntohs(address.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port = 0;

 private:
  int fd_;
};

// The first-chat section, its script written out as the user saves it, and a
// loopback vendor; the tests run the script against the built server.
class FirstChat {
 public:
  FirstChat() {
    chat = section(readme_text(), "### A first chat");
    script = fenced_block(chat, "python");
    std::ofstream(dir.path() / "first_chat.py") << script;
  }

  // The vendor on a port of its own; `mode` "stall" hangs after the first piece of every answer.
  std::string start_vendor(const std::string& mode = "") {
    std::vector<std::string> argv{"/usr/bin/env", "python3",
                                  (kSource / "kalvexcore/tests/fixtures/readme_vendor.py").string(), kKey};
    if (!mode.empty()) argv.push_back(mode);
    vendor = std::make_unique<testing::ServerProcess>(argv, std::map<std::string, std::optional<std::string>>{});
    const auto line = vendor->wait_for_line("VENDOR_PORT ", std::chrono::seconds(60));
    if (!line) return {};
    return "http://127.0.0.1:" + line->substr(std::string("VENDOR_PORT ").size()) + "/v1";
  }

  std::optional<std::uint16_t> start_server() {
    server = testing::start_server({"--local", "--data-dir", (dir.path() / "data").string()},
                                   {{"HOME", dir.path().string()}});
    return server->wait_for_port();
  }

  // The script as the section has the user run it; `changed` replaces or (nullopt) unsets a variable.
  std::unique_ptr<testing::ServerProcess> run_script(std::uint16_t port, const std::string& base_url,
                                                     const std::map<std::string, std::optional<std::string>>& changed = {}) {
    std::map<std::string, std::optional<std::string>> env{{"KALVEX_URL", "http://127.0.0.1:" + std::to_string(port)},
                                                          {"OPENAI_BASE_URL", base_url},
                                                          {"OPENAI_API_KEY", kKey},
                                                          {"MODEL", "fake-model"},
                                                          {"AGENT_ID", std::nullopt}};
    for (const auto& [name, value] : changed) env[name] = value;
    return std::make_unique<testing::ServerProcess>(
        std::vector<std::string>{"/usr/bin/env", "python3", (dir.path() / "first_chat.py").string()}, env);
  }

  static constexpr const char* kKey = "sk-readme-example";
  TempDir dir;
  std::string chat, script;
  std::unique_ptr<testing::ServerProcess> vendor, server;
};

TEST(Readme, TheFirstChatScriptStreamsAnAnswerAndEndsWithTheTurn) {
  FirstChat f;
  ASSERT_FALSE(f.chat.empty()) << "no \"### A first chat\" section";
  ASSERT_FALSE(f.script.empty()) << "no python block in the first-chat section";
  // The variables the script needs are the ones the section tells the user to set.
  const auto prose = prose_of(f.chat);
  for (const std::string var : {"OPENAI_BASE_URL", "MODEL", "OPENAI_API_KEY"}) {
    EXPECT_NE(f.script.find("os.environ[\"" + var + "\"]"), std::string::npos) << var;
    EXPECT_NE(prose.find(var), std::string::npos) << var << " is never set in the section";
  }
  const auto base_url = f.start_vendor();
  ASSERT_FALSE(base_url.empty()) << f.vendor->err();
  const auto port = f.start_server();
  ASSERT_TRUE(port) << f.server->out();

  // Run twice, as a user tries it again: the second run reuses the provider the first one saved.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    auto chat_run = f.run_script(*port, base_url);
    const auto status = chat_run->wait_exit(std::chrono::seconds(120));
    const auto out = chat_run->out();
    EXPECT_EQ(status, 0) << out << chat_run->err();
    EXPECT_NE(out.find("Hello from the loopback vendor.\nturn.completed: finished"), std::string::npos)
        << out << chat_run->err();
  }
  const auto providers = testing::request(*port, "GET", "/api/providers");
  ASSERT_EQ(providers.status, 200) << providers.body;
  EXPECT_EQ(providers.data()["data"].size(), 1u) << providers.body;
  EXPECT_NE(f.chat.find("`turn.completed: finished`"), std::string::npos) << "the README says what the script prints";
  EXPECT_EQ(testing::stop_server(*f.server).status, 0);
}

// "turn.completed" says "finished" however the turn went; the script must not
// pass a failed turn off as an answer, nor break with a traceback when the
// server goes away mid-answer.
TEST(Readme, TheFirstChatScriptExitsNonZeroWhenTheTurnFailsOrTheServerGoes) {
  {
    SCOPED_TRACE("an endpoint that refuses");
    FirstChat f;
    const auto port = f.start_server();
    ASSERT_TRUE(port) << f.server->out();
    auto chat_run = f.run_script(*port, "http://127.0.0.1:" + std::to_string(testing::free_port()) + "/v1");
    const auto status = chat_run->wait_exit(std::chrono::seconds(120));
    const auto err = chat_run->err();
    EXPECT_EQ(status, 1) << chat_run->out() << err;
    const std::string reason = "error: The model provider could not be reached (USER_LLM_PROVIDER_NETWORK_ERROR)";
    EXPECT_NE(err.find(reason), std::string::npos) << err;
    EXPECT_NE(chat_run->out().find("turn.completed: finished"), std::string::npos) << chat_run->out();
    EXPECT_NE(f.chat.find(reason), std::string::npos) << "the README shows what a failed turn prints";
    EXPECT_EQ(testing::stop_server(*f.server).status, 0);
  }
  {
    SCOPED_TRACE("the server stops mid-answer");
    FirstChat f;
    const auto base_url = f.start_vendor("stall");
    ASSERT_FALSE(base_url.empty()) << f.vendor->err();
    const auto port = f.start_server();
    ASSERT_TRUE(port) << f.server->out();
    auto chat_run = f.run_script(*port, base_url);
    // The first piece of the answer is out: the turn is under way.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (chat_run->out().find("Hello") == std::string::npos && std::chrono::steady_clock::now() < deadline &&
           !chat_run->wait_exit(std::chrono::milliseconds(20)))
      ;
    ASSERT_NE(chat_run->out().find("Hello"), std::string::npos) << chat_run->err();
    EXPECT_EQ(testing::stop_server(*f.server).status, 0);
    const auto status = chat_run->wait_exit(std::chrono::seconds(60));
    EXPECT_EQ(status, 1) << chat_run->out() << chat_run->err();
    EXPECT_EQ(chat_run->err().find("Traceback"), std::string::npos) << chat_run->err();
  }
}

// How many times `needle` stands in `text`.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The final text the server sends after a turn (`replace`, and `hidden` when
// the turn failed) is never printed as more of the answer, and an error event
// without a `code` (an agent the server killed) is printed, not a traceback.
TEST(Readme, TheFirstChatScriptShowsTheFinalTextOnceAndEveryErrorEvent) {
  const auto prose = flattened(prose_of(section(readme_text(), "### A first chat")));
  EXPECT_NE(prose.find("`data.replace` true: the message's final text, which *replaces*"), std::string::npos)
      << "the README does not say what `replace` means";
  EXPECT_NE(prose.find("`data.hidden` true: keep the content but do not show it"), std::string::npos)
      << "the README does not say what `hidden` means";
  {
    SCOPED_TRACE("a think block the final text leaves out");
    FirstChat f;
    const auto base_url = f.start_vendor("think");
    ASSERT_FALSE(base_url.empty()) << f.vendor->err();
    const auto port = f.start_server();
    ASSERT_TRUE(port) << f.server->out();
    auto run = f.run_script(*port, base_url);
    EXPECT_EQ(run->wait_exit(std::chrono::seconds(120)), 0) << run->out() << run->err();
    // As streamed, then the final text on a line of its own.
    EXPECT_NE(run->out().find("<think>pondering</think>Hello from the loopback vendor.\n"
                              "Hello from the loopback vendor.\nturn.completed: finished"),
              std::string::npos)
        << run->out();
    EXPECT_EQ(testing::stop_server(*f.server).status, 0);
  }
  // ACP agents that fail mid-answer: the script's ACP road, on an agent added as the README adds one.
  struct Case {
    std::string mode, error;
    bool stop_server;
  };
  for (const auto& c : {Case{"die", "error: The upstream Engine failed while handling the request (", false},
                        Case{"stall", "error: Engine killed\n", true}}) {
    SCOPED_TRACE(c.mode);
    FirstChat f;
    const auto port = f.start_server();
    ASSERT_TRUE(port) << f.server->out();
    const json agent{{"name", "readme " + c.mode},
                     {"command", "python3"},
                     {"args", {(kSource / "kalvexcore/tests/fixtures/readme_vendor.py").string(), "--acp", c.mode}}};
    const auto added = testing::request(*port, "POST", "/api/agents/custom", agent.dump());
    ASSERT_EQ(added.status, 200) << added.body;
    auto run = f.run_script(*port, "", {{"AGENT_ID", added.data()["data"]["id"].get<std::string>()}});
    if (c.stop_server) {
      // Once the first piece is out, the server stops and kills the agent that never ends its prompt.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (run->out().find("Hello") == std::string::npos && std::chrono::steady_clock::now() < deadline &&
             !run->wait_exit(std::chrono::milliseconds(20)))
        ;
      ASSERT_NE(run->out().find("Hello"), std::string::npos) << run->err();
      EXPECT_EQ(testing::stop_server(*f.server).status, 0);
    }
    EXPECT_EQ(run->wait_exit(std::chrono::seconds(120)), 1) << run->out() << run->err();
    EXPECT_EQ(occurrences(run->out(), "Hello"), 1u) << "the hidden final text was printed: " << run->out();
    EXPECT_NE(run->err().find(c.error), std::string::npos) << run->err();
    EXPECT_EQ(run->err().find("Traceback"), std::string::npos) << run->err();
    if (!c.stop_server) {
      EXPECT_EQ(testing::stop_server(*f.server).status, 0);
    }
  }
}

// A vendor that keeps answering 503: the engine asks again 5 times over
// 106 s, the stream shows nothing of it, then the turn fails with the error
// the README quotes. (Slow by nature: the waits are the claim.)
TEST(Readme, TheFirstChatScriptReportsAVendorThatKeepsFailingAfterItsRetries) {
  FirstChat f;
  const auto said = flattened(prose_of(f.chat));
  const std::string error = "error: The model provider returned a server error (USER_LLM_PROVIDER_GATEWAY_ERROR)";
  EXPECT_NE(said.find("after 1, 5, 10, 30 and 60 s: for those 106 s the stream shows only its \"start\""),
            std::string::npos);
  EXPECT_NE(said.find("`" + error + "`"), std::string::npos);
  const auto base_url = f.start_vendor("fail");
  ASSERT_FALSE(base_url.empty()) << f.vendor->err();
  const auto port = f.start_server();
  ASSERT_TRUE(port) << f.server->out();
  const auto begin = std::chrono::steady_clock::now();
  auto run = f.run_script(*port, base_url);
  EXPECT_EQ(run->wait_exit(std::chrono::seconds(300)), 1) << run->out() << run->err();
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::seconds(106)) << "fewer waits than it says";
  EXPECT_NE(run->err().find(error), std::string::npos) << run->err();
  EXPECT_EQ(run->out(), "\nturn.completed: finished\n") << "the stream showed something";
  EXPECT_EQ(testing::stop_server(*f.server).status, 0);
  std::size_t retries = 0;
  for (const auto& file : fs::recursive_directory_iterator(f.dir.path() / "data" / "logs"))
    if (file.path().string().ends_with(".kalvexng.log"))
      retries += occurrences(testing::read_file(file.path()), "retrying initial provider request after server error");
  EXPECT_EQ(retries, 5u);
}

// A user who skips a step gets a sentence, not a traceback: a variable left
// unset is named before anything is sent, and a server that is not running
// is said to be missing.
TEST(Readme, TheFirstChatScriptSaysWhatIsMissingAndExitsNonZero) {
  FirstChat f;
  RefusingPort nothing;
  const std::string address = "http://127.0.0.1:" + std::to_string(nothing.port);
  const std::map<std::string, std::optional<std::string>> unset_one[] = {
      {{"OPENAI_BASE_URL", std::nullopt}}, {{"OPENAI_API_KEY", std::nullopt}}, {{"MODEL", ""}}};
  for (const auto& changed : unset_one) {
    const auto& name = changed.begin()->first;
    SCOPED_TRACE(name);
    auto run = f.run_script(nothing.port, "http://127.0.0.1:9/v1", changed);
    const auto status = run->wait_exit(std::chrono::seconds(60));
    EXPECT_EQ(status, 1) << run->err();
    EXPECT_NE(run->err().find("set " + name + " first"), std::string::npos) << run->err();
    EXPECT_EQ(run->err().find("Traceback"), std::string::npos) << run->err();
  }
  {
    SCOPED_TRACE("no server");
    auto run = f.run_script(nothing.port, "http://127.0.0.1:9/v1");
    const auto status = run->wait_exit(std::chrono::seconds(60));
    EXPECT_EQ(status, 1) << run->err();
    EXPECT_NE(run->err().find("nothing answers at " + address), std::string::npos) << run->err();
    EXPECT_EQ(run->err().find("Traceback"), std::string::npos) << run->err();
  }
  const auto prose = flattened(prose_of(f.chat));
  EXPECT_NE(prose.find("(\"set MODEL first ...\")"), std::string::npos) << "the README quotes what a missing variable prints";
  EXPECT_NE(prose.find("(default `http://127.0.0.1:25808`: \"nothing answers at ...\")"), std::string::npos);
}

// The README's one-liner that lists ACP agents, run on what the server
// answers: it offers the ACP agents that can run and nothing the script's ACP
// conversation cannot start (the built-in engine and the other kinds).
TEST(Readme, TheAcpListingOffersOnlyAcpAgentsThatCanRun) {
  const auto chat = section(readme_text(), "### A first chat");
  std::string listing;
  for (const auto& line : testing::lines_of(chat))
    if (line.find("/api/agents/management | python3 -c ") != std::string::npos) listing = line;
  ASSERT_FALSE(listing.empty()) << "no listing of /api/agents/management in the first-chat section";
  const auto filter = listing.substr(listing.find("| ") + 2);

  TempDir dir;
  const auto data = dir.path() / "data";
  auto first = testing::start_server({"--local", "--data-dir", data.string()}, {{"HOME", dir.path().string()}});
  ASSERT_TRUE(first->wait_for_port()) << first->out();
  ASSERT_EQ(testing::stop_server(*first).status, 0);
  // Two ACP agents as the custom-agent route stores them: one whose command is on PATH, one whose is not.
  testing::run_sqlite3(data / "kalvex-backend.db",
                       "INSERT INTO agent_metadata (id, name, agent_type, agent_source, agent_source_info, command, "
                       "args, env, sort_order, created_at, updated_at) VALUES "
                       "('c0ffee01', 'On PATH', 'acp', 'custom', '{\"binary_name\":\"sh\"}', 'sh', '[]', '[]', 1500, "
                       "1, 1), ('c0ffee02', 'Not installed', 'acp', 'custom', '{\"binary_name\":\"no-such-cli\"}', "
                       "'no-such-cli', '[]', '[]', 1501, 1, 1);");
  auto server = testing::start_server({"--local", "--data-dir", data.string()}, {{"HOME", dir.path().string()}});
  const auto port = server->wait_for_port();
  ASSERT_TRUE(port) << server->out();
  const auto agents = testing::request(*port, "GET", "/api/agents/management");
  ASSERT_EQ(agents.status, 200) << agents.body;
  std::ofstream(dir.path() / "agents.json") << agents.body;

  const auto listed = shell(filter + " < '" + (dir.path() / "agents.json").string() + "'");
  ASSERT_EQ(listed.status, 0) << listed.err;
  std::set<std::string> offered;
  for (const auto& line : testing::lines_of(listed.out)) offered.insert(line.substr(0, line.find(' ')));
  EXPECT_EQ(offered, std::set<std::string>{"c0ffee01"}) << listed.out;
  bool other_kinds = false;
  const auto rows = agents.data();
  for (const auto& agent : rows["data"])
    other_kinds = other_kinds || agent["agent_type"] != "acp";
  EXPECT_TRUE(other_kinds) << "the server lists no agent of another kind: nothing left out was tried";
  EXPECT_EQ(testing::stop_server(*server).status, 0);
}

// The accounts section's steps (a password given in local mode, then a server
// with accounts) with KALVEX_HTTPS as the settings table gives it: each of its
// values secures both cookies, and the start says so.
TEST(Readme, KalvexHttpsOneOrTrueSecuresTheSessionCookies) {
  const auto readme = readme_text();
  std::string row;
  for (const auto& line : testing::lines_of(section(readme, "## Settings")))
    if (line.starts_with("| `KALVEX_HTTPS` |")) row = line;
  ASSERT_FALSE(row.empty()) << "no KALVEX_HTTPS row in the settings";
  EXPECT_NE(row.find("`1` or `true`"), std::string::npos) << row;
  EXPECT_NE(section(readme, "### Accounts and the desktop app").find("/api/webui/reset-password"), std::string::npos);

  TempDir dir;
  const auto data = dir.path() / "data";
  const std::map<std::string, std::optional<std::string>> home{{"HOME", dir.path().string()}};
  const std::string password = reset_admin_password(data, home);
  ASSERT_FALSE(password.empty());
  for (const char* value : {"1", "true"}) {
    SCOPED_TRACE(value);
    auto env = home;
    env["KALVEX_HTTPS"] = value;
    auto server = testing::start_server({"--data-dir", data.string()}, env);
    const auto port = server->wait_for_port();
    ASSERT_TRUE(port) << server->out();
    const json login{{"username", "admin"}, {"password", password}};
    const auto signed_in = testing::request(*port, "POST", "/login", login.dump());
    ASSERT_EQ(signed_in.status, 200) << signed_in.body;
    std::vector<std::string> cookies;
    for (auto line : testing::lines_of(signed_in.head)) {
      for (auto& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (line.starts_with("set-cookie:")) cookies.push_back(line);
    }
    ASSERT_EQ(cookies.size(), 2u) << signed_in.head;
    for (const auto& cookie : cookies) EXPECT_NE(cookie.find("; samesite=strict; secure;"), std::string::npos) << cookie;
    const auto stopped = testing::stop_server(*server);
    EXPECT_EQ(stopped.status, 0);
    EXPECT_NE((stopped.out + stopped.err).find("KALVEX_HTTPS is on: session cookies are Secure"), std::string::npos)
        << stopped.out << stopped.err;
  }
}

// A client on a bearer token, as the accounts section says it: a write needs
// the CSRF pair too, the cookie the login's answer set and the same value in
// the header; the header alone is refused.
TEST(Readme, ABearerClientSendsTheCsrfPairItDescribes) {
  const auto said = flattened(section(readme_text(), "### Accounts and the desktop app"));
  EXPECT_NE(said.find("sends `cookie: kalvexcore-csrf-token=<value>` with `x-csrf-token: <value>`"), std::string::npos);
  TempDir dir;
  const auto data = dir.path() / "data";
  const std::map<std::string, std::optional<std::string>> home{{"HOME", dir.path().string()}};
  const std::string password = reset_admin_password(data, home);
  ASSERT_FALSE(password.empty());
  auto server = testing::start_server({"--data-dir", data.string()}, home);
  const auto port = server->wait_for_port();
  ASSERT_TRUE(port) << server->out();
  const json login{{"username", "admin"}, {"password", password}};
  const auto signed_in = testing::request(*port, "POST", "/login", login.dump());
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  const auto token = signed_in.data()["token"].get<std::string>();
  std::string csrf;
  for (const auto& line : testing::lines_of(signed_in.head)) {
    const std::string name = "kalvexcore-csrf-token=";
    if (const auto at = line.find(name); at != std::string::npos)
      csrf = line.substr(at + name.size(), line.find(';', at) - at - name.size());
  }
  ASSERT_EQ(csrf.size(), 64u) << signed_in.head;
  const std::string write = "curl -s -o /dev/null -w '%{http_code}' -X POST http://127.0.0.1:" + std::to_string(*port) +
                            "/api/mcp/servers -H 'content-type: application/json' -H 'authorization: Bearer " + token +
                            "' -H 'x-csrf-token: " + csrf + "' -d '{\"name\":\"files\",\"transport\":{\"type\":"
                            "\"stdio\",\"command\":\"true\",\"args\":[],\"env\":{}}}'";
  EXPECT_EQ(shell(write).out, "403") << "the header alone passed";
  const auto paired = shell(write + " -H 'cookie: kalvexcore-csrf-token=" + csrf + "'").out;
  EXPECT_TRUE(paired == "200" || paired == "201") << paired;
  EXPECT_EQ(testing::stop_server(*server).status, 0);
}

// The hub index as the README describes it, served from a folder: an entry
// without `integrity` spoils the whole index, and with KALVEX_EXTENSIONS_PATH
// the index lands in its first folder.
TEST(Readme, TheHubIndexItDescribesListsOnlyWhenEveryEntryIsWhole) {
  const auto said = flattened(section(readme_text(), "### Extensions and the hub"));
  EXPECT_NE(said.find("one entry without them makes the whole index invalid, and the hub then lists nothing"),
            std::string::npos);
  EXPECT_NE(said.find("when `KALVEX_EXTENSIONS_PATH` is set, to its first folder"), std::string::npos);
  TempDir dir;
  const auto served = dir.path() / "www" / "velnor-plugins";
  fs::create_directories(served);
  fs::create_directories(dir.path() / "first");
  fs::create_directories(dir.path() / "second");
  testing::ServerProcess files({"/usr/bin/env", "python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                                "--directory", (dir.path() / "www").string()},
                               {});
  const auto serving = files.wait_for_line("Serving HTTP on 127.0.0.1 port ", std::chrono::seconds(60));
  ASSERT_TRUE(serving) << files.err();
  const auto rest = serving->substr(std::string("Serving HTTP on 127.0.0.1 port ").size());
  const auto http_port = rest.substr(0, rest.find(' '));
  const std::string whole = R"("good":{"version":"1.0.0","dist":{"tarball":"good-1.0.0.zip","integrity":"00"}})";
  const std::string broken = R"("bad":{"version":"1.0.0","dist":{"tarball":"bad-1.0.0.zip"}})";
  for (const bool with_broken : {true, false}) {
    SCOPED_TRACE(with_broken ? "an entry without integrity" : "whole entries");
    std::ofstream(served / "index.json", std::ios::trunc)
        << R"({"schemaVersion":1,"extensions":{)" + whole + (with_broken ? "," + broken : "") + "}}";
    fs::remove_all(dir.path() / "data");
    for (const auto* folder : {"first", "second"}) fs::remove_all(dir.path() / folder / "index.json");
    auto server = testing::start_server(
        {"--local", "--data-dir", (dir.path() / "data").string()},
        {{"HOME", dir.path().string()},
         {"KALVEX_HUB_INDEX_URL", "http://127.0.0.1:" + http_port + "/velnor-plugins/index.json"},
         {"KALVEX_EXTENSIONS_PATH", (dir.path() / "first").string() + ":" + (dir.path() / "second").string()}});
    const auto port = server->wait_for_port();
    ASSERT_TRUE(port) << server->out();
    const auto listed = testing::request(*port, "GET", "/api/hub/extensions");
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_EQ(listed.data()["data"].size(), with_broken ? 0u : 1u) << listed.body;
    EXPECT_EQ(fs::exists(dir.path() / "first" / "index.json"), !with_broken);
    EXPECT_FALSE(fs::exists(dir.path() / "second" / "index.json"));
    EXPECT_FALSE(fs::exists(dir.path() / "data" / "extensions" / "index.json"));
    EXPECT_EQ(testing::stop_server(*server).status, 0);
  }
}

// The start-up warning the quick start explains, caused as it is here (the
// Node.js download refused): it names the step that failed.
TEST(Readme, TheRuntimeWarningItExplainsNamesTheStepThatFailed) {
  const auto said = flattened(section(readme_text(), "## Quick start (Debian 12)"));
  const std::string warning = "startup: managed runtime background preparation failed";
  EXPECT_NE(said.find("\"" + warning + "\""), std::string::npos);
  EXPECT_NE(said.find("with `step` naming the step (`node` for the runtime, else the tool's package and version"),
            std::string::npos);
  TempDir dir;
  auto server = testing::start_server({"--local", "--data-dir", (dir.path() / "data").string()},
                                      {{"HOME", dir.path().string()}});
  ASSERT_TRUE(server->wait_for_port()) << server->out();
  const auto log = testing::todays_file(dir.path() / "data" / "logs", "kalvexcore.log");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (testing::read_file(log).find(warning) == std::string::npos && std::chrono::steady_clock::now() < deadline &&
         !server->wait_exit(std::chrono::milliseconds(50)))
    ;
  EXPECT_EQ(testing::stop_server(*server).status, 0);
  json fields;
  for (const auto& r : testing::log_records(log))
    if (r["fields"]["message"] == warning) fields = r["fields"];
  ASSERT_TRUE(fields.is_object()) << "no warning";
  EXPECT_EQ(fields["code"], "BOOTSTRAP_DEGRADED_MANAGED_RUNTIME_PREPARE");
  EXPECT_EQ(fields["step"], "node");
  EXPECT_TRUE(fields["error"].is_string());
}

// The command-line examples as the README shows them, from the directory the
// server was started in (its data in ./data, the binary where the build leaves it).
TEST(Readme, TheCommandLineExamplesWorkAgainstALocalServer) {
  const auto tools = section(readme_text(), "### Command-line tools");
  const auto commands = example_commands(tools);
  ASSERT_GE(commands.size(), 2u) << tools;
  const auto exports = commands.front();
  ASSERT_TRUE(exports.starts_with("export ")) << exports;
  for (const std::string var : {"KALVEX_BASE_URL", "KALVEX_CONVERSATION_ID", "KALVEX_USER_ID"})
    EXPECT_NE(exports.find(var + "="), std::string::npos) << var << " is not set: " << exports;
  EXPECT_NE(tools.find("`KALVEX_LOG_DIR`"), std::string::npos);

  TempDir dir;
  auto server = testing::start_server({"--local", "--data-dir", (dir.path() / "data").string()},
                                      {{"HOME", dir.path().string()}});
  const auto port = server->wait_for_port();
  ASSERT_TRUE(port) << server->out();
  fs::create_directories(dir.path() / "build/kalvexcore");
  fs::create_symlink(testing::program_path(), dir.path() / "build/kalvexcore/kalvexcore");
  // The user's own values in place of the README's: the port of this server, a word for the conversation.
  auto own = exports;
  own.replace(own.find("25808"), 5, std::to_string(*port));
  own.replace(own.find('<'), own.find('>') + 1 - own.find('<'), "anyword");
  // No KALVEX_ variable of this process may stand in for one the README sets.
  const std::map<std::string, std::optional<std::string>> unset{
      {"KALVEX_BASE_URL", std::nullopt}, {"KALVEX_CONVERSATION_ID", std::nullopt},
      {"KALVEX_USER_ID", std::nullopt},  {"KALVEX_LOG_DIR", std::nullopt}};
  for (std::size_t i = 1; i < commands.size(); ++i) {
    SCOPED_TRACE(commands[i]);
    EXPECT_NE(commands[i].find("build/kalvexcore/kalvexcore "), std::string::npos);
    const auto run = shell("cd '" + dir.path().string() + "' && " + own + " && " + commands[i], unset);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("\"success\": true"), std::string::npos) << run.out << run.err;
  }
  EXPECT_EQ(testing::stop_server(*server).status, 0);
}

// The answers the README quotes where a route departs from the envelope rule,
// against the built server: a failure inside a 200, answers without "data",
// and a conversion target it says is refused.
TEST(Readme, TheAnswersItQuotesOutsideTheEnvelopeRuleAreTheServers) {
  const auto using_it = section(readme_text(), "## Using it");
  std::string hub_example;
  for (const auto& quoted : backticked(prose_of(using_it)))
    if (quoted.starts_with(R"({"success":true,"data":{"success":false,"msg")")) hub_example = quoted;
  ASSERT_FALSE(hub_example.empty()) << "no quoted hub answer";
  const auto claims =
      flattened(prose_of(using_it)) + flattened(prose_of(section(readme_text(), "## What else it does")));

  TempDir dir;
  fs::create_directories(dir.path() / "no-front-matter");
  std::ofstream(dir.path() / "no-front-matter/SKILL.md") << "# A skill without front matter\n";
  std::ofstream(dir.path() / "report.docx") << "not really a document";
  auto server = testing::start_server({"--local", "--data-dir", (dir.path() / "data").string()},
                                      {{"HOME", dir.path().string()}});
  const auto port = server->wait_for_port();
  ASSERT_TRUE(port) << server->out();

  struct Case {
    std::string method, path, body;
    int status;
    std::function<void(const json&)> check;
  };
  const json skill{{"skill_path", (dir.path() / "no-front-matter").string()}};
  const Case cases[] = {
      {"POST", "/api/hub/install", R"({"name":"x"})", 200,
       [&](const json& answer) { EXPECT_EQ(answer, json::parse(hub_example)); }},
      {"POST", "/api/skills/import", skill.dump(), 200,
       [](const json& answer) {
         EXPECT_EQ(answer["data"]["failed"][0]["code"], "SKILL_INVALID_FRONTMATTER") << answer;
         EXPECT_FALSE(answer["data"].contains("skill_names")) << answer;
       }},
      {"PUT", "/api/settings/client", R"({"keepAwake":false})", 200,
       [&](const json& answer) {
         EXPECT_EQ(answer, json::parse(R"({"success":true})"));
         EXPECT_NE(claims.find(R"(answer only `{"success":true}`: `PUT /api/settings/client`)"), std::string::npos);
       }},
      {"GET", "/health", "", 200,
       [](const json& answer) {
         EXPECT_EQ(answer["status"], "ok");
         EXPECT_FALSE(answer.contains("success")) << answer;
       }},
      {"POST", "/api/document/convert", R"({"file_path":"/tmp/report.docx","to":"json"})", 400,
       [&](const json& answer) {
         EXPECT_EQ(answer["error"], "Invalid JSON request body.");
         EXPECT_NE(claims.find("`json` among them, answers 400 \"Invalid JSON request body.\""), std::string::npos);
       }},
      // Local mode, yet a session route: it wants a token.
      {"GET", "/api/auth/user", "", 401,
       [&](const json& answer) {
         EXPECT_EQ(answer["error"], "Authentication required");
         EXPECT_NE(claims.find("need a token in local mode too, and answer 401 \"Authentication required\""),
                   std::string::npos);
       }},
      // The bodies it gives for the preview and opener routes (no office tool here).
      {"POST", "/api/word-preview/start", json({{"file_path", (dir.path() / "report.docx").string()}}).dump(), 200,
       [&](const json& answer) {
         EXPECT_EQ(answer["data"]["error"], "VQDX_CLI_NOT_FOUND") << answer;
         EXPECT_NE(claims.find("which answers `data.url`, the preview's address on this server, or `data.error`"),
                   std::string::npos);
       }},
      {"POST", "/api/word-preview/stop", json({{"file_path", (dir.path() / "report.docx").string()}}).dump(), 200,
       [&](const json& answer) {
         EXPECT_EQ(answer, json::parse(R"({"success":true})"));
         EXPECT_NE(claims.find("same `{\"file_path\":...}` ends it and answers `{\"success\":true}`"),
                   std::string::npos);
       }},
      {"GET", "/api/channel/plugins", "", 200,
       [&](const json& answer) {
         std::set<std::string> ids;
         for (const auto& p : answer["data"]) ids.insert(p["plugin_id"].get<std::string>());
         for (const std::string id : {"telegram", "lark", "dingtalk", "weixin"}) EXPECT_TRUE(ids.contains(id)) << id;
         EXPECT_NE(claims.find("The `plugin_id`s are `telegram`, `lark`, `dingtalk` and `weixin` (WeChat)"),
                   std::string::npos);
       }},
      {"POST", "/api/shell/check-tool-installed", R"({"tool":"vscode"})", 200,
       [&](const json& answer) {
         EXPECT_TRUE(answer["data"]["installed"].is_boolean()) << answer;
         EXPECT_NE(claims.find("`/api/shell/check-tool-installed` with `{\"tool\":...}` (answers `data.installed`)"),
                   std::string::npos);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const auto reply = c.body.empty() ? testing::request(*port, c.method, c.path)
                                      : testing::request(*port, c.method, c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    c.check(reply.data());
  }
  EXPECT_EQ(testing::stop_server(*server).status, 0);
}

// The deletes the README names as answering `{"success":true}` alone, each on
// a record made for it: a client reading "data" there would break.
TEST(Readme, TheDeletesItNamesAnswerOnlySuccess) {
  const auto claims = flattened(prose_of(section(readme_text(), "## Using it")));
  TempDir dir;
  auto server = testing::start_server({"--local", "--data-dir", (dir.path() / "data").string()},
                                      {{"HOME", dir.path().string()}});
  const auto port = server->wait_for_port();
  ASSERT_TRUE(port) << server->out();
  auto made = [&](const std::string& path, const json& body) {
    const auto reply = testing::request(*port, "POST", path, body.dump());
    EXPECT_TRUE(reply.status == 200 || reply.status == 201) << path << " " << reply.body;
    return reply.status / 100 == 2 ? reply.data()["data"]["id"].get<std::string>() : std::string("none");
  };
  const auto provider = made("/api/providers", {{"platform", "openai"}, {"name", "p"}, {"base_url", "http://127.0.0.1:9/v1"},
                                                {"api_key", "sk-delete"}, {"models", {"m"}}});
  const auto conversation =
      made("/api/conversations", {{"type", "kalvexng"}, {"name", "c"}, {"extra", json::object()},
                                  {"model", {{"provider_id", provider}, {"model", "m"}}}});
  const auto mcp = made("/api/mcp/servers", {{"name", "files"},
                                             {"transport", {{"type", "stdio"}, {"command", "true"}, {"args", json::array()},
                                                            {"env", json::object()}}}});
  std::string assistant;
  const auto assistants = testing::request(*port, "GET", "/api/assistants").data();
  for (const auto& a : assistants["data"])
    if (assistant.empty() && a.value("team_selectable", false)) assistant = a["id"].get<std::string>();
  const auto job = made("/api/cron/jobs",
                        json::parse(R"({"name":"j","created_by":"user","conversation_id":"","message":"m",
                          "schedule":{"kind":"cron","expr":"0 9 * * 1-5","tz":"Europe/Berlin"},
                          "agent_config":{"name":"engine","assistant_id":")" + assistant + R"(",
                          "model":{"provider_id":")" + provider + R"(","model":"m"}}})"));
  // The provider last: the others name it.
  const std::pair<std::string, std::string> deletes[] = {{"/api/conversations/", conversation},
                                                         {"/api/mcp/servers/", mcp},
                                                         {"/api/cron/jobs/", job},
                                                         {"/api/providers/", provider}};
  for (const auto& [route, id] : deletes) {
    SCOPED_TRACE(route);
    EXPECT_NE(claims.find("(`" + route + "<id>`)"), std::string::npos) << "the README does not name it";
    const auto reply = testing::request(*port, "DELETE", route + id);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.data(), json::parse(R"({"success":true})"));
    EXPECT_NE(testing::request(*port, "DELETE", route + id).status, 200) << "it was not deleted";
  }
  EXPECT_EQ(testing::stop_server(*server).status, 0);
}

// The start-up failures the README explains, caused as a user causes them
// (a path under a file), with the line it quotes.
TEST(Readme, TheStartUpFailuresItExplainsAreTheLinesTheProgramPrints) {
  const auto explained = flattened(section(readme_text(), "### When it does not start"));
  TempDir dir;
  std::ofstream(dir.path() / "a-file") << "x";
  const auto under_file = (dir.path() / "a-file" / "below").string();
  const struct {
    std::vector<std::string> args;
    std::string line, text;
  } cases[] = {
      {{"--data-dir", under_file}, "BOOTSTRAP_DATA_INIT_FAILED stage=data.lock", "failed to create the data directory"},
      {{"--data-dir", (dir.path() / "data").string(), "--log-dir", under_file},
       "BOOTSTRAP_LOGGING_INIT_FAILED stage=logging.dir", "logDir="},
      // The line shows the level as typed.
      {{"--data-dir", (dir.path() / "data").string(), "--log-level", "verbose"},
       "BOOTSTRAP_LOGGING_INIT_FAILED stage=logging.filter", "logLevel=verbose "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto args = c.args;
    args.insert(args.begin(), {"--local", "--port", "0"});
    const auto run = testing::run_program(args, {{"HOME", dir.path().string()}});
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find(c.line), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.text), std::string::npos) << run.err;
    EXPECT_NE(explained.find("`" + c.line + "`"), std::string::npos) << "not explained";
    // A field is explained by its name; its value is the user's.
    const auto eq = c.text.find('=');
    EXPECT_NE(explained.find(eq == std::string::npos ? c.text : c.text.substr(0, eq + 1)), std::string::npos)
        << "not explained";
  }
}

// The team, job and local-engine examples run as the README gives them, with
// the ids each answer names, against a local server whose one provider is the
// loopback vendor: the lead answers a team message, a job run now answers in
// the conversation it names, and a local engine becomes an ACP agent.
TEST(Readme, TheTeamJobAndLocalEngineExamplesWorkAgainstALocalServer) {
  const auto readme = readme_text();
  const auto teams = example_commands(section(readme, "### Teams"));
  const auto jobs = example_commands(section(readme, "### Scheduled jobs"));
  std::string engine;
  for (const auto& command : example_commands(section(readme, "### Extensions and the hub")))
    if (command.find("/api/hub/local-engines") != std::string::npos) engine = command;
  ASSERT_EQ(teams.size(), 4u) << section(readme, "### Teams");
  ASSERT_EQ(jobs.size(), 5u) << section(readme, "### Scheduled jobs");
  ASSERT_FALSE(engine.empty()) << "no local-engine example";

  FirstChat f;
  const auto base_url = f.start_vendor();
  ASSERT_FALSE(base_url.empty()) << f.vendor->err();
  const auto port = f.start_server();
  ASSERT_TRUE(port) << f.server->out();
  const json endpoint{{"platform", "openai"}, {"name", "loopback"}, {"base_url", base_url}, {"api_key", FirstChat::kKey},
                      {"models", {"fake-model"}}};
  const auto saved = testing::request(*port, "POST", "/api/providers", endpoint.dump());
  ASSERT_EQ(saved.status / 100, 2) << saved.body;
  std::map<std::string, std::string> values{{"<provider id>", saved.data()["data"]["id"].get<std::string>()}};

  // Runs one example and reads its answer as JSON (null when it is none).
  auto answer_of = [&](const std::string& command) {
    const auto own = filled(command, values);
    EXPECT_EQ(own.find('<'), std::string::npos) << "a placeholder is left: " << own;
    const auto run = run_example(*port, own);
    EXPECT_EQ(run.status, 0) << own << "\n" << run.err;
    const auto answer = json::parse(run.out, nullptr, false);
    return answer.is_discarded() ? json() : answer;
  };
  // Whether the conversation's stored messages come to hold the vendor's answer.
  auto answered = [&](const std::string& conversation) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    do {
      const auto messages = testing::request(*port, "GET", "/api/conversations/" + conversation + "/messages");
      if (messages.body.find("Hello from the loopback vendor.") != std::string::npos) return true;
    } while (std::chrono::steady_clock::now() < deadline &&
             !f.server->wait_exit(std::chrono::milliseconds(100)));
    return false;
  };

  {
    SCOPED_TRACE("teams");
    const auto listed = run_example(*port, teams[0]);
    ASSERT_EQ(listed.status, 0) << listed.err;
    const auto offered = testing::lines_of(listed.out);
    ASSERT_FALSE(offered.empty()) << "no team-selectable assistant once a provider is saved";
    EXPECT_EQ(listed.out.find("word-creator"), std::string::npos) << "a builtin that starts disabled is offered";
    EXPECT_NE(listed.out.find("kalvex-assistant "), std::string::npos) << "the builtin that starts enabled is not offered";
    EXPECT_NE(listed.out.find("bare:632f31d2 "), std::string::npos) << listed.out;
    EXPECT_NE(flattened(section(readme, "### Teams")).find("only `kalvex-assistant` starts enabled"), std::string::npos);
    values["<assistant id>"] = offered.front().substr(0, offered.front().find(' '));
    const auto team = answer_of(teams[1]);
    ASSERT_EQ(team.value("success", false), true) << team;
    values["<team id>"] = team["data"]["id"].get<std::string>();
    std::string lead;
    for (const auto& member : team["data"]["assistants"]) {
      if (member["role"] == "lead") lead = member["conversation_id"].get<std::string>();
      if (member["role"] == "teammate") values["<slot id>"] = member["slot_id"].get<std::string>();
    }
    ASSERT_FALSE(lead.empty()) << team;
    const auto sent = answer_of(teams[2]);
    EXPECT_TRUE(sent["data"].contains("enqueue_status")) << sent;
    EXPECT_TRUE(answered(lead)) << "the lead's conversation holds no answer";
    EXPECT_EQ(answer_of(teams[3]), json::parse(R"({"success":true})"));
    const auto after = testing::request(*port, "GET", "/api/teams/" + values["<team id>"]).data();
    EXPECT_EQ(after["data"]["assistants"].size(), 1u) << after;
  }
  {
    SCOPED_TRACE("jobs");
    const auto created = answer_of(jobs[0]);
    ASSERT_EQ(created.value("success", false), true) << created;
    values["<job id>"] = created["data"]["id"].get<std::string>();
    const auto run = answer_of(jobs[1]);
    const auto conversation = run["data"].value("conversation_id", "");
    ASSERT_FALSE(conversation.empty()) << run;
    EXPECT_TRUE(answered(conversation)) << "the run's conversation holds no answer";
    EXPECT_NE(answer_of(jobs[2]).dump().find(values["<job id>"]), std::string::npos);
    EXPECT_NE(answer_of(jobs[3]).dump().find(conversation), std::string::npos);
    EXPECT_EQ(answer_of(jobs[4]), json::parse(R"({"success":true})"));
  }
  {
    SCOPED_TRACE("local engine");
    values["<the CLI>"] = "sh";
    values["<its ACP flag>"] = "-s";
    const auto created = answer_of(engine);
    ASSERT_EQ(created["data"].value("success", false), true) << created;
    const auto agent = created["data"].value("agent_id", "");
    EXPECT_EQ(agent, "ext:my-cli:my-cli");
    const auto agents = testing::request(*port, "GET", "/api/agents/management");
    bool listed = false;
    const auto rows = agents.data();
    for (const auto& a : rows["data"]) listed = listed || (a["id"] == agent && a["agent_type"] == "acp");
    EXPECT_TRUE(listed) << agents.body;

    // A command that is not there: created all the same, listed as missing with the text the README quotes.
    values["<the CLI>"] = "no-such-readme-cli";
    auto missing = engine;
    missing.replace(missing.find("my-cli"), 6, "gone-cli");
    EXPECT_EQ(answer_of(missing)["data"].value("success", false), true);
    json row;
    const auto listed_again = testing::request(*port, "GET", "/api/agents/management").data();
    for (const auto& a : listed_again["data"])
      if (a["id"] == "ext:gone-cli:my-cli") row = a;
    ASSERT_TRUE(row.is_object()) << listed_again;
    EXPECT_EQ(row["installed"], false);
    EXPECT_EQ(row["status"], "missing");
    const auto said = flattened(section(readme, "### Extensions and the hub"));
    EXPECT_NE(said.find("`installed` false, `status` \"missing\" and `last_check_error_message` \"spawn command "
                        "`<cliCommand>` not on $PATH\""),
              std::string::npos);
    EXPECT_EQ(row["last_check_error_message"], "spawn command `no-such-readme-cli` not on $PATH");
  }
  EXPECT_EQ(testing::stop_server(*f.server).status, 0);
}

TEST(Readme, EverySettingItListsIsReadByTheProgram) {
  const auto settings = section(readme_text(), "## Settings");
  ASSERT_FALSE(settings.empty()) << "no \"## Settings\" section";
  const auto sources = program_sources();
  std::size_t variables = 0;
  for (const auto& name : first_column_names(settings)) {
    if (!name.starts_with("KALVEX_")) continue;
    ++variables;
    EXPECT_NE(sources.find("\"" + name + "\""), std::string::npos) << name << " is read nowhere in the program";
  }
  EXPECT_GT(variables, 0u) << "the settings table lists no KALVEX_ variable";
}

TEST(Readme, TheCommandsAndOptionsItNamesAreThoseOfTheProgram) {
  const auto readme = readme_text();
  const auto help = testing::run_program({"--help"});
  ASSERT_EQ(help.status, 0) << help.err;
  // The names of the subcommand list and the options of --help.
  std::set<std::string> commands, options;
  bool in_commands = false;
  std::istringstream lines(help.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Subcommands:")) in_commands = true;
    if (in_commands && line.starts_with("  ") && line.size() > 2 && line[2] != ' ') {
      if (auto word = leading_word(std::string_view(line).substr(2)); !word.empty()) commands.insert(word);
    }
    for (auto at = line.find("--"); at != std::string::npos; at = line.find("--", at + 2)) {
      if (auto word = leading_word(std::string_view(line).substr(at + 2)); !word.empty()) options.insert("--" + word);
    }
  }
  ASSERT_FALSE(commands.empty()) << help.out;

  std::vector<std::string> named;
  for (const auto& name : first_column_names(section(readme, "### Command-line tools")))
    if (!name.starts_with("-")) named.push_back(name);
  // `kalvexcore <command>` in the prose, and the binary's path where the build leaves it anywhere.
  auto name_after = [&](std::string_view text) {
    if (auto word = leading_word(text); !word.empty() && word[0] != '-') named.push_back(word);
  };
  for (const auto& quoted : backticked(prose_of(readme)))
    if (quoted.starts_with("kalvexcore ")) name_after(std::string_view(quoted).substr(11));
  const std::string built = "build/kalvexcore/kalvexcore ";
  for (auto at = readme.find(built); at != std::string::npos; at = readme.find(built, at + 1))
    name_after(std::string_view(readme).substr(at + built.size()));
  ASSERT_FALSE(named.empty());
  for (const auto& name : named) EXPECT_TRUE(commands.contains(name)) << "`kalvexcore " << name << "` is no command";

  std::size_t listed = 0;
  for (const auto& name : first_column_names(section(readme, "## Settings"))) {
    if (!name.starts_with("--")) continue;
    ++listed;
    EXPECT_TRUE(options.contains(name)) << name << " is no option of the server";
  }
  EXPECT_GT(listed, 0u) << "the settings table lists no option";
}

}  // namespace
}  // namespace kalvex::app
