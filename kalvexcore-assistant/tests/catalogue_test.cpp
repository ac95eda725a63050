// The builtin catalogue: the embedded tree as shipped, the manifest's reading
// rules, the choice of source through KALVEX_BUILTIN_ASSISTANTS_PATH, rule
// texts per locale and avatar images.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "kalvex-testing/fixtures.hpp"
#include "kalvexcore-assistant/builtin.hpp"

namespace kalvexcore_assistant {
namespace {

using kalvex::testkit::LogCapture;
using kalvex::testkit::ScopedEnv;
using kalvex::testkit::TempDir;

struct CatalogueRow {
  std::int32_t sort_order;
  std::string id;
  std::string name;
  std::vector<std::string> skills;
  std::string avatar;
};

const std::vector<CatalogueRow>& shipped_catalogue() {
  static const std::vector<CatalogueRow> rows = {
      {0, "kalvex-assistant", "Velnor Commander", {"kalvex-config", "kalvex-troubleshooting", "kalvex-webui-public"},
       "avatars/Velnor-assistant.jpg"},
      {10, "word-creator", "Word Creator", {"office-docx-skill"}, "avatars/word-creator.jpg"},
      {20, "ppt-creator", "PPT Creator", {"office-pptx-skill"}, "avatars/ppt-creator.jpg"},
      {30, "excel-creator", "Excel Creator", {"office-xlsx-skill"}, "avatars/excel-creator.jpg"},
      {40, "word-form-creator", "Word Form Creator", {"office-word-form-skill"}, "avatars/word-creator-X.jpg"},
      {50, "dashboard-creator", "Dashboard Creator", {"office-data-dashboard-skill"}, "avatars/dashboard-creator.jpg"},
      {60, "financial-model-creator", "Financial Model Creator", {"office-financial-model-skill"},
       "avatars/financial-model-creator.jpg"},
      {70, "academic-paper", "Academic Paper", {"office-academic-paper-skill"}, "avatars/academic-paper.jpg"},
      {80, "pitch-deck-creator", "Pitch Deck Master", {"office-pitch-deck-skill"}, "avatars/pitch-deck-creator.jpg"},
      {90, "morph-ppt", "Morph PPT", {"morph-ppt"}, "avatars/morph-ppt.jpg"},
      {100, "morph-ppt-3d", "3D Morph PPT", {"morph-ppt-3d", "morph-ppt"}, "avatars/morph-ppt-3d.jpg"},
      {110, "beautiful-mermaid", "Beautiful Mermaid", {"mermaid"}, "avatars/beautiful-mermaid.jpg"},
      {120, "ui-ux-pro-max", "UI/UX Pro Max", {}, "avatars/ui-ux-pro-max.jpg"},
      {130, "game-3d", "3D Game", {}, "avatars/game-3d.jpg"},
      {140, "story-roleplay", "Story Roleplay", {"story-roleplay"}, "avatars/story-roleplay.jpg"},
      {150, "planning-with-files", "Planning with Files", {}, "avatars/planning-with-files.jpg"},
      {160, "cowork", "Cowork", {"skill-creator", "office-pptx-skill", "office-docx-skill", "pdf", "office-xlsx-skill"},
       "avatars/cowork.jpg"},
      {170, "openclaw-setup", "OpenClaw Setup Expert", {"openclaw-setup", "kalvex-webui-setup"},
       "avatars/openclaw-setup.jpg"},
      {180, "social-job-publisher", "Social Job Publisher", {"xiaohongshu-recruiter", "x-recruiter"},
       "avatars/social-job-publisher.jpg"},
      {190, "human-3-coach", "HUMAN 3.0 Coach", {}, "avatars/human-3-coach.jpg"},
      {200, "moltbook", "moltbook", {"moltbook"}, "avatars/moltbook.jpg"},
  };
  return rows;
}

std::string write_manifest(const TempDir& dir, const std::string& text) {
  dir.write("assistants.json", text);
  return dir.path().string();
}

TEST(EmbeddedCatalogue, ShipsTheTwentyOneAssistantsWithTheirFieldsRulesAndAvatars) {
  const auto registry = BuiltinAssistantRegistry::load_embedded();
  EXPECT_FALSE(registry.source_dir());
  ASSERT_EQ(registry.size(), shipped_catalogue().size());
  for (const auto& row : shipped_catalogue()) {
    SCOPED_TRACE(row.id);
    const auto* entry = registry.find(row.id);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->name, row.name);
    EXPECT_EQ(entry->sort_order, row.sort_order);
    EXPECT_EQ(entry->enabled_skills, row.skills);
    EXPECT_EQ(entry->avatar, row.avatar);
    EXPECT_EQ(entry->agent_ref, "kalvexng");
    EXPECT_EQ(entry->rule_file, "rules/" + row.id + ".{locale}.md");
    EXPECT_TRUE(entry->custom_skill_names.empty() && entry->disabled_builtin_skills.empty() && entry->models.empty());
    EXPECT_EQ(entry->default_enabled, row.id == "kalvex-assistant");
    EXPECT_TRUE(entry->description && !entry->description->empty());
    EXPECT_EQ(entry->prompts.size(), row.id == "kalvex-assistant" ? 4u : 3u);

    const bool two_locales = row.id == "morph-ppt-3d";
    const std::set<std::string> text_locales =
        two_locales ? std::set<std::string>{"en-US", "zh-CN"} : std::set<std::string>{"en-US", "ru-RU", "uk-UA", "zh-CN"};
    for (const auto& map : {entry->name_i18n, entry->description_i18n}) {
      std::set<std::string> keys;
      for (const auto& [k, v] : map) keys.insert(k);
      EXPECT_EQ(keys, text_locales);
    }
    EXPECT_EQ(entry->prompts_i18n.size(), text_locales.size());

    // Rule texts in three locales (two for morph-ppt-3d), none for uk-UA.
    for (const std::string locale : {"en-US", "ru-RU", "zh-CN", "uk-UA"}) {
      const bool expected = locale != "uk-UA" && !(two_locales && locale == "ru-RU");
      const auto rule = registry.rule_bytes(row.id, locale);
      EXPECT_EQ(rule.has_value(), expected) << locale;
      if (rule) {
        EXPECT_TRUE(rule->starts_with("# ")) << locale;
      }
    }
    const auto avatar = registry.avatar_asset(row.id);
    ASSERT_TRUE(avatar);
    EXPECT_EQ(avatar->extension, "jpg");
    ASSERT_GE(avatar->bytes.size(), 3u);
    EXPECT_EQ(avatar->bytes.substr(0, 3), std::string("\xFF\xD8\xFF"));  // a JPEG
  }
}

TEST(EmbeddedCatalogue, HoldsTheSourceTreeByteForByte) {
  const auto embedded = BuiltinAssistantRegistry::load_embedded();
  const auto from_dir = BuiltinAssistantRegistry::load_from_dir(KALVEX_BUILTIN_ASSETS_DIR);
  ASSERT_EQ(from_dir.size(), embedded.size());
  for (const auto& entry : embedded.all()) {
    SCOPED_TRACE(entry.id);
    ASSERT_NE(from_dir.find(entry.id), nullptr);
    EXPECT_EQ(*from_dir.find(entry.id), entry);
    for (const std::string locale : {"en-US", "ru-RU", "zh-CN"}) {
      EXPECT_EQ(embedded.rule_bytes(entry.id, locale), from_dir.rule_bytes(entry.id, locale));
    }
    EXPECT_EQ(embedded.avatar_asset(entry.id), from_dir.avatar_asset(entry.id));
  }
  EXPECT_EQ(embedded.read_asset("assistants.json"), from_dir.read_asset("assistants.json"));
}

TEST(EmbeddedCatalogue, FindsFilesByPathPartsAndNeverLeavesTheTree) {
  const auto registry = BuiltinAssistantRegistry::load_embedded();
  EXPECT_TRUE(registry.read_asset("./rules//word-creator.en-US.md"));
  EXPECT_TRUE(registry.read_asset("avatars/Velnor-assistant.jpg"));
  EXPECT_FALSE(registry.read_asset("avatars/velnor-assistant.jpg"));
  EXPECT_FALSE(registry.read_asset("rules"));  // a folder
  EXPECT_FALSE(registry.read_asset("/assistants.json"));
  EXPECT_FALSE(registry.read_asset("rules/../assistants.json"));
  EXPECT_FALSE(registry.read_asset("../builtin/assistants.json"));
  EXPECT_TRUE(registry.has("word-creator"));
  EXPECT_FALSE(registry.has("Word-creator"));
}

TEST(ManifestReading, FollowsTheRecordRules) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> error;  // a part of the message; none: reads
    std::size_t entries = 0;
  };
  const std::vector<Case> cases = {
      {"empty object", "{}", std::nullopt, 0},
      {"empty list", R"({"assistants": []})", std::nullopt, 0},
      {"unknown keys anywhere", R"({"x": [1], "assistants": [{"id": "a", "name": "A", "agent_ref": "r", "y": null}]})",
       std::nullopt, 1},
      {"skill_file refuses all", R"({"assistants": [{"id": "a", "name": "A", "agent_ref": "r"},
          {"id": "b", "name": "B", "agent_ref": "r", "skill_file": null}]})",
       "builtin assistant legacy field `skill_file` is no longer supported"},
      {"missing agent_ref", R"({"assistants": [{"id": "a", "name": "A"}]})", "missing field `agent_ref`"},
      {"first missing member reported", R"({"assistants": [{"avatar": "x.png"}]})", "missing field `id`"},
      {"null list", R"({"assistants": [{"id": "a", "name": "A", "agent_ref": "r", "prompts": null}]})", "null"},
      {"null optional text", R"({"assistants": [{"id": "a", "name": "A", "agent_ref": "r", "description": null}]})",
       std::nullopt, 1},
      {"wrong type", R"({"assistants": [{"id": 3, "name": "A", "agent_ref": "r"}]})", "integer `3`"},
      {"sort order out of range", R"({"assistants": [{"id": "a", "name": "A", "agent_ref": "r",
          "sort_order": 2147483648}]})", "2147483648"},
      {"manifest as an array", R"(["1.0.0", [{"id": "a", "name": "A", "agent_ref": "r"}]])", std::nullopt, 1},
      {"array too long", R"(["1.0.0", [], 3])", "fewer elements in array"},
      {"not a record", R"("assistants")", "struct BuiltinManifest"},
      {"not JSON", R"({"assistants": [)", ""},
      {"duplicate ids, the later wins", R"({"assistants": [{"id": "a", "name": "First", "agent_ref": "r"},
          {"id": "a", "name": "Second", "agent_ref": "r"}]})", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto manifest = parse_manifest_str(c.text);
    if (c.error) {
      ASSERT_FALSE(manifest);
      EXPECT_NE(manifest.error().find(*c.error), std::string::npos) << manifest.error();
      continue;
    }
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(BuiltinAssistantRegistry::from_manifest(*manifest, std::nullopt).size(), c.entries);
  }
  auto twice = parse_manifest_str(R"({"assistants": [{"id": "a", "name": "First", "agent_ref": "r"},
      {"id": "a", "name": "Second", "agent_ref": "r", "sort_order": 5}]})");
  ASSERT_TRUE(twice);
  const auto registry = BuiltinAssistantRegistry::from_manifest(*twice, std::nullopt);
  EXPECT_EQ(registry.find("a")->name, "Second");
  EXPECT_EQ(registry.find("a")->sort_order, 5);
  // A key repeated in the text keeps its last value.
  auto repeated = parse_manifest_str(R"({"assistants": [{"id": "a", "name": "A", "name": "B", "agent_ref": "r"}]})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->assistants.at(0).name, "B");
}

