#include "kalvexcore-runtime/vqdxcli.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace kalvexcore_runtime::vqdxcli {

namespace {

bool names_regular_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<std::filesystem::path> resolve_vqdxcli_path() {
  if (const char* v = std::getenv(std::string(kPathVariable).c_str()); v && *v && names_regular_file(v))
    return std::filesystem::path(v);
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  const auto beside = exe.parent_path() / "VQDX-CLI";
  if (names_regular_file(beside)) return beside;
  return std::nullopt;
}

}  // namespace kalvexcore_runtime::vqdxcli
