#pragma once
// ASSERT_* cannot end a coroutine: these fail the test and co_return.
#include <gtest/gtest.h>

#include "kalvexcore-cron/types.hpp"

namespace kalvexcore_cron::testing {
inline std::string error_text(const CronError& e) { return e.to_string(); }
inline std::string error_text(const kalvex::db::DbError& e) { return e.message(); }
}  // namespace kalvexcore_cron::testing

#define CO_ASSERT(cond)                \
  if (!(cond)) {                       \
    ADD_FAILURE() << "failed: " #cond; \
    co_return;                         \
  }

// For std::expected results of CronError or DbError.
#define CO_EXPECT_OK(expr)                                     \
  if (auto r_ = (expr); !r_) {                                 \
    ADD_FAILURE() << #expr << ": " << ::kalvexcore_cron::testing::error_text(r_.error()); \
    co_return;                                                 \
  }
