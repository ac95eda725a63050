#pragma once
// The helper's only ways into the system: the sleep assertion, the power
// source, closed-display (clamshell) sleep, the lid, the built-in display's
// brightness, the display list, the user's idle time and forced display
// sleep. One implementation is compiled per platform: IOKit, CoreGraphics
// and DisplayServices on macOS (ffi_macos.cpp), and on Linux a layer that
// reads a simulated machine from VELNOR_KEEPAWAKE_SIM_DIR and records its
// effects there (ffi_linux.cpp). The pure parts both share are in
// ffi_shared.hpp.
//
//   if (auto id = ffi::SystemAssertion::acquire()) { ...; ffi::SystemAssertion::release(*id); }
//   if (ffi::on_ac_power() == PowerState::Ac) ffi::set_clamshell_sleep_disabled(true);
//
// Called from the helper's one thread only. Codes are the platform's own,
// passed on unchanged; 0 is success.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kalvex::keepawake {

enum class PowerState { Ac, Other, Unknown };

namespace ffi {

struct SystemAssertion {
  // A held assertion against idle system sleep: its id, or the failing code.
  static std::expected<std::uint32_t, std::int32_t> acquire();
  // Releases a held, non-zero id.
  static void release(std::uint32_t id);
};

PowerState on_ac_power();
// true switches the sleep on lid close off, false back on (harmless when it
// was never switched off).
std::int32_t set_clamshell_sleep_disabled(bool disabled);
// Whether the lid is closed; nullopt when it cannot be read.
std::optional<bool> lid_closed();

// Why brightness control is unavailable, nullopt when it is available.
// Decided once, on first use, for the life of the process.
std::optional<std::string> brightness_refusal();
bool brightness_changeable();
std::optional<float> read_brightness();
// The value is clamped into 0.0 to 1.0; an error is a text.
std::expected<void, std::string> set_brightness(float value);

// The active displays (at most 16), nullopt when the list cannot be had.
std::optional<std::vector<std::uint32_t>> active_displays();
bool is_builtin(std::uint32_t display);
double seconds_since_last_input();

// Runs in the child that forced display sleep forks: never returns.
[[noreturn]] void display_sleep_child();

// The executable of a process, nullopt when it cannot be read.
std::optional<std::string> process_path(pid_t pid);

}  // namespace ffi
}  // namespace kalvex::keepawake
