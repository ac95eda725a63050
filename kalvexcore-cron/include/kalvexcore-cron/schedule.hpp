#pragma once
// The time logic of jobs: checking a schedule, the cron dialect and its
// evaluation in a time zone, and the next run after an occurrence. Pure
// functions; times are milliseconds since the Unix epoch.
//
// The dialect is seconds first: seconds, minutes, hours, day of month,
// month, day of week and an optional year (1-9999). A five-field expression
// gets a seconds field of 0 in front (normalize_cron_expr). Fields take
// values, "a-b" ranges, lists, "*/n" and "a-b/n" steps, month and day names,
// "?" for "*"; the day of month also "L" (last day), "LW" (last weekday) and
// "nW" (nearest weekday), the day of week 0-7 (0 and 7 are Sunday), "nL"
// (last such day of the month), "n#k" (the k-th) and a leading "+" (both day
// fields must match; otherwise, when both are restricted, either matches).
// "@yearly", "@monthly", "@weekly", "@daily", "@midnight" and "@hourly" stand
// for their five-field forms.
//
// Daylight-saving changes: an expression whose seconds, minutes and hours
// are single values (a fixed time) fires once in a repeated hour (its
// first pass) and, when its time falls into a skipped hour, at the end of
// the gap; other expressions fire in both passes of a repeated hour and
// skip what falls into a gap.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kalvexcore-cron/types.hpp"

namespace kalvexcore_cron {

// Trims Unicode white space; five fields get "0 " in front, any other count
// is returned trimmed.
std::string normalize_cron_expr(std::string_view expression);

// Nothing, or InvalidCronExpression "{expression as given}: {reason}".
CronResult<void> validate_cron_expression(std::string_view expression);

// "at" always passes; "every" needs every_ms > 0; "cron" with a blank
// expression passes unchecked, otherwise the expression must parse and a
// given zone must be an exact name of the system's time-zone database.
CronResult<void> validate_schedule(const CronSchedule& schedule);

// An exact zone or link name of the system's time-zone database. Names are
// only looked up in the database's own list, never opened as paths.
bool is_known_time_zone(std::string_view name);

// The first occurrence that is a whole second strictly later than `after`;
// none for an expression that does not parse, an unknown zone (no UTC
// fallback) or no further occurrence. No zone: UTC.
std::optional<std::int64_t> compute_cron_next_run(std::string_view expression, const std::optional<std::string>& tz,
                                                  std::int64_t after);

// "at": none. "every" E > 0: the first point of the grid occurrence + k*E
// strictly later than `now` (none on overflow). "cron": the next run after
// the later of occurrence and now.
std::optional<std::int64_t> compute_next_run_after_occurrence(const CronSchedule& schedule, std::int64_t occurrence,
                                                              std::int64_t now);

}  // namespace kalvexcore_cron
