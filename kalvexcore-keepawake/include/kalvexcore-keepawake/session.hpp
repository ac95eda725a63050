#pragma once
// One session: holds the sleep assertion until a signal, the parent's exit
// or the duration ends it; with --lid keeps the machine awake with the lid
// closed on AC power and darkens (or sleeps) the built-in display while the
// lid is shut; publishes its state in the pid file; undoes what it changed
// on every way out.
//
//   Session s(options);
//   return s.run();   // 0, or 2 when the assertion cannot be had
//
// One thread; the signal handler only stores to RUNNING.
#include <chrono>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kalvexcore-keepawake/cli.hpp"
#include "kalvexcore-keepawake/ffi.hpp"

namespace kalvex::keepawake {

// True from the start; handle_signal makes it false.
extern std::atomic<bool> RUNNING;
static_assert(std::atomic<bool>::is_always_lock_free);
extern "C" void handle_signal(int sig);
// handle_signal for SIGINT, SIGTERM and SIGHUP, without SA_RESTART so that a
// signal cuts the loop's sleep short.
void install_signal_handlers();

// Wall-clock Unix seconds, 0 when the clock cannot be read.
std::uint64_t now_seconds();
// Seconds from `since` to now, 0 when that would be negative.
std::uint64_t seconds_since(std::uint64_t since);

// Only 1 to 2147483647 is a process id that may be signalled.
bool usable_pid(std::uint64_t pid);
// Usable and answering signal 0.
bool pid_alive(std::uint64_t pid);

// A whole file's bytes; nullopt when it cannot be read (missing, a
// directory, no access).
std::optional<std::string> read_whole_file(const std::string& path);

// The lenient reader: the first "pid" and "deadline" keys, each followed by
// ":", whitespace and ASCII digits within 64 bits. Nothing else is looked at.
std::optional<std::pair<std::uint64_t, std::uint64_t>> read_pidfile(const std::string& path);

// The values the pid file publishes.
struct PidFileState {
  std::uint64_t pid = 0;
  std::string_view state = kSystemDisplay;
  bool lid_closed_awake = false;
  std::uint64_t started_at = 0;
  std::uint64_t deadline = 0;
  std::optional<float> saved_brightness;
  std::uint64_t updated_at = 0;
};
std::string pidfile_text(const PidFileState& state);

class Session {
 public:
  explicit Session(const Options& options);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  int run();

 private:
  void take_over();
  void decide_brightness_control();
  void apply_lid();
  void release();
  void write_pidfile() const;
  void lid_step();
  void opening_steps();
  // Puts a saved brightness back and logs it; false when none was saved.
  bool restore_saved_brightness(std::string_view restored, std::string_view failed);
  void sample_brightness();
  void force_display_sleep();
  bool can_change_now() const;
  void log(const std::string& message) const;

  const Options& options_;
  std::uint64_t started_at_;
  std::uint64_t deadline_;
  std::optional<std::uint32_t> assertion_;
  bool lid_awake_ = false;
  bool lid_closed_ = false;
  bool brightness_control_ = false;
  std::optional<std::string> refusal_reason_;
  std::optional<float> last_brightness_;
  std::optional<float> saved_brightness_;
  // Monotonic: intervals must neither end up to a second early (whole
  // wall-clock seconds) nor stall while the wall clock is set back.
  std::optional<std::chrono::steady_clock::time_point> last_display_sleep_;
  std::chrono::steady_clock::time_point last_brightness_sample_{};
};

// The log and failure lines: "[keepawake] " and the message.
void write_out(std::string_view text);
void write_err(std::string_view text);
std::string format_brightness(float value);  // three decimals
const char* bool_text(bool b);               // true / false

}  // namespace kalvex::keepawake
