// Rule and skill files on disk and through the dispatcher: encoded names,
// the locale fallbacks and candidate order, the move of legacy names on
// read, builtin texts and refusals, writes that replace and deletes that
// take every locale.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "assistant_test_support.hpp"
#include "kalvexcore-assistant/service/rule_files.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvexcore_assistant {
namespace {

using namespace testing;
using kalvex::testkit::LogCapture;
using kalvexcore_conversation::AssistantDispatchError;
namespace fs = std::filesystem;

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(RuleFileNames, EncodeEveryByteButLettersDigitsUnderscoreAndDash) {
  EXPECT_EQ(encode_filename_component("bare:my agent"), "bare%3Amy%20agent");
  EXPECT_EQ(encode_filename_component("Ab_9-z"), "Ab_9-z");
  EXPECT_EQ(encode_filename_component("a/b\\c.d"), "a%2Fb%5Cc%2Ed");
  EXPECT_EQ(encode_filename_component("é~"), "%C3%A9%7E");
  EXPECT_EQ(encode_filename_component(std::string_view("\0\xff", 2)), "%00%FF");

  const fs::path folder = "/f";
  EXPECT_EQ(assistant_md_path(folder, "bare:abc", "zh-CN"), "/f/bare%3Aabc.zh-CN.md");
  EXPECT_EQ(assistant_md_path(folder, "bare:abc", std::nullopt), "/f/bare%3Aabc.md");
  EXPECT_EQ(assistant_md_path(folder, "bare:abc", ""), "/f/bare%3Aabc.md");
  // The locale is taken as given.
  EXPECT_EQ(assistant_md_path(folder, "x", " en"), "/f/x.%20en.md");
}

TEST(RuleFiles, ALegacyNameMovesToTheEncodedNameOnFirstRead) {
  TempDir dir;
  const fs::path folder = dir / "assistant-rules";
  put(folder / "bare:x.md", "old text");
  put(folder / "bare:x.zh-CN.md", "旧");
  LogCapture logs;
  EXPECT_EQ(read_assistant_md_with_legacy(folder, "bare:x", std::nullopt), "old text");
  EXPECT_EQ(read_assistant_md_with_legacy(folder, "bare:x", "zh-CN"), "旧");
  EXPECT_EQ(files_in(folder), (std::set<std::string>{"bare%3Ax.md", "bare%3Ax.zh-CN.md"}));
  EXPECT_TRUE(logs.contains("migrated legacy assistant markdown path"));
  EXPECT_EQ(read_assistant_md_with_legacy(folder, "bare:x", std::nullopt), "old text");

  // Names that need no encoding are one file: nothing to move, nothing removed apart.
  put(folder / "plain-id.md", "p");
  EXPECT_EQ(read_assistant_md_with_legacy(folder, "plain-id", std::nullopt), "p");
  // An id with a slash never reaches a legacy name outside the folder.
  put(dir / "outside.md", "secret");
  EXPECT_EQ(read_assistant_md_with_legacy(folder, "../outside", std::nullopt), "");
  EXPECT_EQ(assistant_md_path(folder, "../outside", std::nullopt).filename(), "%2E%2E%2Foutside.md");
  // An empty file counts as no text.
  put(folder / "bare%3Ae.md", "");
  put(folder / "bare:e.md", "legacy");
  EXPECT_EQ(read_assistant_md_with_legacy(folder, "bare:e", std::nullopt), "legacy");
}

TEST(RuleFiles, UserRulesFallBackToTheIdsOwnFileThenToLocaleFilesInNameOrder) {
  TempDir dir;
  const fs::path folder = dir / "assistant-rules";
  put(folder / "bare%3Aabc.zh-CN.md", "zh");
  put(folder / "bare%3Aabc.en-US.md", "en");
  put(folder / "bare%3Aabcd.md", "another assistant");
  put(folder / "bare%3Aabc.ru-RU.md.tmp-1-1", "a temporary file");
  EXPECT_EQ(read_user_md_with_fallback(folder, "bare:abc", "fr-FR"), "en");
  EXPECT_EQ(read_user_md_with_fallback(folder, "bare:abc", "zh-CN"), "zh");
  put(folder / "bare%3Aabc.md", "own");
  EXPECT_EQ(read_user_md_with_fallback(folder, "bare:abc", "fr-FR"), "own");
  EXPECT_EQ(read_user_md_with_fallback(folder, "bare:abc", std::nullopt), "own");

  // Encoded names come before legacy ones, whatever their order by name.
  put(folder / "bare:q.aa.md", "legacy");
  put(folder / "bare%3Aq.zz.md", "encoded");
  EXPECT_EQ(read_user_md_with_fallback(folder, "bare:q", "fr"), "encoded");
  fs::remove(folder / "bare%3Aq.zz.md");
  EXPECT_EQ(read_user_md_with_fallback(folder, "bare:q", "fr"), "legacy");
  EXPECT_EQ(read_user_md_with_fallback(dir / "missing", "bare:q", "fr"), "");
}

TEST(RuleFiles, WritesReplaceThroughASiblingAndDeletesTakeEveryLocale) {
  TempDir dir;
  const fs::path path = assistant_md_path(dir / "a" / "b", "id:1", "en-US");
  ASSERT_TRUE(write_assistant_md(path, "one"));
  ASSERT_TRUE(write_assistant_md(path, "two"));
  EXPECT_EQ(files_in(dir / "a" / "b"), (std::set<std::string>{"id%3A1.en-US.md"}));
  EXPECT_EQ(read_assistant_md_with_legacy(dir / "a" / "b", "id:1", "en-US"), "two");

  put(dir / "blocker", "a file");
  auto failed = write_assistant_md(dir / "blocker" / "x.md", "t");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("create dir failed: ")) << failed.error().message();

