#include "kalvexcore-cron/schedule.hpp"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "cron_expr.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvexcore_cron {

namespace {

using detail::CivilTime;
using detail::CronPattern;
using Seconds = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>;

// ---- the time-zone database -----------------------------------------------------------------

std::filesystem::path zoneinfo_dir() {
  if (const char* dir = std::getenv("TZDIR"); dir && *dir) return dir;
  return "/usr/share/zoneinfo";
}

// Zone and link names as the database lists them. Client text is only ever
// compared with these; it never becomes part of a path (the zone loader
// would open a name starting with "/" or holding ".." as a file).
const std::unordered_set<std::string>& zone_names() {
  static const std::unordered_set<std::string> names = [] {
    std::unordered_set<std::string> out;
    std::ifstream in(zoneinfo_dir() / "tzdata.zi");
    std::string line;
    while (std::getline(in, line)) {
      if (line.size() < 3 || line[1] != ' ') continue;
      const auto fields = detail::split_fields(line);
      if (line[0] == 'Z' && fields.size() >= 2) out.emplace(fields[1]);
      if (line[0] == 'L' && fields.size() >= 3) out.emplace(fields[2]);
    }
    return out;
  }();
  return names;
}

class ZoneCache {
 public:
  std::optional<cctz::time_zone> get(const std::string& name) {
    {
      std::shared_lock lock(mu_);
      if (auto it = zones_.find(name); it != zones_.end()) return it->second;
    }
    if (!zone_names().contains(name)) return std::nullopt;
    cctz::time_zone tz;
    if (!cctz::load_time_zone(name, &tz)) return std::nullopt;
    std::unique_lock lock(mu_);
    zones_.emplace(name, tz);
    return tz;
  }

 private:
  std::shared_mutex mu_;
  std::unordered_map<std::string, cctz::time_zone> zones_;
};

ZoneCache& zone_cache() {
  static ZoneCache cache;
  return cache;
}

// ---- instants of matching wall times --------------------------------------------------------

cctz::civil_second to_cctz(const CivilTime& c) {
  return cctz::civil_second(c.year, c.month, c.day, c.hour, c.minute, c.second);
}
CivilTime from_cctz(const cctz::civil_second& c) {
  return CivilTime{c.year(), c.month(), c.day(), c.hour(), c.minute(), c.second()};
}
CivilTime plus_one_second(CivilTime c) { return from_cctz(to_cctz(c) + 1); }

// The first instant >= `lower` among the matches at or after wall time
// `from`: a repeated wall time gives its first pass (a fixed time) or both
// passes; a skipped one gives the end of the gap on the same day (a fixed
// time) or nothing.
std::optional<std::int64_t> search_from(const CronPattern& p, const cctz::time_zone& tz, CivilTime from,
                                        std::int64_t lower) {
  // Each step moves forward by at least a second of wall time; the bound
  // only guards against a zone whose data loops.
  for (int guard = 0; guard < 4000000; ++guard) {
    auto m = p.next_match(from);
    if (!m) return std::nullopt;
    const auto cs = to_cctz(*m);
    const auto lk = tz.lookup(cs);
    const std::int64_t pre = lk.pre.time_since_epoch().count();
    switch (lk.kind) {
      case cctz::time_zone::civil_lookup::UNIQUE:
        if (pre >= lower) return pre;
        break;
      case cctz::time_zone::civil_lookup::REPEATED: {
        if (pre >= lower) return pre;
        const std::int64_t post = lk.post.time_since_epoch().count();
        if (!p.fixed_time() && post >= lower) return post;
        break;
      }
      case cctz::time_zone::civil_lookup::SKIPPED: {
        const std::int64_t trans = lk.trans.time_since_epoch().count();
        const auto end = cctz::convert(lk.trans, tz);
        if (p.fixed_time()) {
          if (trans >= lower && cctz::civil_day(end) == cctz::civil_day(cs)) return trans;
        } else if (end > cs) {
          // Nothing inside the gap fires: go on from its end.
          from = from_cctz(end);
          continue;
        }
        break;
      }
    }
    from = plus_one_second(*m);
  }
  return std::nullopt;
}

std::optional<std::int64_t> next_in_zone(const CronPattern& p, const cctz::time_zone& tz, std::int64_t after_ms) {
  // Whole seconds strictly later than `after`.
  const std::int64_t after_s = after_ms >= 0 ? after_ms / 1000 : -((-(after_ms + 1)) / 1000) - 1;
  const std::int64_t lower = after_s + 1;
  const Seconds lower_tp{std::chrono::seconds(lower)};
  const auto wall = cctz::convert(lower_tp, tz);
  if (wall.year() > 9999) return std::nullopt;
  auto best = search_from(p, tz, from_cctz(wall), lower);
  // In the first pass of a repeated hour the second pass is still ahead, at
  // wall times before the current one.
  if (!p.fixed_time()) {
    cctz::time_zone::civil_transition tr;
    if (tz.next_transition(lower_tp - std::chrono::seconds(1), &tr) && tr.to < tr.from && wall >= tr.to) {
      if (auto second = search_from(p, tz, from_cctz(tr.to), lower); second && (!best || *second < *best)) {
        best = second;
      }
    }
  }
  if (!best) return std::nullopt;
  if (*best > std::numeric_limits<std::int64_t>::max() / 1000) return std::nullopt;
  return *best * 1000;
}

}  // namespace

