#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kalvex-tools/file_cache.hpp"

namespace {

using namespace kalvex_tools;

FileState state_of(std::string content) { return FileState{std::nullopt, std::nullopt, std::move(content), 1}; }

kalvex_config::FileCacheConfig limits(std::uint64_t entries, std::uint64_t bytes) {
  kalvex_config::FileCacheConfig c;
  c.max_entries = entries;
  c.max_size_bytes = bytes;
  return c;
}

TEST(FileStateCacheTest, EvictsTheLeastRecentlyUsedEntry) {
  FileStateCache c(limits(2, 1000));
  c.insert("/a", state_of("a"));
  c.insert("/b", state_of("b"));
  ASSERT_NE(c.get("/a"), nullptr);
  c.insert("/c", state_of("c"));
  EXPECT_NE(c.get("/a"), nullptr);
  EXPECT_EQ(c.get("/b"), nullptr);
  EXPECT_NE(c.get("/c"), nullptr);
}

TEST(FileStateCacheTest, ByteBudgetAndReplacement) {
  FileStateCache c(limits(100, 10));
  c.insert("/a", state_of("123456"));
  c.insert("/b", state_of("abcdef"));
  EXPECT_EQ(c.get("/a"), nullptr);
  EXPECT_EQ(c.current_bytes(), 6u);
  c.insert("/b", state_of("xy"));
  EXPECT_EQ(c.current_bytes(), 2u);
  EXPECT_EQ(c.get("/b")->content, "xy");
  // One state over the budget empties the cache and is stored anyway.
  c.insert("/big", state_of(std::string(25, 'z')));
  EXPECT_EQ(c.size(), 1u);
  EXPECT_EQ(c.current_bytes(), 25u);
  EXPECT_EQ(FileStateCache(limits(0, 10)).max_entries(), 100u);
}

TEST(FileStateCacheTest, NormalizePathIsLexical) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/./b/../c", "/a/c"}, {"/../x", "/x"},       {"a/../../b", "../b"},
      {"/tmp//y.txt/", "/tmp/y.txt"}, {"/tmp/x/../y.txt", "/tmp/y.txt"}, {"tmp/y.txt", "tmp/y.txt"},
      {"", ""},             {"/", "/"},            {"../..", "../.."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_path(in), want) << in;
  FileStateCache c;
  c.insert("/tmp/x/../y.txt", state_of("s"));
  EXPECT_NE(c.get("/tmp/./y.txt"), nullptr);
  EXPECT_EQ(c.get("tmp/y.txt"), nullptr);
}

TEST(FileStateCacheTest, WriteRecordsTheNumberedContent) {
  auto dir = std::filesystem::temp_directory_path() / ("kalvex-cache-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / "f.txt").string();
  std::ofstream(path) << "one\r\ntwo\r\n";
  auto cache = make_shared_file_cache({});
  update_cache_after_write(cache, path, "one\r\ntwo\r\n");
  cache->with([&](FileStateCache& c) {
    auto* s = c.get(path);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->content, "     1\tone\n     2\ttwo");
    EXPECT_EQ(s->modified_ms, *file_mtime_ms(path));
    EXPECT_FALSE(s->offset);
  });
  update_cache_after_write(cache, (dir / "gone.txt").string(), "x");
  cache->with([&](FileStateCache& c) { EXPECT_EQ(c.size(), 1u); });
  std::filesystem::remove_all(dir);
}

}  // namespace
