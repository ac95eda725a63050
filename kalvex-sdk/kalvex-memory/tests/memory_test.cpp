#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "kalvex-memory/memory.hpp"
#include "kalvex-testing/fixtures.hpp"

namespace {

using namespace kalvex_memory;

TEST(MemoryPaths, SanitizeAndHashLongPaths) {
  EXPECT_EQ(sanitize_path("/Users/a/my proj"), "-Users-a-my-proj");
  EXPECT_EQ(sanitize_path("/tmp/\xC3\xA9t\xC3\xA9"), "-tmp--t-");  // one "-" per character
  const std::string long_path = "/Users/a/" + std::string(300, 'x');
  const std::string key = sanitize_path(long_path);
  EXPECT_EQ(key, "-Users-a-" + std::string(191, 'x') + "-f54639baf5a1a89a");
  EXPECT_NE(sanitize_path(long_path + "y"), key);
}

TEST(MemoryPaths, BaseDirectory) {
  kalvex::testkit::ScopedEnv env("KALVEX_MEMORY_DIR", "/var/mem");
  EXPECT_EQ(auto_memory_dir("/w/p"), std::filesystem::path("/var/mem/projects/-w-p/memory"));
  kalvex::testkit::ScopedEnv empty("KALVEX_MEMORY_DIR", "");
  kalvex::testkit::ScopedEnv config("XDG_CONFIG_HOME", "/cfg");
  EXPECT_EQ(auto_memory_dir("/w/p"), std::filesystem::path("/cfg/kalvex/projects/-w-p/memory"));
}

std::string lines(std::size_t count, std::size_t width) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '\n';
    out += std::string(width, 'a');
  }
  return out;
}

TEST(MemoryIndex, TruncateIndexTable) {
  const std::string tail_lines = "> WARNING: MEMORY.md is 250 lines (limit: 200).";
  const auto many = truncate_index(lines(250, 3));
  EXPECT_TRUE(many.truncated);
  EXPECT_EQ(many.line_count, 250u);
  EXPECT_TRUE(many.content.starts_with(lines(200, 3) + "\n\n" + tail_lines)) << many.content.substr(0, 80);

  const auto wide = truncate_index(lines(10, 3071) + std::string(9, 'b'));  // 10 lines, 30719 + 9 bytes
  EXPECT_EQ(wide.byte_count, 30728u);
  EXPECT_EQ(wide.content.substr(0, wide.content.find("\n\n>")), lines(8, 3071));
  EXPECT_NE(wide.content.find("MEMORY.md is 30.0 KB (limit: 24.4 KB) \xE2\x80\x94 index entries are too long."),
            std::string::npos);

  const auto both = truncate_index(lines(300, 135) + std::string(160, 'c'));  // 300 lines, 40959 + 160 bytes
  EXPECT_EQ(both.line_count, 300u);
  EXPECT_NE(both.content.find("MEMORY.md is 300 lines and 40.0 KB."), std::string::npos);

  EXPECT_EQ(truncate_index("  \n\n "), TruncatedIndex{});
  EXPECT_EQ(truncate_index(" a\nb \n"), (TruncatedIndex{"a\nb", 2, 3, false}));
}

TEST(MemoryIndex, PromptSection) {
  const auto dir = std::filesystem::temp_directory_path() / ("kalvex-memory-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "MEMORY.md") << "\n\n   \n";
  const std::string empty = build_memory_prompt_minimal(dir);
  EXPECT_TRUE(empty.starts_with("# auto memory\n\nYou have a persistent, file-based memory system at `" +
                                dir.string() + "`. This directory already exists"));
  EXPECT_TRUE(empty.ends_with("## MEMORY.md\n\nYour MEMORY.md is currently empty. When you save new memories, they "
                              "will appear here."));
  // The guidance between the directory line and the index heading: four
  // paragraphs of 253, 148, 212 and 135 characters, 756 bytes in all.
  const std::string opening_end = "check for its existence).\n\n";
  const auto from = empty.find(opening_end) + opening_end.size();
  const std::string guidance = empty.substr(from, empty.find("\n\n## MEMORY.md") - from);
  std::vector<std::size_t> characters;
  for (std::size_t start = 0;;) {
    const auto end = guidance.find("\n\n", start);
    std::size_t count = 0;
    for (const unsigned char c : guidance.substr(start, end - start)) count += (c & 0xC0) != 0x80;
    characters.push_back(count);
    if (end == std::string::npos) break;
    start = end + 2;
  }
  EXPECT_EQ(characters, (std::vector<std::size_t>{253, 148, 212, 135}));
  EXPECT_EQ(guidance.size(), 756u);
  EXPECT_TRUE(guidance.starts_with("Build up this memory over time"));
  EXPECT_TRUE(guidance.ends_with("before recommending them."));
  std::ofstream(dir / "MEMORY.md") << "- [a](a.md) first\n";
  EXPECT_TRUE(build_memory_prompt_minimal(dir).ends_with("## MEMORY.md\n\n- [a](a.md) first"));
  std::filesystem::remove_all(dir);
}

}  // namespace
