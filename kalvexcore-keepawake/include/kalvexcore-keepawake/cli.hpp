#pragma once
// The helper's command line and its modes (help, version, list, status,
// recover) besides the session itself. The command line, the pid file and
// the exit status are everything that passes between the server and the
// helper.
//
//   int main(int argc, char** argv) { return kalvex::keepawake::run_main(argc, argv); }
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace kalvex::keepawake {

inline constexpr std::string_view kVersion = "0.1.49";
inline constexpr std::string_view kSystemDisplay = "system-display";
inline constexpr std::string_view kStateLabel = "Follow system (black screen)";
inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 2;

struct Options {
  std::string state{kSystemDisplay};
  bool lid = false;
  std::uint64_t duration = 0;  // seconds, 0 = unlimited
  std::optional<std::uint64_t> display_idle_off;  // present only when positive
  std::optional<std::string> pidfile;
  std::optional<std::uint32_t> watch_parent;  // present only when positive
  std::uint64_t reassert = 2;                 // at least 1
  bool quiet = false;
  bool recover = false;
  bool force = false;
  bool list = false;
  bool status = false;
  bool version = false;
};

struct HelpRequested {};
struct CliError {
  std::string message;  // without the "error: " prefix
};
using ParseResult = std::variant<Options, HelpRequested, CliError>;

// The 26 lines, each ending in a newline.
extern const std::string_view kUsage;

// Arguments after the program name, left to right; the first error ends it.
ParseResult parse_args(std::span<const std::string_view> args);
// Digits with at most one leading "+", within max; nothing else parses.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);
// "4h", "90m", "3600", "1.5h": whole seconds, limited to the largest value.
std::expected<std::uint64_t, CliError> parse_duration(std::string_view text);

// The outputs of the list and status modes, newline included.
std::string list_text();
std::string status_line(const Options& options);
// Recovery; its lines go to standard output. Returns the exit code.
int run_recover(const Options& options);

// The whole program: parse, choose the mode, run it; the exit code.
int run_main(int argc, char** argv);

}  // namespace kalvex::keepawake
