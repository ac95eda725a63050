// Zip archives: deflate at level 6, one fixed time and 0100644 for every
// entry, no ZIP64. Written by hand on zlib because the layout is fixed down
// to the header fields, and each entry's bytes are in memory anyway.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <algorithm>
#include <set>
#include <vector>

#include "kalvexcore-common/fs.hpp"
#include "kalvexcore-common/id.hpp"
#include "kalvexcore-common/process_umask.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-file/service.hpp"
#include "service_detail.hpp"

namespace kalvexcore_file {

namespace fs = std::filesystem;
using path_safety::text;

namespace {

constexpr std::uint64_t kZip32Limit = 0xFFFFFFFFull;

std::error_code last_error() { return {errno, std::generic_category()}; }

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

struct DosTime {
  std::uint16_t time = 0;
  std::uint16_t date = 0;
};

DosTime dos_time(std::time_t now) {
  std::tm tm{};
  gmtime_r(&now, &tm);
  DosTime d;
  int year = tm.tm_year + 1900;
  if (year < 1980) year = 1980;
  if (year > 2107) year = 2107;
  d.time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  d.date = static_cast<std::uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  return d;
}

// Raw deflate of the whole input at level 6; false with a message on failure.
bool deflate_all(std::string_view in, std::string& out, std::string& error) {
  z_stream zs{};
  if (deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    error = "cannot start the compressor";
    return false;
  }
  out.resize(deflateBound(&zs, static_cast<uLong>(std::min<std::size_t>(in.size(), 0xFFFFFFFFu))) + 64);
  std::size_t produced = 0;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  std::size_t remaining = in.size();
  int rc = Z_OK;
  int flush = Z_NO_FLUSH;
  do {
    const uInt chunk = static_cast<uInt>(std::min<std::size_t>(remaining, 1u << 30));
    zs.avail_in = chunk;
    remaining -= chunk;
    flush = remaining == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      if (out.size() - produced < 65536) out.resize(out.size() * 2 + 65536);
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
      const std::size_t room = std::min<std::size_t>(out.size() - produced, 1u << 30);
      zs.avail_out = static_cast<uInt>(room);
      rc = deflate(&zs, flush);
      produced += room - zs.avail_out;
    } while (zs.avail_out == 0 && rc != Z_STREAM_ERROR);
  } while (flush != Z_FINISH && rc != Z_STREAM_ERROR);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    error = "compression failed";
    return false;
  }
  out.resize(produced);
  return true;
}

std::uint32_t crc_of(std::string_view data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (!data.empty()) {
    const uInt n = static_cast<uInt>(std::min<std::size_t>(data.size(), 1u << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), n);
    data.remove_prefix(n);
  }
  return static_cast<std::uint32_t>(crc);
}

// A source confined by the request's check: its canonical path, and the
// roots below which it is opened.
struct ZipSource {
  fs::path path;
  Roots roots;
};

// A source's bytes, one past the archive's entry limit at most.
std::expected<std::string, std::error_code> read_source(const ZipSource& source) {
  auto opened = path_safety::open_for_reading(source.path, source.roots);
  if (!opened) return std::unexpected(opened.error());
  return kalvex::read_to_end(opened->fd.get(), kZip32Limit);
}

