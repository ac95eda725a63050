// The agent-facing capability documents, against copies transcribed from the
// contract tables (tests/fixtures/capabilities/make_goldens.py), and the
// `capabilities` command through the built program.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "kalvexcore/capabilities.hpp"
#include "kalvexcore/cli.hpp"
#include "run_program.hpp"

namespace kalvex::app {
namespace {

using testing::run_program_with;
using testing::RunOptions;
using testing::StdoutMode;

std::string golden_text(const std::string& name) {
  std::ifstream in(std::filesystem::path(KALVEX_SOURCE_DIR) / "kalvexcore/tests/fixtures/capabilities" / name,
                   std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

json golden(const std::string& name) { return json::parse(golden_text(name)); }

const std::string kWriteFailedLine =
    "CAPABILITIES_STDOUT_WRITE_FAILED command=\"capabilities\": failed to write JSON output\n";

TEST(CapabilitiesCommand, PrintsTheIndexWithoutAnyEnvironment) {
  RunOptions options;
  options.clear_environment = true;
  const auto first = run_program_with({"capabilities"}, options);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.out, golden_text("index.json"));
  const auto second = run_program_with({"capabilities"}, options);
  EXPECT_EQ(second.out, first.out);
}

TEST(CapabilitiesCommand, RefusedStandardOutputGivesTheOneFailureLine) {
  ASSERT_EQ(kWriteFailedLine.size(), 85u);
  for (auto mode : {StdoutMode::dev_full, StdoutMode::closed, StdoutMode::unread}) {
    RunOptions options;
    options.stdout_mode = mode;
    const auto r = run_program_with({"capabilities"}, options);
    EXPECT_EQ(r.status, 1) << static_cast<int>(mode);
    EXPECT_EQ(r.err, kWriteFailedLine) << static_cast<int>(mode);
  }
}

// A description the contract leaves to us is an imperative sentence.
void expect_free_descriptions_and_blank_them(json& doc) {
  const std::regex sentence("^[A-Z].*\\.$");
  for (auto& d : doc["domains"]) {
    for (auto& c : d["commands"]) {
      EXPECT_TRUE(std::regex_match(c["description"].get<std::string>(), sentence)) << c["command"];
    }
  }
}

TEST(ConfigContract, MatchesTheTableBarTheDescriptionsLeftToUs) {
  json ours = config_capabilities::data();
  json expected = golden("config.json");
  expect_free_descriptions_and_blank_them(ours);
  // Quoted descriptions stay exact; the others are compared by form only.
  for (std::size_t d = 0; d < expected["domains"].size(); ++d) {
    auto& want = expected["domains"][d]["commands"];
    auto& got = ours["domains"][d]["commands"];
    ASSERT_EQ(got.size(), want.size()) << expected["domains"][d]["name"];
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (want[i]["description"].is_null()) got[i]["description"] = nullptr;
    }
  }
  EXPECT_EQ(ours, expected);
  EXPECT_EQ(config_capabilities::data(), config_capabilities::data());

  std::vector<std::size_t> sizes;
  std::set<std::string> destructive;
  for (const auto& d : ours["domains"]) {
    sizes.push_back(d["commands"].size());
    for (const auto& c : d["commands"]) {
      if (c["destructive"].get<bool>()) {
        destructive.insert(c["command"].get<std::string>());
        EXPECT_TRUE(c["readback"].get<bool>()) << c["command"];
      }
    }
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 1, 13, 11, 13, 8, 4, 8, 12}));
  EXPECT_EQ(destructive.size(), 10u);
  for (const auto& c : destructive) {
    EXPECT_TRUE(c.ends_with(" delete") || c.ends_with(" remove")) << c;
  }
}

TEST(ConfigContract, RecordsFollowTheirRowAndThePathRule) {
  const auto rec = config_capabilities::command(
      {{"cron", "jobs", "skill", "save"}, "Save a skill.", "stdin_json", {"job_id"}, {}, {"content"}, true, false});
  EXPECT_EQ(rec.dump(),
            R"({"command":"config cron jobs skill save","description":"Save a skill.","destructive":false,)"
            R"("input":"stdin_json","path":["cron","jobs","skill","save"],"readback":true,)"
            R"("redacted_fields":["content"],"requires_context":["KALVEX_BASE_URL","KALVEX_CONVERSATION_ID",)"
            R"("KALVEX_USER_ID"],"selectors":[],"stdin_fields":["job_id"]})");
  // Only the one-word path "capabilities" needs no context.
  EXPECT_EQ(config_capabilities::command({{"capabilities"}, "x.", "none", {}, {}, {}, false, false})["requires_context"],
            json::array());
  EXPECT_EQ(config_capabilities::command({{"skills", "capabilities"}, "x.", "none", {}, {}, {}, false, false})
                ["requires_context"]
                    .size(),
            3u);
}

