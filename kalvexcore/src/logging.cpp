#include "kalvexcore/logging.hpp"

#include <fcntl.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/log_targets.hpp"
#include "kalvexcore/stdout.hpp"

namespace kalvex::app::logging {
namespace {

using kalvex::log::Level;

std::string two_digits(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02u", v % 100);
  return buf;
}

std::string four_digits(std::int32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d", static_cast<int>(v));
  return buf;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, Level>, 6> kLevels = {{{"trace", Level::trace},
                                                                                  {"debug", Level::debug},
                                                                                  {"info", Level::info},
                                                                                  {"warn", Level::warn},
                                                                                  {"error", Level::error},
                                                                                  {"off", Level::off}}};
  for (const auto& [name, level] : kLevels) {
    if (iequals(text, name)) return level;
  }
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (const char c : target) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// A directive's target covers the target itself and its sub-modules.
bool target_matches(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (target.size() < directive.size() || target.compare(0, directive.size(), directive) != 0) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

std::string fixed_directives() {
  std::string text;
  text += log::targets::kSqlQuery;
  text += "=warn,";
  text += log::targets::kHttpConnection;
  text += "=warn,";
  text += log::targets::kHttpClient;
  text += "=warn,";
  text += log::targets::kAcpRpc;
  text += "=info,kalvex_agent=info,kalvex_providers=info";
  return text;
}

constexpr auto kReplace = json::error_handler_t::replace;

// Text JSON writes as itself between quotes; anything else (escapes, bytes
// past ASCII that may need replacing) goes through the library's own dump,
// so a line's bytes do not depend on which path rendered it.
bool plain_json_text(std::string_view s) {
  for (const unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') return false;
  }
  return true;
}

void append_json_string(std::string& out, std::string_view s) {
  if (plain_json_text(s)) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  out += json(std::string(s)).dump(-1, ' ', false, kReplace);
}

template <typename Int>
void append_integer(std::string& out, Int v) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// A record's values are nearly all ids, counts and flags: those are written
// straight into the line instead of through a string of their own.
void append_json_value(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::string: append_json_string(out, v.get_ref<const std::string&>()); return;
    case json::value_t::number_integer: append_integer(out, v.get<std::int64_t>()); return;
    case json::value_t::number_unsigned: append_integer(out, v.get<std::uint64_t>()); return;
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case json::value_t::null: out += "null"; return;
    default: out += v.dump(-1, ' ', false, kReplace); return;
  }
}

void append_console_value(std::string& out, const json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (!s.empty() && s.find_first_of(" \t\r\n\"=") == std::string::npos) {
      out += s;
      return;
    }
  }
  append_json_value(out, v);
}

std::string_view colour_of(Level level) {
  switch (level) {
    case Level::trace: return "\x1b[35m";
    case Level::debug: return "\x1b[34m";
    case Level::info: return "\x1b[32m";
    case Level::warn: return "\x1b[33m";
    case Level::error: return "\x1b[31m";
    case Level::off: break;
  }
  return "";
}

// ---- the installed set-up

struct Outputs {
  TargetFilter console_filter;
  TargetFilter server_filter;
  TargetFilter engine_filter;
  bool colour = true;
  // Console lines are written by a thread of their own too: a reader that stops
  // draining standard output must cost lines, never stall the threads that log.
  std::shared_ptr<BackgroundLineWriter> console;
  std::shared_ptr<BackgroundLineWriter> server;
  std::shared_ptr<BackgroundLineWriter> engine;
  // Names this set-up in the threads' route caches; never reused, unlike an address.
  std::uint64_t id = next_id();

  // Where a target's records go, from which level on.
  struct Route {
    Level console = Level::off;
    Level file = Level::off;
    bool engine = false;
  };

  Route route_of(std::string_view target) const {
    Route r;
    r.console = console_filter.threshold(target);
    // Each target belongs to exactly one file: the engine's nine to the
    // engine file, everything else to the server file.
    r.engine = is_engine_target(target);
    r.file = r.engine ? engine_filter.threshold(target) : server_filter.threshold(target);
    return r;
  }