// The partial archives of earlier jobs for the same destination whose
// writer is gone (a job holds a lock on its own until it ends, and a process
// that dies lets go of it): removed, so a crash leaves no lasting
// half-archive beside the user's files. Partials of live jobs stay.
void remove_dead_partials(int folder, std::string_view prefix, std::string_view own) {
  const int dfd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.starts_with(prefix) && name != own) names.emplace_back(name);
  }
  for (const auto& name : names) {
    kalvex::UniqueFd fd(::openat(dfd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Still the file that was locked.
    struct stat now {};
    if (::fstatat(dfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
      ::unlinkat(dfd, name.c_str(), 0);
  }
  ::closedir(d);
}

struct CentralEntry {
  std::string name;
  std::uint32_t crc = 0;
  std::uint32_t compressed = 0;
  std::uint32_t size = 0;
  std::uint32_t offset = 0;
};

// The archive goes to a temporary sibling that replaces the destination only
// once complete, so a failed or cancelled job leaves an earlier file alone.
// Both live in the destination's folder opened below its root: a folder on
// the way swapped for a link cannot lead the archive out.
FileResult<bool> create_zip_sync(const fs::path& dest, const Roots& roots, std::vector<ZipEntry> entries,
                                 const std::vector<std::optional<ZipSource>>& sources,
                                 const std::shared_ptr<std::atomic<bool>>& cancel) {
  const std::string shown = text(dest);
  auto entry = path_safety::open_entry_folder(dest, roots);
  if (!entry) {
    if (path_safety::left_the_root(entry.error()))
      return std::unexpected(FileError::outside("path '" + shown + "' is outside the allowed sandbox", "path", "write"));
    return std::unexpected(detail::write_failure("cannot create ZIP file '" + shown + "': ", entry.error()));
  }
  const int folder = entry->dir.get();
  const std::string prefix = "." + entry->name + ".partial-";
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
    temp = prefix + kalvex::id::generate_short_id();
    fd = ::openat(folder, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(detail::write_failure("cannot create ZIP file '" + shown + "': ", last_error()));
  // Held until the job ends: the mark of a live writer.
  ::flock(fd, LOCK_EX | LOCK_NB);
  remove_dead_partials(folder, prefix, temp);
  // Made 0600; a finished archive gets the mode a new file would.
  ::fchmod(fd, 0666 & ~kalvex::process_umask::current());
  auto abandon = [&](std::optional<FileError> error) -> FileResult<bool> {
    ::close(fd);
    ::unlinkat(folder, temp.c_str(), 0);
    if (error) return std::unexpected(std::move(*error));
    return false;
  };

  const DosTime when = dos_time(std::time(nullptr));
  std::set<std::string> names;
  std::vector<CentralEntry> central;
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto& entry = entries[i];
    if (cancel->load()) return abandon(std::nullopt);
    std::string data;
    if (entry.file_path && !entry.content) {
      auto read = sources[i] ? read_source(*sources[i]) : std::expected<std::string, std::error_code>(std::unexpected(
                                                              std::make_error_code(std::errc::no_such_file_or_directory)));
      if (!read)
        return abandon(FileError::internal("ZIP: cannot read source file '" + kalvex::text::lossy_utf8(*entry.file_path) +
                                           "': " + os_error(read.error())));
      data = std::move(*read);
    } else if (entry.content) {
      data = std::move(*entry.content);
    }
    const std::string shown_name = kalvex::text::lossy_utf8(entry.name);
    if (entry.name.size() > 0xFFFF)
      return abandon(FileError::internal("ZIP: failed to start entry '" + shown_name + "': the name is too long"));
    if (!names.insert(entry.name).second)
      return abandon(FileError::internal("ZIP: failed to start entry '" + shown_name + "': Duplicate filename: " + shown_name));
    if (offset > kZip32Limit)
      return abandon(FileError::internal("ZIP: failed to start entry '" + shown_name + "': Large file option has not been set"));
    if (data.size() > kZip32Limit)
      return abandon(FileError::internal("ZIP: failed to write entry '" + shown_name + "': Large file option has not been set"));
    std::string packed;
    std::string error;
    if (!deflate_all(data, packed, error))
      return abandon(FileError::internal("ZIP: failed to write entry '" + shown_name + "': " + error));
    if (packed.size() > kZip32Limit)
      return abandon(FileError::internal("ZIP: failed to write entry '" + shown_name + "': Large file option has not been set"));
    CentralEntry c{entry.name, crc_of(data), static_cast<std::uint32_t>(packed.size()),
                   static_cast<std::uint32_t>(data.size()), static_cast<std::uint32_t>(offset)};
    // A name that is UTF-8 and not plain ASCII is flagged as such.
    const bool utf8_flag = kalvex::text::is_utf8(entry.name) &&
                           std::any_of(entry.name.begin(), entry.name.end(), [](char ch) { return ch & 0x80; });
    std::string header;
    put32(header, 0x04034b50);
    put16(header, 20);                           // version needed: deflate
    put16(header, utf8_flag ? 0x0800 : 0);       // flags
    put16(header, 8);                            // deflate
    put16(header, when.time);
    put16(header, when.date);
    put32(header, c.crc);
    put32(header, c.compressed);
    put32(header, c.size);
    put16(header, static_cast<std::uint16_t>(entry.name.size()));
    put16(header, 0);
    header += entry.name;
    if (!detail::write_all(fd, header) || !detail::write_all(fd, packed))
      return abandon(detail::write_failure("ZIP: failed to write entry '" + shown_name + "': ", last_error()));
    offset += header.size() + packed.size();
    central.push_back(std::move(c));
  }
  if (cancel->load()) return abandon(std::nullopt);
  std::string dir;
  for (const auto& c : central) {
    const bool utf8_flag = kalvex::text::is_utf8(c.name) &&
                           std::any_of(c.name.begin(), c.name.end(), [](char ch) { return ch & 0x80; });
    put32(dir, 0x02014b50);
    put16(dir, (3 << 8) | 20);  // made by Unix, spec 2.0
    put16(dir, 20);
    put16(dir, utf8_flag ? 0x0800 : 0);
    put16(dir, 8);
    put16(dir, when.time);
    put16(dir, when.date);
    put32(dir, c.crc);
    put32(dir, c.compressed);
    put32(dir, c.size);
    put16(dir, static_cast<std::uint16_t>(c.name.size()));
    put16(dir, 0);  // extra
    put16(dir, 0);  // comment
    put16(dir, 0);  // disk
    put16(dir, 0);  // internal attributes
    put32(dir, 0100644u << 16);
    put32(dir, c.offset);
    dir += c.name;
  }
  if (central.size() > 0xFFFF || offset > kZip32Limit || dir.size() > kZip32Limit)
    return abandon(FileError::internal("ZIP: failed to finalize '" + shown + "': Large file option has not been set"));
  put32(dir, 0x06054b50);
  put16(dir, 0);
  put16(dir, 0);
  put16(dir, static_cast<std::uint16_t>(central.size()));
  put16(dir, static_cast<std::uint16_t>(central.size()));
  put32(dir, static_cast<std::uint32_t>(dir.size() - 0));  // patched below
  put32(dir, static_cast<std::uint32_t>(offset));
  put16(dir, 0);
  // The directory's size excludes its 22-byte end record.
  const std::uint32_t dir_size = static_cast<std::uint32_t>(dir.size() - 22);
  for (int i = 0; i < 4; ++i) dir[dir.size() - 10 + i] = static_cast<char>((dir_size >> (8 * i)) & 0xFF);
  if (!detail::write_all(fd, dir)) return abandon(detail::write_failure("ZIP: failed to finalize '" + shown + "': ", last_error()));
  if (::close(fd) != 0) {
    const auto err = last_error();
    ::unlinkat(folder, temp.c_str(), 0);
    return std::unexpected(detail::write_failure("ZIP: failed to finalize '" + shown + "': ", err));
  }
  if (cancel->load()) {
    ::unlinkat(folder, temp.c_str(), 0);
    return false;
  }
  if (::renameat(folder, temp.c_str(), folder, entry->name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(folder, temp.c_str(), 0);
    return std::unexpected(FileError::internal("cannot create ZIP file '" + shown + "': " + os_error(err)));
  }
  return true;
}

}  // namespace

Async<bool> FileService::create_zip(std::string path, std::vector<ZipEntry> files, std::optional<std::string> request_id) {
  return create_zip_with_extra_roots(std::move(path), std::move(files), std::move(request_id), std::nullopt, std::nullopt);
}

Async<bool> FileService::create_zip_with_extra_roots(std::string path, std::vector<ZipEntry> files,
                                                     std::optional<std::string> request_id,
                                                     std::optional<std::string> workspace,
                                                     std::optional<std::string> source_root) {
  Roots roots = allowed_roots_;
  if (workspace) roots.emplace_back(*workspace);
  auto dest = path_safety::validate_path_for_write(path, roots);
  if (!dest) co_return std::unexpected(std::move(dest.error()));
  std::vector<std::optional<ZipSource>> sources(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& entry = files[i];
    if (!entry.file_path) continue;
    Roots with_source = allowed_roots_;
    std::optional<std::string> extra = source_root;
    if (source_root) with_source.emplace_back(*source_root);
    else extra = path_safety::lexical_parent(*entry.file_path);
    auto ok = path_safety::validate_path_with_extra_root(*entry.file_path, with_source, extra);
    if (entry.content) continue;
    if (!ok) co_return std::unexpected(std::move(ok.error()));
    if (extra) with_source.emplace_back(*extra);
    sources[i] = ZipSource{std::move(*ok), std::move(with_source)};
  }
  auto flag = std::make_shared<std::atomic<bool>>(false);
  if (request_id) zip_cancel_flags_.insert_or_assign(*request_id, flag);
  auto work = [dest = std::move(*dest), roots = std::move(roots), files = std::move(files), sources = std::move(sources), flag] {
    return create_zip_sync(dest, roots, std::move(files), sources, flag);
  };
  auto result = co_await detail::on_pool<bool>("ZIP creation", std::move(work));
  // Only this job's own registration goes; a newer job under the same id keeps its.
  if (request_id)
    zip_cancel_flags_.write(*request_id, [&](auto& map) {
      auto it = map.find(*request_id);
      if (it != map.end() && it->second == flag) map.erase(it);
    });
  co_return result;
}

bool FileService::cancel_zip(const std::string& request_id) {
  auto flag = zip_cancel_flags_.take(request_id);
  if (!flag) return false;
  (*flag)->store(true);
  return true;
}

}  // namespace kalvexcore_file
