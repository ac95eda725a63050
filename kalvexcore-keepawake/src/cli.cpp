#include "kalvexcore-keepawake/cli.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "kalvexcore-keepawake/ffi.hpp"
#include "kalvexcore-keepawake/ffi_shared.hpp"
#include "kalvexcore-keepawake/session.hpp"

namespace kalvex::keepawake {

const std::string_view kUsage =
    "velnor-keepawake 0.1.49 \u2014 Velnor keep-awake helper\n"
    "\n"
    "Usage:\n"
    "  velnor-keepawake [--state system-display] [--lid] [--duration 4h] \\\n"
    "                   [--pidfile PATH] [--watch-parent PID] [--quiet]\n"
    "  velnor-keepawake --recover [--force] --pidfile PATH\n"
    "  velnor-keepawake --status [--pidfile PATH]\n"
    "  velnor-keepawake --list | --version\n"
    "\n"
    "Options:\n"
    "  --state <id>       wake state (only system-display is supported)\n"
    "  --lid              keep the system awake with the lid closed\n"
    "  --duration <dur>   session length: 4h / 90m / 3600 (default: unlimited)\n"
    "  --display-idle-off <secs> force the display asleep after N idle seconds\n"
    "                     (lid closed: screen off, system awake)\n"
    "  --pidfile <path>   write a session status JSON for the backend / fail-safe\n"
    "  --watch-parent <pid> exit (and restore the lid gate) when this parent dies\n"
    "  --recover [--force] idempotently restore the clamshell gate (macOS) /\n"
    "                     the recorded AC LIDACTION (Windows)\n"
    "  --quiet            no log output\n"
    "\n"
    "  (Windows only)\n"
    "  --elevated         run the full session: own the AC LIDACTION set/restore\n"
    "  --listener-only    non-elevated continuation when LIDACTION is already active\n"
    "  --stop-event <name> name of the backend's stop event (signalled on disable)\n"
    "  --log-file <path>  append logs to a file (the console is hidden in production)\n";

namespace {

constexpr std::string_view kDurationError = "invalid --duration (use e.g. 4h, 90m, 3600)";

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The brightness a crashed session recorded: after the first
// "savedBrightness" key, its ":" and whitespace, the run of "-", "." and
// digits as a float; null or anything else gives none.
std::optional<float> recorded_brightness(std::string_view text) {
  const auto key = text.find("\"savedBrightness\"");
  if (key == std::string_view::npos) return std::nullopt;
  const auto colon = text.find(':', key);
  if (colon == std::string_view::npos) return std::nullopt;
  std::size_t i = colon + 1;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  std::size_t end = i;
  while (end < text.size() && (text[end] == '-' || text[end] == '.' || (text[end] >= '0' && text[end] <= '9'))) ++end;
  float value = 0;
  const auto [stop, ec] = std::from_chars(text.data() + i, text.data() + end, value, std::chars_format::fixed);
  if (i == end || ec != std::errc() || stop != text.data() + end) return std::nullopt;
  return value;
}

void print(const std::string& line) { write_out(line + "\n"); }

}  // namespace

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

std::expected<std::uint64_t, CliError> parse_duration(std::string_view text) {
  double multiplier = 1;
  if (!text.empty()) {
    const char unit = text.back();
    const double m = unit == 'h' || unit == 'H' ? 3600 : unit == 'm' || unit == 'M' ? 60 : unit == 's' || unit == 'S' ? 1 : 0;
    if (m != 0) {
      multiplier = m;
      text.remove_suffix(1);
    }
  }
  // A decimal number: one optional "+", then what strtod reads in its
  // plain form (no hex); "inf" is a number too, and so is clamped below.
  auto number = text;
  if (number.starts_with('+')) number.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  const bool parsed = !number.empty() && !number.starts_with('+') && !number.starts_with('-') &&
                      ec == std::errc() && end == number.data() + number.size();
  if (!parsed || !(value > 0) || !(value * multiplier >= 1)) return std::unexpected(CliError{std::string(kDurationError)});
  const double seconds = value * multiplier;
  // Limited before the conversion: a double beyond 64 bits has no value.
  constexpr double kLimit = 18446744073709551616.0;  // 2^64
  if (seconds >= kLimit) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(seconds);
}

ParseResult parse_args(std::span<const std::string_view> args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto arg = args[i];
    const auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    const auto missing = [&] { return CliError{std::string(arg) + " requires a value"}; };
    if (arg == "-h" || arg == "--help") return HelpRequested{};
    if (arg == "--state") {
      const auto v = value();
      if (!v) return missing();
      if (*v != kSystemDisplay)
        return CliError{"unsupported --state value: " + std::string(*v) + " (only " + std::string(kSystemDisplay) + ")"};
      o.state = std::string(*v);
    } else if (arg == "--lid") {
      o.lid = true;
    } else if (arg == "--duration") {
      const auto v = value();
      if (!v) return missing();
      auto d = parse_duration(*v);
      if (!d) return d.error();
      o.duration = *d;
    } else if (arg == "--display-idle-off") {
      const auto v = value();
      if (!v) return missing();
      const auto n = parse_unsigned(*v, std::numeric_limits<std::uint64_t>::max());
      o.display_idle_off = n && *n > 0 ? n : std::nullopt;
    } else if (arg == "--pidfile") {
      const auto v = value();
      if (!v) return missing();
      o.pidfile = std::string(*v);
    } else if (arg == "--watch-parent") {
      const auto v = value();
      if (!v) return missing();
      const auto n = parse_unsigned(*v, std::numeric_limits<std::uint32_t>::max());
      o.watch_parent = n && *n > 0 ? std::optional(static_cast<std::uint32_t>(*n)) : std::nullopt;
    } else if (arg == "--reassert") {
      const auto v = value();
      if (!v) return missing();
      const auto n = parse_unsigned(*v, std::numeric_limits<std::uint64_t>::max());
      o.reassert = n && *n > 0 ? *n : 2;
    } else if (arg == "--quiet") {
      o.quiet = true;
    } else if (arg == "--recover") {
      o.recover = true;
    } else if (arg == "--force") {
      o.force = true;
    } else if (arg == "--status") {
      o.status = true;
    } else if (arg == "--list") {
      o.list = true;
    } else if (arg == "--version") {
      o.version = true;
    } else {
      return CliError{"unknown option: " + std::string(arg)};
    }
  }
  return o;
}