  // A process logs from a few dozen targets; each thread keeps the routes of
  // the last few it used, so a record costs no directive scan and no lock.
  Route route(std::string_view target) const {
    struct Entry {
      std::uint64_t owner = 0;
      std::string target;
      Route route;
    };
    constexpr std::size_t kEntries = 16;
    thread_local std::array<Entry, kEntries> cache;
    thread_local std::size_t next = 0;
    for (const Entry& e : cache) {
      if (e.owner == id && e.target == target) return e.route;
    }
    Entry& slot = cache[next];
    next = (next + 1) % kEntries;
    slot.owner = id;
    slot.target.assign(target);
    slot.route = route_of(target);
    return slot.route;
  }

  static std::uint64_t next_id() {
    static std::atomic<std::uint64_t> ids{0};
    return ++ids;
  }

  bool wants(Level level, std::string_view target) const {
    const Route r = route(target);
    return level != Level::off && (level >= r.console || level >= r.file);
  }

  void deliver(const kalvex::log::Record& r) const { deliver(r, utc_timestamp_now()); }

  void deliver(const kalvex::log::Record& r, const std::string& ts) const {
    if (r.level == Level::off) return;
    const Route to = route(r.target);
    if (r.level >= to.console) console->push(console_line(r, ts, colour));
    if (r.level >= to.file) (to.engine ? engine : server)->push(json_line(r, ts));
  }
};

std::mutex g_install_mutex;
std::shared_ptr<const Outputs> g_outputs;  // guarded by g_install_mutex

// Events logged before the outputs exist (the start-up PATH probe runs
// first), kept with their time to be written once logging is set up.
struct HeldRecord {
  Level level;
  std::string target;
  std::string message;
  json fields;
  std::string timestamp;
};
constexpr std::size_t kHeldRecordLimit = 256;
std::mutex g_held_mutex;
std::vector<HeldRecord> g_held;  // guarded by g_held_mutex

Level spdlog_to_level(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return Level::trace;
    case spdlog::level::debug: return Level::debug;
    case spdlog::level::info: return Level::info;
    case spdlog::level::warn: return Level::warn;
    case spdlog::level::err:
    case spdlog::level::critical: return Level::error;
    default: return Level::off;
  }
}

spdlog::level::level_enum level_to_spdlog(Level l) {
  switch (l) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: break;
  }
  return spdlog::level::off;
}

// Code that logs through the line-oriented logger directly reaches the same
// outputs, under the logger's name as target ("log" for the default one).
class ForwardingSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view name(msg.logger_name.data(), msg.logger_name.size());
    const std::string_view text(msg.payload.data(), msg.payload.size());
    kalvex::log::write(spdlog_to_level(msg.level), name.empty() ? "log" : name, text);
  }
  void flush_() override {}
};

BootstrapError logging_error(std::string stage, std::string source) {
  return BootstrapError(BootstrapCode::logging_init_failed, std::move(stage), "failed to initialize logging")
      .with_source(std::move(source));
}

}  // namespace

// ---- dates and the daily writer

LogDate LogDate::today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return LogDate{tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)};
}

std::filesystem::path dated_log_dir_for(const std::filesystem::path& root, LogDate date) {
  return root / four_digits(date.year) / two_digits(date.month) / two_digits(date.day);
}

std::string dated_file_name(LogDate date, std::string_view name) {
  return four_digits(date.year) + "-" + two_digits(date.month) + "-" + two_digits(date.day) + "." +
         std::string(name);
}

DailyDatedLogWriter::DailyDatedLogWriter(std::filesystem::path root, std::string file_name, Clock clock)
    : root_(std::move(root)), file_name_(std::move(file_name)), clock_(std::move(clock)) {}

DailyDatedLogWriter::~DailyDatedLogWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::error_code DailyDatedLogWriter::write(std::string_view buffer) {
  const LogDate today = clock_();
  if (fd_ < 0 || opened_for_ != today) {
    const auto dir = dated_log_dir_for(root_, today);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return ec;
    const auto file = dir / dated_file_name(today, file_name_);
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return {errno, std::system_category()};
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    opened_for_ = today;
  }
  std::size_t off = 0;
  while (off < buffer.size()) {
    const ssize_t n = ::write(fd_, buffer.data() + off, buffer.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::system_category()};
    }
    off += static_cast<std::size_t>(n);
  }
  return {};
}

// ---- background writer

namespace {
constexpr auto kBatchLinger = std::chrono::milliseconds(5);
constexpr std::size_t kBatchWakeLines = 1024;
}  // namespace

