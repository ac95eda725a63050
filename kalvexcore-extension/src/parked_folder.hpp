#pragma once
// A folder parked aside by a swap whose owner died before the swap ended goes
// back to its place when nothing took that place meanwhile; otherwise the
// caller removes it as a work folder.
#include <filesystem>

namespace kalvexcore_extension::detail {

// True when `parked` now stands at `target`. Blocking.
inline bool restore_parked_folder(const std::filesystem::path& parked, const std::filesystem::path& target) {
  std::error_code present;
  if (std::filesystem::exists(std::filesystem::symlink_status(target, present))) return false;
  std::error_code moved;
  std::filesystem::rename(parked, target, moved);
  return !moved;
}

}  // namespace kalvexcore_extension::detail