std::string normalize_cron_expr(std::string_view expression) {
  const std::string_view trimmed = kalvex::text::trim(expression);
  if (detail::split_fields(trimmed).size() == 5) return "0 " + std::string(trimmed);
  return std::string(trimmed);
}

CronResult<void> validate_cron_expression(std::string_view expression) {
  auto parsed = CronPattern::parse(normalize_cron_expr(expression));
  if (!parsed) return std::unexpected(CronError::invalid_cron_expression(std::string(expression) + ": " + parsed.error()));
  return {};
}

bool is_known_time_zone(std::string_view name) { return zone_names().contains(std::string(name)); }

CronResult<void> validate_schedule(const CronSchedule& schedule) {
  if (const auto* every = std::get_if<ScheduleEvery>(&schedule)) {
    if (every->every_ms <= 0) return std::unexpected(CronError::invalid_schedule("every_ms must be positive"));
    return {};
  }
  if (const auto* cron = std::get_if<ScheduleCron>(&schedule)) {
    if (kalvex::text::is_blank(cron->expr)) return {};
    if (auto valid = validate_cron_expression(cron->expr); !valid) return valid;
    if (cron->tz && !is_known_time_zone(*cron->tz)) return std::unexpected(CronError::invalid_timezone(*cron->tz));
  }
  return {};
}

std::optional<std::int64_t> compute_cron_next_run(std::string_view expression, const std::optional<std::string>& tz,
                                                  std::int64_t after) {
  auto pattern = CronPattern::parse(normalize_cron_expr(expression));
  if (!pattern) return std::nullopt;
  if (!tz) return next_in_zone(*pattern, cctz::utc_time_zone(), after);
  auto zone = zone_cache().get(*tz);
  if (!zone) return std::nullopt;
  return next_in_zone(*pattern, *zone, after);
}

std::optional<std::int64_t> compute_next_run_after_occurrence(const CronSchedule& schedule, std::int64_t occurrence,
                                                              std::int64_t now) {
  if (std::holds_alternative<ScheduleAt>(schedule)) return std::nullopt;
  if (const auto* every = std::get_if<ScheduleEvery>(&schedule)) {
    const std::int64_t e = every->every_ms;
    if (e <= 0) return std::nullopt;
    std::int64_t d = 0;
    if (__builtin_sub_overflow(now, occurrence, &d)) {
      d = now > occurrence ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    // floor(d / e) + 1
    std::int64_t k = d / e;
    if (d % e != 0 && d < 0) --k;
    std::int64_t step = 0;
    std::int64_t result = 0;
    if (__builtin_add_overflow(k, 1, &k) || __builtin_mul_overflow(k, e, &step) ||
        __builtin_add_overflow(occurrence, step, &result)) {
      return std::nullopt;
    }
    return result;
  }
  const auto& cron = std::get<ScheduleCron>(schedule);
  return compute_cron_next_run(cron.expr, cron.tz, std::max(occurrence, now));
}

}  // namespace kalvexcore_cron