TEST(CatalogueSource, FollowsTheEnvironmentVariable) {
  TempDir dir;
  struct Case {
    std::string name;
    std::optional<std::string> path;
    std::size_t size;
    bool directory_source;
    std::optional<std::string> log_line;  // beginning of the one line logged
  };
  const std::string manifest_dir = (dir / "catalogue").string();
  dir.write("catalogue/assistants.json", R"({"assistants": [{"id": "a", "name": "A", "agent_ref": "r"}]})");
  dir.write("empty/.keep", "");
  dir.write("plain-file", "x");
  dir.write("broken/assistants.json", R"({"assistants": [{"id": "a"}]})");
  dir.write("latin1/assistants.json", "{\"version\": \"\xE9\"}");
  const std::vector<Case> cases = {
      {"unset", std::nullopt, 21, false, std::nullopt},
      {"empty text", "", 21, false, "KALVEX_BUILTIN_ASSISTANTS_PATH points to missing directory"},
      {"missing path", (dir / "nope").string(), 21, false,
       "KALVEX_BUILTIN_ASSISTANTS_PATH points to missing directory; falling back to embedded assets"},
      {"a catalogue directory", manifest_dir, 1, true, std::nullopt},
      {"a directory without manifest", (dir / "empty").string(), 0, true,
       "Built-in manifest missing at " + (dir / "empty" / "assistants.json").string() + ": "},
      {"a plain file", (dir / "plain-file").string(), 0, true, "Built-in manifest missing at "},
      {"a manifest that does not read", (dir / "broken").string(), 0, true,
       "Built-in manifest parse failed: "},
      {"a manifest that is not UTF-8", (dir / "latin1").string(), 0, true, "Built-in manifest missing at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("KALVEX_BUILTIN_ASSISTANTS_PATH", c.path);
    LogCapture logs;
    const auto registry = BuiltinAssistantRegistry::load();
    EXPECT_EQ(registry.size(), c.size);
    EXPECT_EQ(registry.source_dir().has_value(), c.directory_source);
    const auto lines = logs.events();
    if (!c.log_line) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].message.starts_with(*c.log_line)) << lines[0].message;
  }
}