BackgroundLineWriter::BackgroundLineWriter(Sink sink, std::size_t capacity, BatchEnd batch_end)
    : sink_(std::move(sink)), batch_end_(std::move(batch_end)), capacity_(capacity) {
  thread_ = std::thread([this] { run(); });
}

BackgroundLineWriter::~BackgroundLineWriter() { stop(); }

bool BackgroundLineWriter::push(std::string line) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() + in_flight_ >= capacity_) {
      ++dropped_;
      return false;
    }
    queue_.push_back(std::move(line));
    ++pushed_;
    // A lingering writer needs no call unless a large batch is already waiting.
    wake = idle_ || queue_.size() == kBatchWakeLines;
    idle_ = false;
  }
  if (wake) wake_.notify_one();
  return true;
}

void BackgroundLineWriter::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = pushed_;
  if (written_ >= target || finished_) return;
  hurry_ = true;
  wake_.notify_one();
  written_cv_.wait(lock, [&] { return written_ >= target || finished_; });
}

void BackgroundLineWriter::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::uint64_t BackgroundLineWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::size_t BackgroundLineWriter::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size() + in_flight_;
}

void BackgroundLineWriter::run() {
  std::deque<std::string> batch;
  std::unique_lock lock(mutex_);
  while (true) {
    idle_ = queue_.empty();
    wake_.wait(lock, [&] { return !queue_.empty() || stopping_; });
    idle_ = false;
    if (queue_.empty()) break;  // stopping, and everything is written
    wake_.wait_for(lock, kBatchLinger,
                   [&] { return stopping_ || hurry_ || queue_.size() >= kBatchWakeLines; });
    hurry_ = false;
    batch.swap(queue_);
    in_flight_ = batch.size();
    lock.unlock();
    for (const std::string& line : batch) {
      // A failed line is lost; the writer starts over with the next one.
      (void)sink_(line);
    }
    if (batch_end_) batch_end_();
    const std::size_t n = batch.size();
    // Give the memory of a burst back instead of keeping its peak.
    std::deque<std::string>().swap(batch);
    lock.lock();
    in_flight_ = 0;
    written_ += n;
    written_cv_.notify_all();
  }
  finished_ = true;
  written_cv_.notify_all();
}

// ---- filters

std::expected<TargetFilter, std::string> TargetFilter::parse(std::string_view text, FilterParse mode) {
  TargetFilter filter;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view raw = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (raw.empty()) continue;

    std::optional<Directive> parsed;
    std::string problem;
    const std::size_t eq = raw.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(raw)) {
        parsed = Directive{"", *level};
      } else if (valid_target(raw)) {
        parsed = Directive{std::string(raw), Level::trace};
      } else {
        problem = "not a level or a target";
      }
    } else {
      const std::string_view target = raw.substr(0, eq);
      const std::string_view level_text = raw.substr(eq + 1);
      if (!valid_target(target)) {
        problem = "invalid target";
      } else if (auto level = parse_level(level_text)) {
        parsed = Directive{std::string(target), *level};
      } else {
        problem = "invalid level '" + std::string(level_text) + "'";
      }
    }
    if (parsed) {
      filter.directives_.push_back(std::move(*parsed));
    } else if (mode == FilterParse::strict) {
      return std::unexpected("invalid filter directive '" + std::string(raw) + "': " + problem);
    }
    if (comma == text.size()) break;
  }
  return filter;
}

bool TargetFilter::enabled(Level level, std::string_view target) const {
  return level != Level::off && level >= threshold(target);
}

Level TargetFilter::threshold(std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    if (!target_matches(d.target, target)) continue;
    // Later directives win ties, so >= keeps the last of equal specificity.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best == nullptr ? Level::off : best->level;
}

Level TargetFilter::most_verbose() const {
  Level most = Level::off;
  for (const Directive& d : directives_) {
    if (d.level < most) most = d.level;
  }
  return most;
}

bool is_engine_target(std::string_view target) {
  for (const std::string_view t : kEngineTargets) {
    if (target_matches(t, target)) return true;
  }
  return false;
}

std::string console_filter_text(std::string_view level_text) {
  return fixed_directives() + "," + std::string(level_text);
}

std::string server_file_filter_text(std::string_view level_text) {
  std::string text = fixed_directives();
  for (const std::string_view t : kEngineTargets) {
    text += ',';
    text += t;
    text += "=off";
  }
  text += ',';
  text += level_text;
  return text;
}

