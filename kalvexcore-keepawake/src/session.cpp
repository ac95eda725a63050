#include "kalvexcore-keepawake/session.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <limits>
#include <thread>

#include "kalvexcore-keepawake/ffi_shared.hpp"

namespace kalvex::keepawake {

std::atomic<bool> RUNNING{true};

extern "C" void handle_signal(int) { RUNNING.store(false); }

void install_signal_handlers() {
  struct sigaction sa{};
  sa.sa_handler = handle_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

std::uint64_t now_seconds() {
  const std::time_t t = std::time(nullptr);
  return t < 0 ? 0 : static_cast<std::uint64_t>(t);
}

std::uint64_t seconds_since(std::uint64_t since) {
  const auto now = now_seconds();
  return now > since ? now - since : 0;
}

bool usable_pid(std::uint64_t pid) { return pid >= 1 && pid <= 2147483647u; }

bool pid_alive(std::uint64_t pid) { return usable_pid(pid) && ::kill(static_cast<pid_t>(pid), 0) == 0; }

namespace {

std::optional<std::uint64_t> number_after(std::string_view text, std::string_view key) {
  const auto at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const auto colon = text.find(':', at + key.size());
  if (colon == std::string_view::npos) return std::nullopt;
  std::size_t i = colon + 1;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                             text[i] == '\f' || text[i] == '\v'))
    ++i;
  std::size_t end = i;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  if (end == i) return std::nullopt;
  std::uint64_t value = 0;
  const auto [stop, ec] = std::from_chars(text.data() + i, text.data() + end, value);
  if (ec != std::errc() || stop != text.data() + end) return std::nullopt;
  return value;
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

using Steady = std::chrono::steady_clock;

// True when `since` is unset or at least `d` ago.
bool passed(std::optional<Steady::time_point> since, std::chrono::seconds d) {
  return !since || Steady::now() - *since >= d;
}

// Sleeps up to `d`; a handled signal that ends the session cuts it short.
void sleep_unless_stopped(std::chrono::nanoseconds d) {
  timespec left{static_cast<std::time_t>(d.count() / 1'000'000'000), static_cast<long>(d.count() % 1'000'000'000)};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    if (!RUNNING.load()) return;
  }
}

}  // namespace

const char* bool_text(bool b) { return b ? "true" : "false"; }

std::optional<std::string> read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;  // a directory, say
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> read_pidfile(const std::string& path) {
  const auto read = read_whole_file(path);
  if (!read) return std::nullopt;
  const std::string& text = *read;
  const auto pid = number_after(text, "\"pid\"");
  const auto deadline = number_after(text, "\"deadline\"");
  if (!pid || !deadline) return std::nullopt;
  return std::pair{*pid, *deadline};
}

std::string format_brightness(float value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(value));
  return buf;
}

std::string pidfile_text(const PidFileState& s) {
  std::string out = "{\n";
  out += "  \"pid\": " + std::to_string(s.pid) + ",\n";
  out += "  \"state\": \"" + std::string(s.state) + "\",\n";
  out += "  \"stateLabel\": \"" + std::string(kStateLabel) + "\",\n";
  out += std::string("  \"lidClosedAwake\": ") + bool_text(s.lid_closed_awake) + ",\n";
  out += "  \"displayIdleSeconds\": -2,\n";
  out += "  \"startedAt\": " + std::to_string(s.started_at) + ",\n";
  out += "  \"deadline\": " + std::to_string(s.deadline) + ",\n";
  out += "  \"savedBrightness\": " + (s.saved_brightness ? format_brightness(*s.saved_brightness) : "null") + ",\n";
  out += "  \"updatedAt\": " + std::to_string(s.updated_at) + "\n";
  out += "}\n";
  return out;
}

void write_out(std::string_view text) { write_all(STDOUT_FILENO, text); }
void write_err(std::string_view text) { write_all(STDERR_FILENO, text); }

Session::Session(const Options& options)
    : options_(options),
      started_at_(now_seconds()),
      deadline_(options.duration == 0 ? 0
                : options.duration > std::numeric_limits<std::uint64_t>::max() - started_at_
                    ? std::numeric_limits<std::uint64_t>::max()
                    : started_at_ + options.duration) {}

