#include "kalvexcore-auth/storage_key.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "kalvexcore-common/base64.hpp"
#include "kalvexcore-common/log.hpp"

namespace kalvex::auth {

namespace {

constexpr std::string_view kStorageKeyTarget = "kalvexcore::auth::storage_key";

std::string os_error(std::string_view what, const std::filesystem::path& path) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

std::expected<void, std::string> write_new(const std::filesystem::path& path, const std::string& text) {
  const std::filesystem::path tmp = path.string() + ".tmp-" + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error("cannot create", tmp));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string err = os_error("cannot write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const std::string err = os_error("cannot write", tmp);
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string err = os_error("cannot rename into", path);
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  return {};
}

}  // namespace

std::expected<StorageKey, std::string> load_or_create_storage_key(const std::filesystem::path& data_dir,
                                                                  std::span<const std::uint8_t, 32> derived_key) {
  const std::filesystem::path path = data_dir / kStorageKeyFileName;
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    auto bytes = base64::decode(s);
    if (!bytes || bytes->size() != 32)
      return std::unexpected("the stored-secret key file " + path.string() + " does not hold a 32-byte key");
    StorageKey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
  }
  if (errno != ENOENT && std::filesystem::exists(path)) return std::unexpected(os_error("cannot read", path));

  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected("cannot create " + data_dir.string() + ": " + ec.message());
  StorageKey key{};
  std::copy(derived_key.begin(), derived_key.end(), key.begin());
  if (auto written = write_new(path, base64::encode(key) + "\n"); !written) return std::unexpected(written.error());
  log::info(kStorageKeyTarget, "stored-secret key fixed for this data directory", {{"path", path.string()}});
  return key;
}

}  // namespace kalvex::auth
