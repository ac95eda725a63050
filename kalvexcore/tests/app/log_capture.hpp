#pragma once
// Captures the events written through the kalvex::log facade while alive
// (debug and above).
#include "kalvex-testing/fixtures.hpp"

namespace kalvex::app::testing {

using CapturedEvent = kalvex::testkit::LogEvent;

class LogCapture : public kalvex::testkit::LogCapture {
 public:
  LogCapture() : kalvex::testkit::LogCapture(log::Level::debug) {}
};

}  // namespace kalvex::app::testing