  const fs::path folder = dir / "rules";
  for (const auto* name : {"bare%3Ak.md", "bare%3Ak.zh-CN.md", "bare%3Ak.x.y.md", "bare:k.md", "bare:k.ru.md",
                           "bare%3Akx.md", "bare%3Ak.txt", "bare%3Ak"}) {
    put(folder / name, "t");
  }
  EXPECT_TRUE(remove_assistant_md_files(folder, "bare:k"));
  EXPECT_EQ(files_in(folder), (std::set<std::string>{"bare%3Akx.md", "bare%3Ak.txt", "bare%3Ak"}));
  EXPECT_FALSE(remove_assistant_md_files(folder, "bare:k"));
  EXPECT_FALSE(remove_assistant_md_files(dir / "missing", "bare:k"));
}

// The dispatcher as the conversation service and the skill routes see it.
class Dispatcher : public ::testing::Test {
 protected:
  AssistantStore store;
  std::shared_ptr<AssistantService> service = store.service(BuiltinAssistantRegistry::load_embedded());
  std::shared_ptr<kalvexcore_conversation::AssistantRuleDispatcher> dispatcher = service;
};

TEST_F(Dispatcher, UserTextsGoToTheDataDirectoryAndBuiltinsAreRefused) {
  ASSERT_TRUE(run_coroutine(dispatcher->write_rule("bare:abc", "zh-CN", "规则")));
  ASSERT_TRUE(run_coroutine(dispatcher->write_rule("bare:abc", std::nullopt, "rule")));
  ASSERT_TRUE(run_coroutine(dispatcher->write_skill("bare:abc", "", "skill")));
  EXPECT_TRUE(fs::exists(store.dir / "assistant-rules" / "bare%3Aabc.zh-CN.md"));
  EXPECT_TRUE(fs::exists(store.dir / "assistant-skills" / "bare%3Aabc.md"));
  EXPECT_EQ(run_coroutine(dispatcher->read_rule("bare:abc", "zh-CN")), "规则");
  EXPECT_EQ(run_coroutine(dispatcher->read_rule("bare:abc", "fr-FR")), "rule");
  EXPECT_EQ(run_coroutine(dispatcher->read_skill("bare:abc", std::nullopt)), "skill");
  // No fallback for skills.
  EXPECT_EQ(run_coroutine(dispatcher->read_skill("bare:abc", "zh-CN")), "");
  EXPECT_EQ(run_coroutine(dispatcher->delete_rule("bare:abc")), true);
  EXPECT_EQ(run_coroutine(dispatcher->delete_rule("bare:abc")), false);
  EXPECT_EQ(run_coroutine(dispatcher->read_rule("bare:abc", "zh-CN")), "");
  EXPECT_EQ(run_coroutine(dispatcher->delete_skill("bare:abc")), true);

  struct Case {
    std::expected<void, AssistantDispatchError> result;
    std::string display;
  };
  const std::vector<Case> refusals = {
      {run_coroutine(dispatcher->write_rule("cowork", std::nullopt, "x")),
       "Invalid request: Cannot write rule for built-in assistant"},
      {run_coroutine(dispatcher->write_skill("cowork", "en-US", "x")),
       "Invalid request: Cannot write skill for built-in assistant"},
  };
  for (const auto& c : refusals) {
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().to_string(), c.display);
  }
  auto del = run_coroutine(dispatcher->delete_rule("cowork"));
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error(), AssistantDispatchError::invalid_request("Cannot delete rule for built-in assistant"));
  auto del_skill = run_coroutine(dispatcher->delete_skill("cowork"));
  ASSERT_FALSE(del_skill);
  EXPECT_EQ(del_skill.error().to_string(), "Invalid request: Cannot delete skill for built-in assistant");
  EXPECT_FALSE(fs::exists(store.dir / "assistant-rules" / "cowork.md"));
  EXPECT_EQ(run_coroutine(dispatcher->read_skill("cowork", "en-US")), "");
}

