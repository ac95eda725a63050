// The top-level README read as a user reads it: its first-chat script, taken
// from the README itself, runs against the built server and a loopback
// vendor; the settings it lists are read by the program, and the commands and
// options it names are the program's own. A route, field, variable or command
// renamed later breaks these tests instead of the README.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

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

TEST(Readme, TheFirstChatScriptStreamsAnAnswerAndEndsWithTheTurn) {
  const auto readme = readme_text();
  const auto chat = section(readme, "### A first chat");
  ASSERT_FALSE(chat.empty()) << "no \"### A first chat\" section";
  const auto script = fenced_block(chat, "python");
  ASSERT_FALSE(script.empty()) << "no python block in the first-chat section";
  // The variables the script needs are the ones the section tells the user to set.
  const auto prose = prose_of(chat);
  for (const std::string var : {"OPENAI_BASE_URL", "MODEL", "OPENAI_API_KEY"}) {
    EXPECT_NE(script.find("os.environ[\"" + var + "\"]"), std::string::npos) << var;
    EXPECT_NE(prose.find(var), std::string::npos) << var << " is never set in the section";
  }

  TempDir dir;
  std::ofstream(dir.path() / "first_chat.py") << script;
  const std::string key = "sk-readme-example";
  testing::ServerProcess vendor(
      {"/usr/bin/env", "python3", (kSource / "kalvexcore/tests/fixtures/readme_vendor.py").string(), key}, {});
  const auto vendor_line = vendor.wait_for_line("VENDOR_PORT ", std::chrono::seconds(60));
  ASSERT_TRUE(vendor_line) << vendor.err();
  const std::string vendor_port = vendor_line->substr(std::string("VENDOR_PORT ").size());

  auto server = testing::start_server({"--local", "--data-dir", (dir.path() / "data").string()},
                                      {{"HOME", dir.path().string()}});
  const auto port = server->wait_for_port();
  ASSERT_TRUE(port) << server->out();

  testing::ServerProcess chat_run({"/usr/bin/env", "python3", (dir.path() / "first_chat.py").string()},
                                  {{"KALVEX_URL", "http://127.0.0.1:" + std::to_string(*port)},
                                   {"OPENAI_BASE_URL", "http://127.0.0.1:" + vendor_port + "/v1"},
                                   {"OPENAI_API_KEY", key},
                                   {"MODEL", "fake-model"},
                                   {"AGENT_ID", std::nullopt}});
  const auto status = chat_run.wait_exit(std::chrono::seconds(120));
  const auto out = chat_run.out();
  EXPECT_EQ(status, 0) << out << chat_run.err();
  EXPECT_NE(out.find("Hello from the loopback vendor.\nturn.completed: finished"), std::string::npos)
      << out << chat_run.err();
  EXPECT_NE(chat.find("`turn.completed: finished`"), std::string::npos) << "the README says what the script prints";
  EXPECT_EQ(testing::stop_server(*server).status, 0);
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
  for (const auto& quoted : backticked(prose_of(readme))) {
    if (!quoted.starts_with("kalvexcore ")) continue;
    if (auto word = leading_word(std::string_view(quoted).substr(11)); !word.empty() && word[0] != '-')
      named.push_back(word);
  }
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
