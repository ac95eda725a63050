#pragma once
// Deterministic (expression, zone, instant) triples for comparing the cron
// dialect with another evaluator: expressions from the grammar both accept,
// zones with and without daylight saving (whole, half and 45-minute
// offsets), instants spread over several years with many close to
// transitions.
#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace kalvexcore_cron::peer {

struct Triple {
  std::string expr;
  std::optional<std::string> tz;
  std::int64_t after = 0;
};

inline std::vector<Triple> make_triples(std::size_t n, std::uint32_t seed = 20261219) {
  static const std::vector<std::string> seconds{"0", "0", "0", "*/15", "5,35", "10-20/5", "*", "30"};
  static const std::vector<std::string> minutes{"0", "30", "*/10", "0,15,30,45", "5-25/10", "*", "59", "0"};
  static const std::vector<std::string> hours{"*", "1", "2", "0-3", "*/6", "1,2", "9", "2-3", "23", "0"};
  static const std::vector<std::string> doms{"*", "*", "*", "1", "15", "L", "*/2", "1-7", "31", "15W", "LW", "29"};
  static const std::vector<std::string> months{"*", "*", "*", "1", "3", "11", "*/3", "JAN-MAR", "2", "10,11"};
  static const std::vector<std::string> dows{"*", "*", "*", "0", "7", "1-5", "5L", "1#2", "SUN", "MON-FRI", "6"};
  static const std::vector<std::string> years{"", "", "", "", " *", " 2025-2030", " 2026"};
  static const std::vector<std::optional<std::string>> zones{
      std::nullopt,          std::string("UTC"),          std::string("America/New_York"),
      std::string("Europe/Berlin"), std::string("Australia/Lord_Howe"), std::string("Asia/Kolkata"),
      std::string("America/Sao_Paulo"), std::string("Pacific/Chatham"), std::string("Europe/London"),
      std::string("Asia/Kathmandu"), std::string("America/Santiago")};
  std::mt19937 rng(seed);
  auto pick = [&](const auto& v) -> const auto& { return v[rng() % v.size()]; };
  std::vector<Triple> out;
  out.reserve(n);
  const std::int64_t from = 1672531200;  // 2023-01-01
  const std::int64_t span = 5LL * 365 * 86400;
  for (std::size_t i = 0; i < n; ++i) {
    Triple t;
    const bool five = rng() % 4 == 0;
    if (five) {
      t.expr = pick(minutes) + " " + pick(hours) + " " + pick(doms) + " " + pick(months) + " " + pick(dows);
    } else {
      t.expr = pick(seconds) + " " + pick(minutes) + " " + pick(hours) + " " + pick(doms) + " " + pick(months) +
               " " + pick(dows) + pick(years);
    }
    t.tz = pick(zones);
    std::int64_t s = from + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(span));
    if (t.tz && rng() % 2 == 0) {
      // Near a transition of the zone: from an hour before to an hour after.
      cctz::time_zone zone;
      if (cctz::load_time_zone(*t.tz, &zone)) {
        cctz::time_zone::civil_transition tr;
        const auto tp = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>(std::chrono::seconds(s));
        if (zone.next_transition(tp, &tr)) {
          const auto at = zone.lookup(tr.from).trans.time_since_epoch().count();
          s = at - 3600 + static_cast<std::int64_t>(rng() % 7200);
        }
      }
    }
    t.after = s * 1000 + static_cast<std::int64_t>(rng() % 1000);
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace kalvexcore_cron::peer
