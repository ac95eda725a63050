#pragma once
// Shared fixtures of the configuration tests: a scratch directory, scoped
// environment variables and a capture of log events.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kalvex-testing/fixtures.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/log.hpp"

namespace kalvex_config::testing {

using TempDir = kalvex::testkit::TempDir;
using ScopedEnv = kalvex::testkit::ScopedEnv;
using CapturedEvent = kalvex::testkit::LogEvent;
using LogCapture = kalvex::testkit::LogCapture;

}  // namespace kalvex_config::testing
