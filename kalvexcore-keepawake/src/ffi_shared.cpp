#include "kalvexcore-keepawake/ffi_shared.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace kalvex::keepawake::ffi {

std::int32_t darwin_major(std::string_view osrelease) {
  auto digits = osrelease.substr(0, osrelease.find('.'));
  // One leading "+" is allowed, as for any signed number.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) return 0;
  }
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

bool brightness_release_supported(std::int32_t major) { return major == 25 || major == 26; }

std::string release_refusal(std::int32_t major) {
  return "DisplayServices brightness was measured on Darwin 25/26 only; this is Darwin " + std::to_string(major);
}

float clamp_brightness(float value) { return std::clamp(value, 0.0f, 1.0f); }

PowerState power_from_type(std::optional<std::string_view> type) {
  if (!type) return PowerState::Unknown;
  return *type == "AC Power" ? PowerState::Ac : PowerState::Other;
}

std::uint32_t choose_builtin_display(std::uint32_t main_display,
                                     std::optional<std::span<const std::uint32_t>> online,
                                     const std::function<bool(std::uint32_t)>& is_builtin) {
  if (!online) return main_display;
  for (const auto id : online->first(std::min(online->size(), kMaxDisplays)))
    if (is_builtin(id)) return id;
  return main_display;
}

std::string hex_code(std::int32_t code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(static_cast<std::uint32_t>(code)));
  return buf;
}

bool is_helper_executable(std::string_view path) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  const auto slash = path.rfind('/');
  return (slash == std::string_view::npos ? path : path.substr(slash + 1)) == kHelperName;
}

}  // namespace kalvex::keepawake::ffi
