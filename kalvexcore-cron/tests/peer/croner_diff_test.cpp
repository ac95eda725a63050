// The cron dialect against an evaluator written by others (croner 11, run by
// Node.js): the same next run for every triple, daylight-saving transitions
// included.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "kalvex-testing/fixtures.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-cron/schedule.hpp"
#include "peer/triples.hpp"

namespace kalvexcore_cron {
namespace {

std::vector<std::optional<std::int64_t>> croner_next(const std::vector<peer::Triple>& triples) {
  kalvex::testkit::TempDir dir;
  const auto in = dir.path() / "in.jsonl";
  const auto out = dir.path() / "out.jsonl";
  {
    std::ofstream f(in);
    for (const auto& t : triples) {
      kalvex::json line = kalvex::json::array({t.expr, t.tz ? kalvex::json(*t.tz) : kalvex::json(nullptr), t.after});
      f << line.dump() << '\n';
    }
  }
  const std::string cmd = "TZ=UTC node " + std::string(KALVEX_CRONER_DIR) + "/next.mjs < " + in.string() + " > " +
                          out.string();
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::vector<std::optional<std::int64_t>> results;
  std::ifstream f(out);
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty()) continue;
    auto v = kalvex::json::parse(line);
    results.push_back(v.is_null() ? std::nullopt : std::optional<std::int64_t>(v.get<std::int64_t>()));
  }
  return results;
}

// croner 11 passes over day 1 of the next month when both day fields are
// restricted and the search starts in the month before ("0 0 9 1 * 1" after
// 2025-02-25 gives 2025-03-03, not the 1st). Either day field matching is
// the rule here, so such an earlier run is ours alone.
bool peer_skipped_first_of_month(const peer::Triple& t, std::optional<std::int64_t> ours,
                                 std::optional<std::int64_t> theirs) {
  if (!ours || (theirs && *theirs <= *ours)) return false;
  std::vector<std::string> fields;
  std::istringstream in(t.expr);
  for (std::string f; in >> f;) fields.push_back(f);
  if (fields.size() == 5) fields.insert(fields.begin(), "0");
  if (fields.size() < 6 || fields[3] == "*" || fields[5] == "*") return false;
  cctz::time_zone zone = cctz::utc_time_zone();
  if (t.tz) cctz::load_time_zone(*t.tz, &zone);
  const auto tp = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>(
      std::chrono::seconds(*ours / 1000));
  return cctz::convert(tp, zone).day() == 1;
}

TEST(CronerPeer, SameNextRunForEveryTriple) {
  // KALVEX_CRON_SEED explores other triples by hand.
  const char* seed = std::getenv("KALVEX_CRON_SEED");
  const auto triples = seed ? peer::make_triples(20000, static_cast<std::uint32_t>(std::stoul(seed)))
                            : peer::make_triples(5000);
  const auto theirs = croner_next(triples);
  ASSERT_EQ(theirs.size(), triples.size());
  int mismatches = 0;
  int first_of_month = 0;
  for (std::size_t i = 0; i < triples.size(); ++i) {
    const auto& t = triples[i];
    const auto ours = compute_cron_next_run(t.expr, t.tz, t.after);
    if (ours != theirs[i] && peer_skipped_first_of_month(t, ours, theirs[i])) {
      ++first_of_month;
      continue;
    }
    if (ours != theirs[i]) {
      if (++mismatches <= 20) {
        ADD_FAILURE() << "\"" << t.expr << "\" in " << t.tz.value_or("(none)") << " after " << t.after << ": ours "
                      << (ours ? std::to_string(*ours) : "none") << ", croner "
                      << (theirs[i] ? std::to_string(*theirs[i]) : "none");
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
  // The peer's own slip is rare; far more would mean the rule differs.
  EXPECT_LT(first_of_month, 25);
}

}  // namespace
}  // namespace kalvexcore_cron