void collect_leaves(const cli::CommandNode& node, std::vector<std::string>& prefix,
                    std::vector<std::vector<std::string>>& out) {
  prefix.emplace_back(node.word);
  if (node.children.empty()) {
    out.push_back(prefix);
  } else {
    for (const auto& child : node.children) collect_leaves(child, prefix, out);
  }
  prefix.pop_back();
}

TEST(ConfigContract, PathsAreTheGrammarsConfigLeavesInOrder) {
  std::vector<std::vector<std::string>> leaves;
  for (const auto& top : cli::command_tree()) {
    if (top.word != "config") continue;
    std::vector<std::string> prefix;
    for (const auto& child : top.children) collect_leaves(child, prefix, leaves);
  }
  std::vector<std::vector<std::string>> paths;
  std::vector<std::string> labels;
  const json contract = config_capabilities::data();
  for (const auto& d : contract["domains"]) {
    for (const auto& c : d["commands"]) {
      paths.push_back(c["path"].get<std::vector<std::string>>());
      labels.push_back(c["command"].get<std::string>());
    }
  }
  ASSERT_EQ(paths.size(), 72u);
  EXPECT_EQ(paths, leaves);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::vector<std::string> words{"config"};
    words.insert(words.end(), paths[i].begin(), paths[i].end());
    auto parsed = cli::command_from_words(words, {}, std::nullopt);
    ASSERT_TRUE(parsed.has_value()) << labels[i] << ": " << parsed.error();
    const auto* config = std::get_if<cli::ConfigArgs>(&*parsed);
    ASSERT_NE(config, nullptr) << labels[i];
    EXPECT_EQ(cli::config_label(config->command), labels[i]);
  }
}

TEST(DiagnoseContract, MatchesTheTable) {
  const json ours = diagnose_capabilities::data();
  EXPECT_EQ(ours, golden("diagnose.json"));
  // The escape hatch is the command the safety block names.
  int hatches = 0;
  for (const auto& d : ours["domains"]) {
    for (const auto& c : d["commands"]) {
      if (c["escape_hatch"].get<bool>()) {
        ++hatches;
        EXPECT_EQ(c["command"], ours["safety"]["http_escape_hatch"]["command"]);
      }
    }
  }
  EXPECT_EQ(hatches, 1);
}

TEST(TeamContract, MatchesTheTableAndTheCatalogue) {
  json ours = team_capabilities::data();
  const auto descriptors = api::team_tool_descriptors();
  ASSERT_EQ(ours["tools"].size(), descriptors.size());
  // Descriptions and schemas are the catalogue's own, tested with it.
  for (std::size_t i = 0; i < descriptors.size(); ++i) {
    auto& tool = ours["tools"][i];
    EXPECT_EQ(tool["description"], descriptors[i].description);
    EXPECT_EQ(tool["stdin_json_schema"], descriptors[i].input_schema);
    tool.erase("description");
    tool.erase("stdin_json_schema");
  }
  EXPECT_EQ(ours, golden("team.json"));
  EXPECT_EQ(team_capabilities::help_markdown(), golden_text("team_help.md"));
  EXPECT_EQ(team_capabilities::help_markdown().size(), 1016u);
}

TEST(TeamContract, AnEmptyCatalogueLeavesTheFrame) {
  const auto doc = team_capabilities::data_from({});
  EXPECT_EQ(doc["tools"], json::array());
  EXPECT_EQ(doc["errors"].size(), 10u);
  const auto help = team_capabilities::help_markdown_from({});
  EXPECT_EQ(help, "# KalvexCore Team CLI\n\nUse `kalvexcore team capabilities` for exact schemas.\n\n");
  EXPECT_EQ(help.size(), 78u);
}

}  // namespace
}  // namespace kalvex::app
