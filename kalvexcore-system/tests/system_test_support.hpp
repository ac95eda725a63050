#pragma once
// Shared pieces of the system services' tests.
#include "kalvex-testing/fixtures.hpp"

namespace kalvexcore_system::testing {

// Sets (or with nullopt removes) an environment variable for its lifetime.
using ScopedVar = kalvex::testkit::ScopedEnv;

}  // namespace kalvexcore_system::testing
