#pragma once
// Private helpers of the runtime package.
#include <expected>
#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kalvexcore_runtime::detail {

std::string_view trim(std::string_view s);
std::string to_lower_ascii(std::string_view s);
std::vector<std::string> split(std::string_view s, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
bool contains(std::string_view hay, std::string_view needle);
bool starts_with(std::string_view s, std::string_view prefix);

// The text of an I/O failure as users see it.
std::string io_text(const std::error_code& ec);

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& p);
// Creates or replaces the file with exactly these bytes.
std::expected<void, std::error_code> write_file(const std::filesystem::path& p, std::string_view data);

// Metadata checks that follow symbolic links and never throw.
bool is_dir(const std::filesystem::path& p);
bool is_file(const std::filesystem::path& p);
bool exists(const std::filesystem::path& p);

// Path components with repeated or trailing separators and inner "." ignored.
std::vector<std::string> components(const std::filesystem::path& p);
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);

// The process environment variable, or none.
std::optional<std::string> getenv_str(const char* name);

// The user's home directory: $HOME, else the password database.
std::optional<std::filesystem::path> home_dir();

// The number right after the first "http " of a lower-cased text, when it
// is one of 1 to 5 digits and fits 16 bits.
std::optional<std::uint16_t> http_status_after(std::string_view lowered);

// Removes a tree; "not found" is success. Symbolic links are removed, not followed.
std::error_code remove_tree(const std::filesystem::path& p);

// Held around a posix_spawn: the child starts with the user's umask instead
// of the server's 077 (see kalvexcore-common/process_umask.hpp). posix_spawn
// has no umask attribute and the umask is shared by all threads, so the
// calling thread first takes a file-system context of its own (CLONE_FS,
// once per thread): its umask then changes for it and the child it starts
// only, never for a thread creating a file meanwhile. Does nothing while the
// process umask was never restricted.
class UserUmaskForChild {
 public:
  UserUmaskForChild();
  ~UserUmaskForChild();
  UserUmaskForChild(const UserUmaskForChild&) = delete;
  UserUmaskForChild& operator=(const UserUmaskForChild&) = delete;

 private:
  bool active_ = false;
  unsigned previous_ = 0;
};


}  // namespace kalvexcore_runtime::detail
