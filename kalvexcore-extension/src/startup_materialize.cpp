#include "kalvexcore-extension/startup_materialize.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>

#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvexcore_extension {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace skill_service {

std::string builtin_skills_materialize_marker(std::span<const CorpusFile> corpus, std::string_view version) {
  std::vector<const CorpusFile*> files;
  for (const auto& f : corpus) files.push_back(&f);
  std::stable_sort(files.begin(), files.end(), [](const CorpusFile* a, const CorpusFile* b) { return a->path() < b->path(); });
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  const unsigned char zero = 0x00, end = 0xFF;
  for (const auto* f : files) {
    std::string path(f->path());
    std::replace(path.begin(), path.end(), '\\', '/');
    EVP_DigestUpdate(ctx.get(), path.data(), path.size());
    EVP_DigestUpdate(ctx.get(), &zero, 1);
    std::array<unsigned char, 8> length{};
    for (std::size_t i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>((static_cast<std::uint64_t>(f->size) >> (8 * i)) & 0xFF);
    EVP_DigestUpdate(ctx.get(), length.data(), length.size());
    EVP_DigestUpdate(ctx.get(), &zero, 1);
    EVP_DigestUpdate(ctx.get(), f->bytes, f->size);
    EVP_DigestUpdate(ctx.get(), &end, 1);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(version);
  out += "+builtin-skills.";
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace skill_service

namespace startup_materialize {

namespace {

constexpr std::string_view kTarget = "kalvexcore_extension::startup_materialize";
constexpr std::array<int, 5> kRetryDelaysMs = {50, 100, 200, 400, 800};

std::string path_text(const fs::path& p) { return kalvex::text::lossy_utf8(p.native()); }

using FileOp = std::function<std::error_code()>;

// One file operation with the start-up retry schedule: transient errors are
// retried after 50..800 ms on a steady timer, then tried a sixth time.
asio::awaitable<std::error_code> retry_startup_file_op(std::string_view label, const fs::path& path, FileOp op) {
  for (std::size_t attempt = 0; attempt < kRetryDelaysMs.size(); ++attempt) {
    auto ec = co_await kalvex::blocking(op);
    if (!ec || !is_retryable_startup_file_error(ec)) co_return ec;
    kalvex::log::warn(kTarget, "Startup file operation failed; retrying",
                      {{"operation", std::string(label)},
                       {"path", path_text(path)},
                       {"attempt", attempt + 1},
                       {"retry_after_ms", kRetryDelaysMs[attempt]},
                       {"raw_os_error", ec.value()},
                       {"error", ec.message()}});
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(kRetryDelaysMs[attempt]));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return co_await kalvex::blocking(op);
}

bool exists_no_throw(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

std::error_code remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  return ec;
}

std::error_code write_bytes(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) return {errno ? errno : EIO, std::generic_category()};
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return {errno ? errno : EIO, std::generic_category()};
  return {};
}

// The corpus below `dest`, parents created as needed.
std::error_code write_corpus(std::span<const skill_service::CorpusFile> corpus, const fs::path& dest) {
  for (const auto& f : corpus) {
    const auto target = dest / std::string(f.path());
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return ec;
    if (auto w = write_bytes(target, f.data())) return w;
  }
  return {};
}

ExtensionError io_text(std::error_code ec, std::string text) { return ExtensionError::io(ec, std::move(text)); }

}  // namespace

bool is_retryable_startup_file_error(std::error_code ec) {
  if (ec == std::errc::permission_denied || ec == std::errc::operation_would_block || ec == std::errc::timed_out ||
      ec == std::errc::interrupted) {
    return true;
  }
  const bool os = ec.category() == std::generic_category() || ec.category() == std::system_category();
  return os && (ec.value() == 5 || ec.value() == 32 || ec.value() == 33);
}

bool version_file_matches(const fs::path& folder, std::string_view marker) {
  std::ifstream in(folder / ".version", std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return !in.bad() && kalvex::text::is_utf8(text) && text == marker;
}

std::expected<MaterializeLockGuard, std::error_code> MaterializeLockGuard::acquire(const fs::path& base) {
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return std::unexpected(ec);
  const auto file = base / ".builtin-skills.lock";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const std::error_code lock_error(errno, std::generic_category());
    ::close(fd);
    return std::unexpected(lock_error);
  }
  return MaterializeLockGuard(fd);
}

void MaterializeLockGuard::release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

asio::awaitable<std::expected<void, ExtensionError>> materialize_embedded_builtin_skills_unlocked(
    fs::path base, std::span<const skill_service::CorpusFile> corpus, std::string marker) {
  const auto target = base / "builtin-skills";
  const auto staging = base / ".builtin-skills.tmp";
  const auto old = base / ".builtin-skills.old";
  using Done = std::expected<void, ExtensionError>;

  auto make_base = [&] {
    std::error_code ec;
    fs::create_directories(base, ec);
    return ec;
  };
  if (auto ec = co_await kalvex::blocking(make_base)) co_return std::unexpected(ExtensionError::io(ec));
  if (exists_no_throw(staging)) {
    FileOp clean = [&] { return remove_tree(staging); };
    if (auto ec = co_await retry_startup_file_op("remove builtin skills staging dir", staging, std::move(clean))) {
      co_return std::unexpected(io_text(ec, "failed to clean staging dir " + path_text(staging) + ": " + ec.message()));
    }
  }
  auto build = [&]() -> std::error_code {
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec) return ec;
    if (auto w = write_corpus(corpus, staging)) return w;
    return write_bytes(staging / ".version", marker);
  };
  if (auto ec = co_await kalvex::blocking(build)) co_return std::unexpected(ExtensionError::io(ec));

  if (exists_no_throw(target)) {
    if (exists_no_throw(old)) {
      FileOp drop_old = [&] { return remove_tree(old); };
      if (auto ec = co_await retry_startup_file_op("remove old builtin skills dir", old, std::move(drop_old))) {
        kalvex::log::warn(kTarget, "failed to remove stale old builtin skills tree before refresh",
                          {{"old", path_text(old)}, {"error", ec.message()}});
      }
    }
    FileOp park = [&] {
      std::error_code ec;
      fs::rename(target, old, ec);
      return ec;
    };
    if (auto ec = co_await retry_startup_file_op("rename builtin skills target to old", target, std::move(park))) {
      co_return std::unexpected(ExtensionError::io(ec));
    }
  }
  FileOp swap_in = [&] {
    std::error_code ec;
    fs::rename(staging, target, ec);
    return ec;
  };
  if (auto ec = co_await retry_startup_file_op("rename builtin skills staging to target", staging, std::move(swap_in))) {
    if (exists_no_throw(old)) {
      FileOp restore = [&] {
        std::error_code e;
        fs::rename(old, target, e);
        return e;
      };
      if (auto r = co_await retry_startup_file_op("restore old builtin skills target", old, std::move(restore))) {
        kalvex::log::warn(kTarget, "failed to restore old builtin skills tree after refresh failure",
                          {{"old", path_text(old)}, {"target", path_text(target)}, {"error", r.message()}});
      }
    }
    co_return std::unexpected(io_text(ec, "atomic rename staging\xE2\x86\x92target failed (" + path_text(staging) + " \xE2\x86\x92 " +
                                              path_text(target) + "): " + ec.message()));
  }
  if (exists_no_throw(old)) {
    FileOp drop_superseded = [&] { return remove_tree(old); };
    if (auto ec = co_await retry_startup_file_op("remove superseded builtin skills dir", old, std::move(drop_superseded))) {
      kalvex::log::warn(kTarget, "failed to remove superseded builtin skills tree (leaving behind)",
                        {{"old", path_text(old)}, {"error", ec.message()}});
    }
  }
  co_return Done{};
}

asio::awaitable<std::expected<void, ExtensionError>> materialize_if_needed(
    fs::path base, std::span<const skill_service::CorpusFile> corpus, std::string marker) {
  const auto target = base / "builtin-skills";
  auto matches = [&] { return version_file_matches(target, marker); };
  if (co_await kalvex::blocking(matches)) {
    kalvex::log::info(kTarget, "builtin skills up to date; skipping materialize",
                      {{"target", path_text(target)}, {"version", marker}});
    // A rewrite that died after its swap, or while it built, left its work
    // folders; they go under the lock, which no live rewrite then holds.
    auto leftovers = [&] { return exists_no_throw(base / ".builtin-skills.tmp") || exists_no_throw(base / ".builtin-skills.old"); };
    if (co_await kalvex::blocking(leftovers)) {
      auto clean = [&]() -> std::error_code {
        auto guard = MaterializeLockGuard::acquire(base);
        if (!guard) return guard.error();
        for (const auto* name : {".builtin-skills.tmp", ".builtin-skills.old"}) {
          if (auto ec = remove_tree(base / name)) return ec;
        }
        return {};
      };
      if (auto ec = co_await kalvex::blocking(clean)) {
        kalvex::log::warn(kTarget, "failed to remove builtin skills work folders left by an interrupted rewrite",
                          {{"base", path_text(base)}, {"error", ec.message()}});
      }
    }
    co_return std::expected<void, ExtensionError>{};
  }
  kalvex::log::info(kTarget, "materializing embedded builtin skills", {{"target", path_text(target)}, {"version", marker}});
  auto acquire = [&] { return MaterializeLockGuard::acquire(base); };
  std::expected<MaterializeLockGuard, std::error_code> guard = std::unexpected(std::make_error_code(std::errc::io_error));
  try {
    guard = co_await kalvex::blocking(acquire);
  } catch (const std::exception&) {
    co_return std::unexpected(ExtensionError::io(std::make_error_code(std::errc::io_error), "background task failed"));
  }
  if (!guard) co_return std::unexpected(ExtensionError::io(guard.error()));
  if (co_await kalvex::blocking(matches)) {
    kalvex::log::info(kTarget, "builtin skills up to date after materialize lock; skipping rewrite",
                      {{"target", path_text(target)}, {"version", marker}});
    co_return std::expected<void, ExtensionError>{};
  }
  auto rewritten = co_await materialize_embedded_builtin_skills_unlocked(base, corpus, marker);
  if (!rewritten) {
    auto usable = [&] {
      std::error_code ec;
      return fs::is_directory(target, ec) && fs::is_regular_file(target / ".version", ec);
    };
    if (co_await kalvex::blocking(usable)) {
      kalvex::log::warn(kTarget, "failed to refresh builtin skills; continuing with existing tree",
                        {{"target", path_text(target)}, {"version", marker}, {"error", rewritten.error().to_string()}});
      co_return std::expected<void, ExtensionError>{};
    }
    co_return rewritten;
  }
  co_return rewritten;
}

}  // namespace startup_materialize

}  // namespace kalvexcore_extension
