#pragma once
// The parsed cron expression and its search for matching wall-clock times;
// time_zones.cpp turns the wall times into instants of a zone.
#include <bitset>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalvexcore_cron::detail {

struct CivilTime {
  std::int64_t year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

// The white-space separated fields (Unicode white space).
std::vector<std::string_view> split_fields(std::string_view text);

class CronPattern {
 public:
  // Six or seven fields (five get a seconds field of 0, as do nicknames).
  static std::expected<CronPattern, std::string> parse(std::string_view expression);

  // The first wall time at or after `from` that matches; none past 9999.
  std::optional<CivilTime> next_match(CivilTime from) const;
  // Seconds, minutes and hours each hold one value written without "*" or "/".
  bool fixed_time() const { return fixed_time_; }

 private:
  bool day_matches(std::int64_t year, int month, int day) const;

  std::bitset<60> seconds_;
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<31> days_;          // index day - 1
  std::bitset<31> nearest_days_;  // "nW"
  std::bitset<12> months_;        // index month - 1
  // Per weekday (0 Sunday): 63 any; else bits 1,2,4,8,16 for the 1st-5th
  // and 32 for the last of the month.
  std::uint8_t weekdays_[7] = {};
  std::vector<bool> years_;  // index year, 1-9999
  bool last_day_of_month_ = false;
  bool last_weekday_ = false;
  bool star_dom_ = false;
  bool star_dow_ = false;
  bool star_year_ = false;
  bool both_days_ = false;  // "+" before the day of week
  bool fixed_time_ = false;

  friend class PatternBuilder;
};

int days_in_month(std::int64_t year, int month);
// 0 Sunday .. 6 Saturday.
int weekday_of(std::int64_t year, int month, int day);

}  // namespace kalvexcore_cron::detail
