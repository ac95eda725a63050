// The platform layer on Linux. There is no power API or system bus to hold
// here, so the machine is simulated: without VELNOR_KEEPAWAKE_SIM_DIR the
// helper sees a machine with nothing to control (power unknown, lid
// unreadable, no root power domain, no brightness), and with it a machine
// whose state is read from the directory's files on every call and whose
// effects are appended to its calls.log:
//   power          the providing source's type text ("AC Power", "Battery Power")
//   lid            "closed" / "open" (also true / false, 1 / 0)
//   brightness     the built-in display's level; a set level is written back
//   can-change     "1" / "true" when the level can be changed
//   osrelease      the kernel release (else this machine's)
//   displays       one active display a line: "<id>" or "<id> builtin"
//   idle           seconds since the last input
//   assertion      the code acquiring the assertion answers (default 0)
//   clamshell      the code switching closed-display sleep answers (default 0)
//   displaysleepnow-exit  the forced display sleep's exit code (default 0)
// calls.log lines: "assertion acquire <id>", "assertion release <id>",
// "clamshell 1" / "clamshell 0", "brightness set <level>", "displaysleepnow";
// each forced display sleep also appends the monotonic clock's milliseconds
// to displaysleepnow.times, so its spacing can be checked whenever it is read.
#include <fcntl.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <limits.h>
#include <sstream>

#include "kalvexcore-keepawake/ffi.hpp"
#include "kalvexcore-keepawake/ffi_shared.hpp"
#include "kalvexcore-keepawake/session.hpp"