TEST(CatalogueSource, ReadsRulesAndAvatarsOfADirectoryAnewOnEveryCall) {
  TempDir dir;
  write_manifest(dir, R"({"assistants": [
      {"id": "a", "name": "A", "agent_ref": "r", "rule_file": "rules/{locale}/a.{locale}.md", "avatar": "img/A.PNG"},
      {"id": "fixed", "name": "F", "agent_ref": "r", "rule_file": "rules/fixed.md", "avatar": "img/noext"},
      {"id": "emoji", "name": "E", "agent_ref": "r", "avatar": "🤖"},
      {"id": "dotted", "name": "D", "agent_ref": "r", "avatar": ".png"},
      {"id": "lost", "name": "L", "agent_ref": "r", "rule_file": "rules/lost.md", "avatar": "img/lost.png"}]})");
  dir.write("rules/en-US/a.en-US.md", "first");
  dir.write("rules/fixed.md", "same for all");
  dir.write("img/A.PNG", "png-bytes");
  dir.write("img/noext", "raw-bytes");
  dir.write("secret.md", "outside the rules");
  const auto registry = BuiltinAssistantRegistry::load_from_dir(dir.path());

  EXPECT_EQ(registry.rule_bytes("a", "en-US"), "first");
  dir.write("rules/en-US/a.en-US.md", "edited");
  EXPECT_EQ(registry.rule_bytes("a", "en-US"), "edited");
  EXPECT_EQ(registry.rule_bytes("fixed", "ru-RU"), "same for all");
  EXPECT_EQ(registry.rule_bytes("fixed", "anything"), "same for all");
  EXPECT_FALSE(registry.rule_bytes("a", "ru-RU"));
  EXPECT_FALSE(registry.rule_bytes("emoji", "en-US"));  // no rule file
  EXPECT_FALSE(registry.rule_bytes("lost", "en-US"));   // the file is missing
  EXPECT_FALSE(registry.rule_bytes("nobody", "en-US"));
  for (const std::string locale : {"../..", "en-US/../../..", "x\\y", "a..b"}) {
    SCOPED_TRACE(locale);
    EXPECT_FALSE(registry.rule_bytes("a", locale));
  }

  EXPECT_EQ(registry.avatar_asset("a"), (AvatarAsset{"png-bytes", "png"}));
  EXPECT_EQ(registry.avatar_asset("fixed"), (AvatarAsset{"raw-bytes", std::nullopt}));
  EXPECT_FALSE(registry.avatar_asset("emoji"));
  EXPECT_FALSE(registry.avatar_asset("dotted"));
  EXPECT_FALSE(registry.avatar_asset("lost"));
  EXPECT_FALSE(registry.avatar_asset("nobody"));
}

TEST(CatalogueSource, ADirectoryIsTheOnlySourceOnceChosen) {
  TempDir dir;
  write_manifest(dir, R"({"assistants": [{"id": "word-creator", "name": "W", "agent_ref": "r",
      "rule_file": "rules/word-creator.{locale}.md", "avatar": "avatars/word-creator.jpg"}]})");
  const auto registry = BuiltinAssistantRegistry::load_from_dir(dir.path());
  EXPECT_FALSE(registry.rule_bytes("word-creator", "en-US"));
  EXPECT_FALSE(registry.avatar_asset("word-creator"));
}

}  // namespace
}  // namespace kalvexcore_assistant
