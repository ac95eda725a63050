#pragma once
// The parts of the platform layer that need no platform: every
// implementation of ffi.hpp uses them, so the macOS rules are built and
// tested here too.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kalvexcore-keepawake/ffi.hpp"

namespace kalvex::keepawake::ffi {

inline constexpr std::string_view kHelperName = "velnor-keepawake";
// What switching closed-display sleep answers when the root power domain
// cannot be found.
inline constexpr std::int32_t kNoRootDomain = 0x10004004;
inline constexpr std::string_view kNotLoaded = "DisplayServices.framework could not be loaded";
inline constexpr std::string_view kMissingSymbol = "DisplayServices is missing a required symbol";
inline constexpr std::string_view kUnavailable = "DisplayServices unavailable";
inline constexpr std::string_view kSetFailed = "DisplayServicesSetBrightness failed";
inline constexpr std::size_t kMaxDisplays = 16;

// The kernel release's major number: the text before the first "." as a
// signed 32-bit decimal; 0 when it is empty or does not parse.
std::int32_t darwin_major(std::string_view osrelease);
// Brightness control was measured on these kernels only.
bool brightness_release_supported(std::int32_t major);
// The refusal on any other kernel.
std::string release_refusal(std::int32_t major);

float clamp_brightness(float value);

// The providing power source's type text: "AC Power" exactly is AC, any
// other text other power, none unknown.
PowerState power_from_type(std::optional<std::string_view> type);

// The display the brightness operations act on: the first online display
// that is built in, else the main one (also when the list failed).
std::uint32_t choose_builtin_display(std::uint32_t main_display,
                                     std::optional<std::span<const std::uint32_t>> online,
                                     const std::function<bool(std::uint32_t)>& is_builtin);

// A status code as "0x" and its 32 bits in lower-case hex.
std::string hex_code(std::int32_t code);

// Whether an executable path is this helper's (also once replaced on disk,
// which Linux shows with " (deleted)").
bool is_helper_executable(std::string_view path);

}  // namespace kalvex::keepawake::ffi
