#include "kalvexcore-common/log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <shared_mutex>

namespace kalvex::log {
namespace {

std::shared_mutex g_mutex;
Sink g_sink;
Filter g_filter;

void default_sink(const Record& r) {
  json line = json::object();
  line["timestamp"] = utc_timestamp_now();
  line["level"] = std::string(level_name(r.level));
  json fields = r.fields;
  fields["message"] = std::string(r.message);
  line["fields"] = std::move(fields);
  line["target"] = std::string(r.target);
  const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

bool default_filter(Level level, std::string_view) { return level >= Level::info; }

}  // namespace

void set_sink(Sink sink) {
  std::unique_lock lock(g_mutex);
  g_sink = std::move(sink);
}

void set_filter(Filter filter) {
  std::unique_lock lock(g_mutex);
  g_filter = std::move(filter);
}

bool enabled(Level level, std::string_view target) {
  if (level == Level::off) return false;
  std::shared_lock lock(g_mutex);
  return g_filter ? g_filter(level, target) : default_filter(level, target);
}

namespace {

// The caller asked the filter already: a record is filtered once, not once
// per layer it passes.
void deliver(Level level, std::string_view target, std::string_view message, const json& obj) {
  const Record rec{level, target, message, obj};
  std::shared_lock lock(g_mutex);
  if (g_sink) {
    g_sink(rec);
  } else {
    default_sink(rec);
  }
}

}  // namespace

void write(Level level, std::string_view target, std::string_view message, Fields fields) {
  if (!enabled(level, target)) return;
  json obj = json::object();
  for (const auto& [k, v] : fields) obj[std::string(k)] = v;
  deliver(level, target, message, obj);
}

void write_object(Level level, std::string_view target, std::string_view message, json obj) {
  if (!enabled(level, target)) return;
  if (!obj.is_object()) obj = json::object();
  deliver(level, target, message, obj);
}

std::string utc_timestamp_now() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto secs = time_point_cast<seconds>(now);
  const auto micros = duration_cast<microseconds>(now - secs).count();
  // Records come in bursts within one second: its date and time are broken
  // down once per thread and second, only the microseconds each time.
  thread_local std::time_t cached_second = -1;
  thread_local char cached[80];
  const std::time_t t = system_clock::to_time_t(secs);
  if (t != cached_second) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::snprintf(cached, sizeof cached, "%04d-%02d-%02dT%02d:%02d:%02d.", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_second = t;
  }
  std::string out;
  out.reserve(28);
  out += cached;
  char frac[7];
  auto m = static_cast<unsigned long long>(micros);
  for (int i = 5; i >= 0; --i, m /= 10) frac[i] = static_cast<char>('0' + m % 10);
  frac[6] = 'Z';
  out.append(frac, sizeof frac);
  return out;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
    case Level::off: return "OFF";
  }
  return "INFO";
}

}  // namespace kalvex::log