TEST_F(Dispatcher, BuiltinRulesTakeTheTrimmedLocaleElseEnUs) {
  const auto& registry = service->builtin();
  const std::string en = *registry.rule_bytes("morph-ppt-3d", "en-US");
  const std::string ru = *registry.rule_bytes("cowork", "ru-RU");
  EXPECT_EQ(run_coroutine(dispatcher->read_rule("cowork", " ru-RU ")), ru);
  // morph-ppt-3d has no ru-RU rule.
  EXPECT_EQ(run_coroutine(dispatcher->read_rule("morph-ppt-3d", "ru-RU")), en);
  EXPECT_EQ(run_coroutine(dispatcher->read_rule("morph-ppt-3d", "  ")), en);
  EXPECT_EQ(run_coroutine(dispatcher->read_rule("morph-ppt-3d", std::nullopt)), en);

  // A catalogue whose assistant has only a zh-CN rule: "en-US" asked for
  // directly answers empty, another locale falls back to (missing) en-US.
  TempDir catalogue;
  put(catalogue / "rules" / "solo.zh-CN.md", "中文");
  put(catalogue / "rules" / "bad.en-US.md", "\xff\xfe");
  BuiltinManifest manifest;
  manifest.assistants = {builtin_entry("solo"), builtin_entry("bad")};
  auto own = store.service(BuiltinAssistantRegistry::from_manifest(manifest, catalogue.path()));
  EXPECT_EQ(own->read_builtin_rule_with_fallback("solo", "zh-CN"), "中文");
  EXPECT_EQ(own->read_builtin_rule_with_fallback("solo", "en-US"), "");
  EXPECT_EQ(own->read_builtin_rule_with_fallback("solo", "fr-FR"), "");
  // Bytes that are not UTF-8 are no text.
  EXPECT_EQ(own->read_builtin_rule_with_fallback("bad", std::nullopt), "");
}

TEST(DispatchErrors, KeepTheirKindOrCarryTheWholeDisplayText) {
  EXPECT_EQ(to_dispatch_error(AssistantError::not_found("x")).to_string(), "Extension not found: x");
  EXPECT_EQ(to_dispatch_error(AssistantError::bad_request("x")).to_string(), "Invalid request: x");
  EXPECT_EQ(to_dispatch_error(AssistantError::internal("x")).to_string(), "Internal extension error: x");
  EXPECT_EQ(to_dispatch_error(AssistantError::forbidden("x")),
            AssistantDispatchError::internal("Forbidden: x"));
  EXPECT_EQ(to_dispatch_error(AssistantError::conflict("x")).to_string(), "Internal extension error: Conflict: x");
}

}  // namespace
}  // namespace kalvexcore_assistant