std::string engine_file_filter_text(std::string_view level_text) {
  std::string text;
  for (const std::string_view t : kEngineTargets) {
    if (!text.empty()) text += ',';
    text += t;
    text += '=';
    if (t == "kalvex_agent" || t == "kalvex_providers") {
      text += "info";
    } else {
      text += level_text;
    }
  }
  return text;
}

// ---- rendering

std::string json_line(const kalvex::log::Record& record, std::string_view timestamp) {
  // Written member by member: the keys keep the conventional order, and
  // "message" leads the fields.
  std::string line;
  line.reserve(192 + record.message.size());
  line += "{\"timestamp\":";
  append_json_string(line, timestamp);
  line += ",\"level\":";
  append_json_string(line, kalvex::log::level_name(record.level));
  line += ",\"fields\":{\"message\":";
  append_json_string(line, record.message);
  if (record.fields.is_object()) {
    for (const auto& [key, value] : record.fields.items()) {
      if (key == "message") continue;
      line += ',';
      append_json_string(line, key);
      line += ':';
      append_json_value(line, value);
    }
  }
  line += "},\"target\":";
  append_json_string(line, record.target);
  line += "}\n";
  return line;
}

std::string console_line(const kalvex::log::Record& record, std::string_view timestamp, bool colour) {
  std::string line;
  line.reserve(160 + record.message.size());
  if (colour) line += "\x1b[2m";
  line += timestamp;
  if (colour) line += "\x1b[0m";
  line += ' ';
  const std::string_view name = kalvex::log::level_name(record.level);
  if (colour) line += colour_of(record.level);
  line.append(5 - std::min<std::size_t>(5, name.size()), ' ');
  line += name;
  if (colour) line += "\x1b[0m";
  line += ' ';
  if (colour) line += "\x1b[2m";
  line += record.target;
  line += ':';
  if (colour) line += "\x1b[0m";
  line += ' ';
  line += record.message;
  if (record.fields.is_object()) {
    for (const auto& [key, value] : record.fields.items()) {
      line += ' ';
      if (colour) line += "\x1b[3m";
      line += key;
      if (colour) line += "\x1b[0m";
      line += '=';
      append_console_value(line, value);
    }
  }
  line += '\n';
  return line;
}

// ---- guards and installation

LogGuards::LogGuards(std::shared_ptr<BackgroundLineWriter> console, std::shared_ptr<BackgroundLineWriter> server,
                     std::shared_ptr<BackgroundLineWriter> engine)
    : console_(std::move(console)), server_(std::move(server)), engine_(std::move(engine)) {}

LogGuards& LogGuards::operator=(LogGuards&& other) noexcept {
  if (this != &other) {
    flush();
    console_ = std::move(other.console_);
    server_ = std::move(other.server_);
    engine_ = std::move(other.engine_);
  }
  return *this;
}

LogGuards::~LogGuards() { flush(); }

void LogGuards::flush() const {
  if (console_) console_->flush();
  if (server_) server_->flush();
  if (engine_) engine_->flush();
}

namespace {

// A file's lines are gathered and written with one call per batch (or per
// 64 KiB of a burst): a turn's dozen records cost one write, not a dozen.
constexpr std::size_t kFlushBytes = 64 * 1024;

std::shared_ptr<BackgroundLineWriter> batched_file_writer(const std::filesystem::path& root, std::string name) {
  struct BatchedFile {
    DailyDatedLogWriter writer;
    std::string pending;
    BatchedFile(const std::filesystem::path& r, std::string n) : writer(r, std::move(n)) {}
    void write_pending() {
      if (pending.empty()) return;
      // What a failed write held is lost; the next batch starts over.
      (void)writer.write(pending);
      pending.clear();
      if (pending.capacity() > kFlushBytes) std::string().swap(pending);
    }
  };
  auto file = std::make_shared<BatchedFile>(root, std::move(name));
  return std::make_shared<BackgroundLineWriter>(
      [file](std::string_view line) {
        file->pending += line;
        if (file->pending.size() >= kFlushBytes) file->write_pending();
        return std::error_code();
      },
      kLogQueueCapacity, [file] { file->write_pending(); });
}

}  // namespace

