#pragma once
// The server's log outputs: a human-readable console on standard output and
// two JSON-lines files per local day (server and built-in engine), each with
// its own target filter, installed behind the kalvex::log facade.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore/failure.hpp"

namespace kalvex::app::logging {

// A calendar date in the local time zone.
struct LogDate {
  std::int32_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31

  static LogDate today();
  friend bool operator==(const LogDate&, const LogDate&) = default;
};

// root/YYYY/MM/DD
std::filesystem::path dated_log_dir_for(const std::filesystem::path& root, LogDate date);
// "YYYY-MM-DD.<name>"
std::string dated_file_name(LogDate date, std::string_view name);

// Appends whole buffers to root/YYYY/MM/DD/YYYY-MM-DD.<name>, switching to a
// new day's directory and file with the first buffer written after local
// midnight; a buffer is never split between two files. Owned by one thread.
class DailyDatedLogWriter {
 public:
  using Clock = std::function<LogDate()>;

  DailyDatedLogWriter(std::filesystem::path root, std::string file_name, Clock clock = &LogDate::today);
  ~DailyDatedLogWriter();
  DailyDatedLogWriter(const DailyDatedLogWriter&) = delete;
  DailyDatedLogWriter& operator=(const DailyDatedLogWriter&) = delete;

  // On failure the buffer is lost; the next call starts over (date check,
  // directory, open).
  std::error_code write(std::string_view buffer);

 private:
  std::filesystem::path root_;
  std::string file_name_;
  Clock clock_;
  std::optional<LogDate> opened_for_;
  int fd_ = -1;
};

inline constexpr std::size_t kLogQueueCapacity = 128'000;

// One writer thread fed through a bounded queue. The queue grows with use
// (no slots are reserved up front) and logging never waits for the disk:
// when `capacity` lines are waiting, new lines are dropped.
// Waking a thread costs more than rendering a line, so only the line that
// finds the writer idle wakes it; the writer then lingers a few milliseconds
// to take the lines that follow as one batch (flush and stop cut that short).
class BackgroundLineWriter {
 public:
  using Sink = std::function<std::error_code(std::string_view line)>;
  // Called once after each batch of lines (e.g. to flush a stdio buffer).
  using BatchEnd = std::function<void()>;

  explicit BackgroundLineWriter(Sink sink, std::size_t capacity = kLogQueueCapacity, BatchEnd batch_end = {});
  ~BackgroundLineWriter();
  BackgroundLineWriter(const BackgroundLineWriter&) = delete;
  BackgroundLineWriter& operator=(const BackgroundLineWriter&) = delete;

  // False when the line was dropped (queue full or writer stopped).
  bool push(std::string line);
  // Waits until every line pushed before the call has been handed to the sink.
  void flush();
  // Writes what is queued, then ends the thread; later lines are dropped.
  void stop();

  std::uint64_t dropped() const;
  std::size_t queued() const;

 private:
  void run();

  Sink sink_;
  BatchEnd batch_end_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable written_cv_;
  std::deque<std::string> queue_;
  std::size_t in_flight_ = 0;
  std::uint64_t pushed_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t dropped_ = 0;
  bool stopping_ = false;
  bool finished_ = false;
  bool idle_ = false;     // the writer waits for a first line
  bool hurry_ = false;    // a flush waits: write without lingering
  std::thread thread_;
};

// ---- filters

// Comma-separated directives: "target=level" enables a target and its
// sub-modules ("target::...") from that level up, a bare level applies to
// every target, "off" silences. The most specific target wins; of two
// directives for the same target, the later one.
struct Directive {
  std::string target;  // empty: every target
  kalvex::log::Level level;
};

enum class FilterParse { lenient, strict };

class TargetFilter {
 public:
  // Lenient parsing skips directives that do not parse; strict parsing fails
  // on the first with a message naming it. Empty directives are ignored.
  static std::expected<TargetFilter, std::string> parse(std::string_view text, FilterParse mode);

  bool enabled(kalvex::log::Level level, std::string_view target) const;
  // The least level the target is written from (off when it is not written).
  kalvex::log::Level threshold(std::string_view target) const;
  // The most verbose level any directive lets through (off when none does).
  kalvex::log::Level most_verbose() const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// The targets of the built-in engine, which log to their own file.
inline constexpr std::array<std::string_view, 9> kEngineTargets = {
    "kalvex_agent", "kalvex_config", "kalvex_compact", "kalvex_mcp",    "kalvex_providers",
    "kalvex_protocol", "kalvex_tools", "kalvex_skills", "kalvex_memory"};
bool is_engine_target(std::string_view target);

// Filter texts for a level text L (the --log-level value, "info" by default).
std::string console_filter_text(std::string_view level_text);
std::string server_file_filter_text(std::string_view level_text);
std::string engine_file_filter_text(std::string_view level_text);

// One JSON-lines record: {"timestamp","level","fields":{"message",...},"target"}
// and a newline.
std::string json_line(const kalvex::log::Record& record, std::string_view timestamp);
using kalvex::log::utc_timestamp_now;
// The console rendering of one record, with or without ANSI colours.
std::string console_line(const kalvex::log::Record& record, std::string_view timestamp, bool colour);

// While held, the console and file writers run; dropping it flushes what is queued.
// The writers themselves end with shutdown_logging() at process exit, so
// that the failure report written after start-up returns still reaches the
// files.
class LogGuards {
 public:
  LogGuards() = default;
  LogGuards(std::shared_ptr<BackgroundLineWriter> console, std::shared_ptr<BackgroundLineWriter> server,
            std::shared_ptr<BackgroundLineWriter> engine);
  LogGuards(LogGuards&&) noexcept = default;
  LogGuards& operator=(LogGuards&&) noexcept;
  ~LogGuards();

  void flush() const;

 private:
  std::shared_ptr<BackgroundLineWriter> console_;
  std::shared_ptr<BackgroundLineWriter> server_;
  std::shared_ptr<BackgroundLineWriter> engine_;
};

struct LoggingOptions {
  std::filesystem::path log_dir;  // root of the dated directories
  std::string level_text;         // L
  bool colour = true;             // console colours
};

// Creates today's directory, builds the three filters and the two file
// writers, and installs them as the process-wide log destination. Fails with
// "BOOTSTRAP_LOGGING_INIT_FAILED" at "logging.dir", "logging.filter" or
// "logging.subscriber" (a set-up is installed already).
std::expected<LogGuards, BootstrapError> init_logging(const LoggingOptions& options);

// Until init_logging, keeps what is logged (the first 256 events, every level)
// instead of writing it anywhere; init_logging then writes those its filters
// take, with their original times. A command that sets no logging up never
// shows them.
void hold_early_records();

// Waits until every console line logged before the call is on standard
// output, so that a line written past the logger keeps its place after them.
void flush_console();

// Flushes and ends the writers and puts the facade's default destination
// back. Safe to call when nothing is installed.
void shutdown_logging();

}  // namespace kalvex::app::logging
