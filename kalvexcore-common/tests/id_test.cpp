#include "kalvexcore-common/id.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kalvexcore-common/timestamp.hpp"

namespace {

bool all_lower_hex(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// Checks the canonical 8-4-4-4-12 lowercase form and the v7 version and
// variant bits; returns the 48-bit millisecond time field.
std::int64_t v7_time(const std::string& id) {
  EXPECT_EQ(id.size(), 36u) << id;
  for (std::size_t pos : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[pos], '-') << id;
  std::string hex;
  for (char c : id) if (c != '-') hex.push_back(c);
  EXPECT_EQ(hex.size(), 32u);
  EXPECT_TRUE(all_lower_hex(hex)) << id;
  EXPECT_EQ(hex[12], '7') << "version nibble of " << id;
  EXPECT_EQ(hex_value(hex[16]) >> 2, 0b10) << "variant bits of " << id;
  std::int64_t ms = 0;
  for (int i = 0; i < 12; ++i) ms = ms * 16 + hex_value(hex[i]);
  return ms;
}

TEST(IdTest, FullIdIsCanonicalV7CarryingTheCurrentTime) {
  const auto before = kalvex::timestamp::now_ms();
  const std::string id = kalvex::id::generate_id();
  const auto after = kalvex::timestamp::now_ms();
  const auto ms = v7_time(id);
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
}

TEST(IdTest, ShapesByLengthAndFlag) {
  struct Case {
    bool short_flag;
    std::size_t length;
    std::size_t expected_size;
    bool uuid;
  };
  const Case cases[] = {
      {true, 0, 0, false},   {true, 1, 1, false},   {true, 7, 7, false},  {true, 8, 8, false},
      {true, 35, 35, false}, {true, 36, 36, true},  {true, 100, 36, true}, {false, 8, 36, true},
      {false, 0, 36, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "short=" << c.short_flag << " length=" << c.length);
    const std::string id = kalvex::id::generate_id_with_length(c.short_flag, c.length);
    EXPECT_EQ(id.size(), c.expected_size);
    if (c.uuid) {
      v7_time(id);
    } else {
      EXPECT_TRUE(all_lower_hex(id)) << id;
    }
  }
  const std::string s = kalvex::id::generate_short_id();
  EXPECT_EQ(s.size(), 8u);
  EXPECT_TRUE(all_lower_hex(s));
}

TEST(IdTest, ShortIdsUseEveryHexDigitAndDiffer) {
  std::set<std::string> seen;
  std::set<char> digits;
  for (int i = 0; i < 500; ++i) {
    const std::string s = kalvex::id::generate_short_id();
    seen.insert(s);
    digits.insert(s.begin(), s.end());
  }
  EXPECT_EQ(seen.size(), 500u);
  EXPECT_EQ(digits.size(), 16u);
}

TEST(IdTest, PrefixedIds) {
  const std::string cron = kalvex::id::generate_prefixed_id("cron");
  ASSERT_EQ(cron.size(), 41u);
  EXPECT_EQ(cron.substr(0, 5), "cron_");
  v7_time(cron.substr(5));

  const std::string bare = kalvex::id::generate_prefixed_id("");
  ASSERT_EQ(bare.size(), 37u);
  EXPECT_EQ(bare[0], '_');
  v7_time(bare.substr(1));
}

TEST(IdTest, IdsSortInCreationOrderAcrossMilliseconds) {
  const std::string first = kalvex::id::generate_id();
  const auto t0 = kalvex::timestamp::now_ms();
  while (kalvex::timestamp::now_ms() < t0 + 2) std::this_thread::sleep_for(std::chrono::microseconds(200));
  const std::string second = kalvex::id::generate_id();
  EXPECT_LT(v7_time(first), v7_time(second));
  EXPECT_LT(first, second);
}

TEST(IdTest, IdsMadeInOneMillisecondStillSortInCreationOrder) {
  std::vector<std::string> ids;
  for (int i = 0; i < 20000; ++i) ids.push_back(kalvex::id::generate_id());
  for (std::size_t i = 1; i < ids.size(); ++i) ASSERT_LT(ids[i - 1], ids[i]) << "at " << i;
  // The loop above is fast enough that many ids share a millisecond.
  std::size_t same_ms = 0;
  for (std::size_t i = 1; i < ids.size(); ++i) same_ms += ids[i - 1].substr(0, 13) == ids[i].substr(0, 13);
  EXPECT_GT(same_ms, 0u);
}

TEST(IdTest, ConcurrentGeneratorsNeverCollide) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::vector<std::vector<std::string>> per(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) per[t].push_back(kalvex::id::generate_id());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : per) {
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(TimestampTest, NowMsFollowsTheSystemClock) {
  using namespace std::chrono;
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const auto now = kalvex::timestamp::now_ms();
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
  EXPECT_GT(now, 1'600'000'000'000);  // a 2020s date, in milliseconds rather than seconds or microseconds
}

}  // namespace