namespace kalvex::keepawake::ffi {
namespace {

constexpr std::uint32_t kSimAssertionId = 1;

std::optional<std::string> sim_dir() {
  const char* dir = std::getenv("VELNOR_KEEPAWAKE_SIM_DIR");
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  return std::string(dir);
}

// A file of the simulated machine without its line end; nullopt when there
// is no such machine or file.
std::optional<std::string> sim_read(std::string_view name) {
  const auto dir = sim_dir();
  if (!dir) return std::nullopt;
  auto read = read_whole_file(*dir + "/" + std::string(name));
  if (!read) return std::nullopt;
  std::string text = std::move(*read);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

void sim_record(const std::string& line) {
  const auto dir = sim_dir();
  if (!dir) return;
  const int fd = ::open((*dir + "/calls.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  // One write, so that the lines of the helper and its children never mix.
  [[maybe_unused]] const auto n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

// A code as the platform answers it: decimal (negative allowed) or "0x" hex
// of its 32 bits.
std::int32_t sim_code(std::string_view name) {
  const auto text = sim_read(name);
  if (!text || text->empty()) return 0;
  std::string_view t = *text;
  if (t.starts_with("0x") || t.starts_with("0X")) {
    std::uint32_t bits = 0;
    t.remove_prefix(2);
    if (std::from_chars(t.data(), t.data() + t.size(), bits, 16).ec == std::errc()) return static_cast<std::int32_t>(bits);
    return 0;
  }
  std::int32_t value = 0;
  std::from_chars(t.data(), t.data() + t.size(), value);
  return value;
}

template <class T>
std::optional<T> sim_number(std::string_view name) {
  const auto text = sim_read(name);
  if (!text) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

struct SimDisplay {
  std::uint32_t id;
  bool builtin;
};

std::optional<std::vector<SimDisplay>> sim_displays() {
  const auto text = sim_read("displays");
  if (!text) return std::nullopt;
  std::vector<SimDisplay> out;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::uint32_t id = 0;
    std::string flag;
    if (!(words >> id)) continue;
    words >> flag;
    out.push_back({id, flag == "builtin"});
  }
  return out;
}

// The brightness interface, decided once: on a kernel where it was measured
// and with a simulated machine, the simulated display; otherwise a refusal.
struct BrightnessApi {
  std::optional<std::string> refusal;
};

const BrightnessApi& brightness_api() {
  static const BrightnessApi api = [] {
    std::string release;
    if (auto sim = sim_read("osrelease")) {
      release = std::move(*sim);
    } else if (utsname u{}; ::uname(&u) == 0) {
      release = u.release;
    }
    const auto major = darwin_major(release);
    if (!brightness_release_supported(major)) return BrightnessApi{release_refusal(major)};
    if (!sim_dir()) return BrightnessApi{std::string(kNotLoaded)};
    return BrightnessApi{};
  }();
  return api;
}

bool truthy(std::string_view text) { return text == "1" || text == "true"; }

}  // namespace

std::expected<std::uint32_t, std::int32_t> SystemAssertion::acquire() {
  if (!sim_dir()) return kSimAssertionId;
  if (const auto code = sim_code("assertion"); code != 0) return std::unexpected(code);
  sim_record("assertion acquire " + std::to_string(kSimAssertionId));
  return kSimAssertionId;
}

void SystemAssertion::release(std::uint32_t id) {
  if (id != 0) sim_record("assertion release " + std::to_string(id));
}

PowerState on_ac_power() {
  const auto type = sim_read("power");
  return power_from_type(type ? std::optional<std::string_view>(*type) : std::nullopt);
}

std::int32_t set_clamshell_sleep_disabled(bool disabled) {
  if (!sim_dir()) return kNoRootDomain;
  const auto code = sim_code("clamshell");
  if (code == 0) sim_record(disabled ? "clamshell 1" : "clamshell 0");
  return code;
}

std::optional<bool> lid_closed() {
  const auto text = sim_read("lid");
  if (!text) return std::nullopt;
  if (*text == "closed" || *text == "true" || *text == "1") return true;
  if (*text == "open" || *text == "false" || *text == "0") return false;
  return std::nullopt;
}

std::optional<std::string> brightness_refusal() { return brightness_api().refusal; }

bool brightness_changeable() {
  if (brightness_api().refusal) return false;
  const auto text = sim_read("can-change");
  return text && truthy(*text);
}

std::optional<float> read_brightness() {
  if (brightness_api().refusal) return std::nullopt;
  return sim_number<float>("brightness");
}

std::expected<void, std::string> set_brightness(float value) {
  if (const auto& refusal = brightness_api().refusal) return std::unexpected(*refusal);
  const float level = clamp_brightness(value);
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, level);
  const auto dir = sim_dir();
  if (!dir) return std::unexpected(std::string(kSetFailed));
  std::ofstream out(*dir + "/brightness", std::ios::binary | std::ios::trunc);
  out << std::string_view(buf, ec == std::errc() ? static_cast<std::size_t>(end - buf) : 0) << '\n';
  out.close();
  if (!out) return std::unexpected(std::string(kSetFailed));
  sim_record("brightness set " + format_brightness(level));
  return {};
}

std::optional<std::vector<std::uint32_t>> active_displays() {
  const auto displays = sim_displays();
  if (!displays) return std::nullopt;
  std::vector<std::uint32_t> ids;
  for (const auto& d : *displays) {
    if (ids.size() == kMaxDisplays) break;
    ids.push_back(d.id);
  }
  return ids;
}

bool is_builtin(std::uint32_t display) {
  const auto displays = sim_displays();
  if (!displays) return false;
  for (const auto& d : *displays)
    if (d.id == display) return d.builtin;
  return false;
}

double seconds_since_last_input() { return sim_number<double>("idle").value_or(0.0); }

void display_sleep_child() {
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0 || ::dup2(null, STDERR_FILENO) < 0) ::_exit(127);
  sim_record("displaysleepnow");
  if (const auto dir = sim_dir()) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::string line = std::to_string(static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000) + "\n";
    const int fd = ::open((*dir + "/displaysleepnow.times").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      [[maybe_unused]] const auto n = ::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  ::_exit(sim_dir() ? sim_code("displaysleepnow-exit") & 0xff : 0);
}

std::optional<std::string> process_path(pid_t pid) {
  char buf[PATH_MAX];
  const auto link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace kalvex::keepawake::ffi