std::string list_text() {
  return std::string("{\n") + "  \"default\": \"system-display\",\n" + "  \"options\": [\n" +
         "    {\"id\": \"system-display\", \"label\": \"Follow system (black screen)\", \"labelEn\": \"Follow system "
         "(black screen)\", \"displayIdleSeconds\": -2}\n" +
         "  ]\n" + "}\n";
}

std::string status_line(const Options& options) {
  bool running = false;
  std::uint64_t pid = 0, deadline = 0;
  std::string_view path;
  if (options.pidfile) {
    if (const auto read = read_pidfile(*options.pidfile)) {
      path = *options.pidfile;
      running = pid_alive(read->first);
      if (running) std::tie(pid, deadline) = *read;
    }
  }
  return std::string("{\"running\": ") + bool_text(running) + ", \"pid\": " + std::to_string(pid) +
         ", \"deadline\": " + std::to_string(deadline) + ", \"pidFile\": " + json_string(path) + "}\n";
}

int run_recover(const Options& options) {
  if (!options.pidfile) {
    write_err("error: --recover requires --pidfile\n");
    return kExitUsage;
  }
  const auto& path = *options.pidfile;
  if (const auto read = read_pidfile(path)) {
    const auto [pid, deadline] = *read;
    const bool alive = pid_alive(pid);
    const auto now = now_seconds();
    const bool expired = deadline != 0 && now != 0 && deadline < now;
    if (!options.force && alive && !expired) {
      print("owner pid " + std::to_string(pid) + " still active -> nothing to do");
      return kExitOk;
    }
    if (const auto text = read_whole_file(path)) {
      if (const auto saved = recorded_brightness(*text)) {
        if (auto set = ffi::set_brightness(*saved)) {
          print("display restored to brightness " + format_brightness(*saved) + " (crashed session)");
        } else {
          print("display restore failed: " + set.error());
        }
      }
    }
    const auto code = ffi::set_clamshell_sleep_disabled(false);
    print("owner gone (pid=" + std::to_string(pid) + " alive=" + bool_text(alive) + " expired=" + bool_text(expired) +
          " force=" + bool_text(options.force) + ") -> closed-display sleep restored " + ffi::hex_code(code));
    ::unlink(path.c_str());
    return kExitOk;
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    print("nothing to recover (no pidfile)");
    return kExitOk;
  }
  const auto code = ffi::set_clamshell_sleep_disabled(false);
  print("pidfile unreadable -> closed-display sleep restored " + ffi::hex_code(code));
  ::unlink(path.c_str());
  return kExitOk;
}

int run_main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = parse_args(args);
  if (std::holds_alternative<HelpRequested>(parsed)) {
    write_out(kUsage);
    return kExitOk;
  }
  if (const auto* error = std::get_if<CliError>(&parsed)) {
    write_err("error: " + error->message + "\n");
    write_out(kUsage);
    return kExitUsage;
  }
  const auto& options = std::get<Options>(parsed);
  if (options.version) {
    write_out(std::string(kVersion) + "\n");
    return kExitOk;
  }
  if (options.list) {
    write_out(list_text());
    return kExitOk;
  }
  if (options.status) {
    write_out(status_line(options));
    return kExitOk;
  }
  if (!options.recover) {
    Session session(options);
    return session.run();
  }
  return run_recover(options);
}

}  // namespace kalvex::keepawake