void Session::log(const std::string& message) const {
  if (!options_.quiet) write_out("[keepawake] " + message + "\n");
}

void Session::write_pidfile() const {
  if (!options_.pidfile) return;
  const std::string text = pidfile_text({.pid = static_cast<std::uint64_t>(::getpid()),
                                         .state = options_.state,
                                         .lid_closed_awake = lid_awake_,
                                         .started_at = started_at_,
                                         .deadline = deadline_,
                                         .saved_brightness = saved_brightness_,
                                         .updated_at = now_seconds()});
  const std::string tmp = *options_.pidfile + ".tmp";
  // The owner's alone, as everything in the server's data directory is
  // (this process gets the user's umask, not the server's).
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);
  std::string_view rest = text;
  bool ok = true;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) ok = false;
  if (ok) ::rename(tmp.c_str(), options_.pidfile->c_str());
}

// An older helper named by the pid file is asked to go, then made to. Only
// a process that is a keep-awake helper is signalled: after a reboot the id
// may belong to anything.
void Session::take_over() {
  if (!options_.pidfile) return;
  const auto read = read_pidfile(*options_.pidfile);
  if (!read) return;
  const auto pid = read->first;
  if (!usable_pid(pid) || pid == static_cast<std::uint64_t>(::getpid()) || !pid_alive(pid)) return;
  const auto exe = ffi::process_path(static_cast<pid_t>(pid));
  if (!exe || !ffi::is_helper_executable(*exe)) return;
  using namespace std::chrono_literals;
  ::kill(static_cast<pid_t>(pid), SIGTERM);
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (pid_alive(pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  if (pid_alive(pid)) {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    std::this_thread::sleep_for(100ms);
  }
}

bool Session::can_change_now() const { return brightness_control_ && ffi::brightness_changeable(); }

void Session::decide_brightness_control() {
  refusal_reason_ = ffi::brightness_refusal();
  brightness_control_ = !refusal_reason_ && ffi::brightness_changeable();
  if (!brightness_control_)
    log("brightness-0 lid screen-off unavailable (" + refusal_reason_.value_or("unknown") +
        "); using displaysleepnow fallback");
}

void Session::sample_brightness() {
  last_brightness_sample_ = Steady::now();
  if (!can_change_now()) return;
  if (const auto b = ffi::read_brightness()) last_brightness_ = *b;
}

void Session::apply_lid() {
  if (!options_.lid) return;
  if (ffi::on_ac_power() == PowerState::Ac) {
    const auto code = ffi::set_clamshell_sleep_disabled(true);
    lid_awake_ = code == 0;
    if (code != 0) write_err("[keepawake] closed-display (lid) disable FAILED -> " + ffi::hex_code(code) + "\n");
  } else if (lid_awake_) {
    const auto code = ffi::set_clamshell_sleep_disabled(false);
    lid_awake_ = false;
    log("battery power: lid sleep restored -> " + ffi::hex_code(code));
  }
}

void Session::force_display_sleep() {
  const pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) ffi::display_sleep_child();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return;
  }
  log("display forced asleep (idle policy), status=" + std::to_string(status));
}

bool Session::restore_saved_brightness(std::string_view restored, std::string_view failed) {
  if (!saved_brightness_) return false;
  const float value = *saved_brightness_;
  saved_brightness_.reset();
  if (auto set = ffi::set_brightness(value)) {
    log(std::string(restored) + format_brightness(value));
  } else {
    log(std::string(failed) + set.error());
  }
  return true;
}

void Session::opening_steps() {
  if (restore_saved_brightness("lid opened: display restored to ", "lid opened: restore failed: ")) write_pidfile();
  sample_brightness();
}