std::expected<LogGuards, BootstrapError> init_logging(const LoggingOptions& options) {
  // Today's directory exists from start-up on, even before the first line.
  const auto today_dir = dated_log_dir_for(options.log_dir, LogDate::today());
  const std::string log_dir_text = today_dir.string();
  std::error_code ec;
  std::filesystem::create_directories(today_dir, ec);
  if (ec || !std::filesystem::is_directory(today_dir)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return std::unexpected(logging_error("logging.dir", ec.message()).with_field("logDir", log_dir_text));
  }

  const std::string& level = options.level_text;
  auto console = TargetFilter::parse(console_filter_text(level), FilterParse::lenient);
  auto server_filter = TargetFilter::parse(server_file_filter_text(level), FilterParse::lenient);
  auto server = batched_file_writer(options.log_dir, "kalvexcore.log");
  const std::string engine_text = engine_file_filter_text(level);
  auto engine_filter = TargetFilter::parse(engine_text, FilterParse::strict);
  if (!engine_filter) {
    // What the user typed first: the filter text is derived from it and names
    // directives the user never wrote.
    return std::unexpected(logging_error("logging.filter", engine_filter.error())
                               .with_field("logLevel", level)
                               .with_field("filter", engine_text)
                               .with_field("logDir", log_dir_text));
  }
  auto engine = batched_file_writer(options.log_dir, "kalvexng.log");

  auto console_writer = std::make_shared<BackgroundLineWriter>(
      [](std::string_view line) {
        std::lock_guard lock(stdout_mutex());
        std::fwrite(line.data(), 1, line.size(), stdout);
        return std::error_code();
      },
      kLogQueueCapacity,
      [] {
        std::lock_guard lock(stdout_mutex());
        std::fflush(stdout);
      });

  auto outputs = std::make_shared<Outputs>();
  outputs->console_filter = std::move(*console);
  outputs->server_filter = std::move(*server_filter);
  outputs->engine_filter = std::move(*engine_filter);
  outputs->colour = options.colour;
  outputs->console = console_writer;
  outputs->server = server;
  outputs->engine = engine;

  {
    std::lock_guard lock(g_install_mutex);
    if (g_outputs) {
      return std::unexpected(
          logging_error("logging.subscriber", "a logging set-up is already installed in this process")
              .with_field("logDir", log_dir_text));
    }
    g_outputs = outputs;
  }
  std::shared_ptr<const Outputs> installed = outputs;
  kalvex::log::set_filter([installed](Level l, std::string_view t) { return installed->wants(l, t); });
  kalvex::log::set_sink([installed](const kalvex::log::Record& r) { installed->deliver(r); });
  std::vector<HeldRecord> held;
  {
    std::lock_guard lock(g_held_mutex);
    held.swap(g_held);
  }
  for (const HeldRecord& h : held) {
    if (installed->wants(h.level, h.target)) installed->deliver({h.level, h.target, h.message, h.fields}, h.timestamp);
  }

  const Level verbose = std::min({installed->console_filter.most_verbose(), installed->server_filter.most_verbose(),
                                  installed->engine_filter.most_verbose()});
  auto forwarder = std::make_shared<spdlog::logger>("", std::make_shared<ForwardingSink>());
  forwarder->set_level(level_to_spdlog(verbose));
  spdlog::set_default_logger(std::move(forwarder));

  return LogGuards(std::move(console_writer), std::move(server), std::move(engine));
}

void hold_early_records() {
  {
    std::lock_guard lock(g_held_mutex);
    g_held.clear();
  }
  kalvex::log::set_filter([](Level level, std::string_view) { return level != Level::off; });
  kalvex::log::set_sink([](const kalvex::log::Record& r) {
    std::lock_guard lock(g_held_mutex);
    if (g_held.size() >= kHeldRecordLimit) return;
    g_held.push_back(HeldRecord{r.level, std::string(r.target), std::string(r.message), r.fields, utc_timestamp_now()});
  });
}

void flush_console() {
  std::shared_ptr<const Outputs> outputs;
  {
    std::lock_guard lock(g_install_mutex);
    outputs = g_outputs;
  }
  if (outputs) outputs->console->flush();
}

void shutdown_logging() {
  std::shared_ptr<const Outputs> outputs;
  {
    std::lock_guard lock(g_install_mutex);
    outputs = std::move(g_outputs);
    g_outputs.reset();
  }
  if (!outputs) return;
  kalvex::log::set_sink(nullptr);
  kalvex::log::set_filter(nullptr);
  outputs->console->stop();
  outputs->server->stop();
  outputs->engine->stop();
}

}  // namespace kalvex::app::logging
