#pragma once
// Structured logging facade. Every subsystem logs through these calls with a
// target ("kalvexcore::bootstrap::environment"), a short message and
// key/value fields; fields are never formatted into the message, and secrets
// never go into either. The program installs the real sink (dated JSON-lines
// files) at start-up; until then lines go to standard error as JSON.
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "kalvexcore-common/json.hpp"

namespace kalvex::log {

enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

using Field = std::pair<std::string_view, json>;
using Fields = std::initializer_list<Field>;

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  const json& fields;  // object; does not yet hold "message"
};

// The sink decides the format and the destination; the filter decides whether
// a (level, target) pair is written at all. Both may be replaced at any time.
using Sink = std::function<void(const Record&)>;
using Filter = std::function<bool(Level, std::string_view target)>;
void set_sink(Sink sink);
void set_filter(Filter filter);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message, Fields fields = {});
// The same with the fields already gathered in an object (many or computed fields).
void write_object(Level level, std::string_view target, std::string_view message, json fields);

inline void trace(std::string_view t, std::string_view m, Fields f = {}) { write(Level::trace, t, m, f); }
inline void debug(std::string_view t, std::string_view m, Fields f = {}) { write(Level::debug, t, m, f); }
inline void info(std::string_view t, std::string_view m, Fields f = {}) { write(Level::info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, Fields f = {}) { write(Level::warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, Fields f = {}) { write(Level::error, t, m, f); }

std::string_view level_name(Level level);
// A record's time, UTC to the microsecond: "2025-03-07T10:00:00.123456Z".
std::string utc_timestamp_now();

}  // namespace kalvex::log