void Session::lid_step() {
  const auto lid = ffi::lid_closed();
  if (!lid) {
    if (lid_closed_) {
      lid_closed_ = false;
      opening_steps();
    }
    return;
  }
  const bool closed_now = *lid && lid_awake_;
  if (closed_now == lid_closed_) return;
  lid_closed_ = closed_now;
  if (!closed_now) {
    opening_steps();
    return;
  }
  if (!can_change_now()) {
    force_display_sleep();
    last_display_sleep_ = Steady::now();
    return;
  }
  const auto restore = last_brightness_ ? last_brightness_ : ffi::read_brightness();
  if (restore && *restore > 0.0f) saved_brightness_ = *restore;
  log(saved_brightness_ ? "lid closed: darkening built-in display (restore " + format_brightness(*saved_brightness_) + ")"
                        : std::string("lid closed: darkening built-in display (no restore value)"));
  if (auto set = ffi::set_brightness(0.0f); !set) log("brightness-0 failed: " + set.error());
  write_pidfile();
}

void Session::release() {
  restore_saved_brightness("session end: display restored to ", "session end: display restore failed: ");
  if (lid_awake_) {
    const auto code = ffi::set_clamshell_sleep_disabled(false);
    log("closed-display sleep restored -> " + ffi::hex_code(code));
    lid_awake_ = false;
  }
  if (options_.pidfile) ::unlink(options_.pidfile->c_str());
}

int Session::run() {
  using namespace std::chrono_literals;
  // Before anything is changed, so that a signal at any point still ends in
  // the release: the loop checks RUNNING before its first pass.
  install_signal_handlers();
  take_over();
  decide_brightness_control();
  sample_brightness();

  auto assertion = ffi::SystemAssertion::acquire();
  if (!assertion) {
    write_err("[keepawake] system assertion FAILED (" + ffi::hex_code(assertion.error()) + ")\n");
    release();
    write_err("[keepawake] failed to acquire system sleep assertion (" + ffi::hex_code(assertion.error()) + ")\n");
    return kExitUsage;
  }
  assertion_ = *assertion;
  log("system sleep blocked (assertion held)");
  apply_lid();
  lid_closed_ = ffi::lid_closed().value_or(false) && lid_awake_;
  write_pidfile();
  log("starting: state=" + options_.state + ", lid=" + bool_text(options_.lid) +
      ", duration=" + std::to_string(options_.duration) + "s");
  auto last_reassert = Steady::now();
  PowerState last_power = ffi::on_ac_power();

  while (RUNNING.load()) {
    sleep_unless_stopped(1s);

    if (options_.watch_parent) {
      const pid_t parent = ::getppid();
      if (parent < 1 || static_cast<std::uint32_t>(parent) != *options_.watch_parent) {
        log("parent " + std::to_string(*options_.watch_parent) + " gone -> releasing");
        break;
      }
    }

    if (const auto power = ffi::on_ac_power(); power != last_power) {
      log(std::string("power source changed (ac=") +
          (power == PowerState::Ac ? "Some(true)" : power == PowerState::Other ? "Some(false)" : "None") +
          ") -> re-applying lid policy");
      if (options_.lid) {
        apply_lid();
        write_pidfile();
      }
      last_power = power;
    }

    if (options_.lid && passed(last_reassert, std::chrono::seconds(options_.reassert))) {
      apply_lid();
      write_pidfile();
      last_reassert = Steady::now();
    }

    lid_step();

    if (!lid_closed_ && passed(last_brightness_sample_, std::chrono::seconds(30))) sample_brightness();

    if (lid_closed_ && !brightness_control_) {
      const auto displays = ffi::active_displays();
      const bool external = displays && std::ranges::any_of(*displays, [](std::uint32_t d) { return !ffi::is_builtin(d); });
      if (!external && passed(last_display_sleep_, std::chrono::seconds(10))) {
        force_display_sleep();
        last_display_sleep_ = Steady::now();
      }
    }

    if (options_.display_idle_off && ffi::seconds_since_last_input() >= static_cast<double>(*options_.display_idle_off) &&
        passed(last_display_sleep_, std::chrono::seconds(60))) {
      force_display_sleep();
      last_display_sleep_ = Steady::now();
    }

    if (deadline_ != 0 && now_seconds() >= deadline_) {
      log("duration reached -> ending session");
      break;
    }
  }

  release();
  ffi::SystemAssertion::release(*assertion_);
  return kExitOk;
}

}  // namespace kalvex::keepawake
