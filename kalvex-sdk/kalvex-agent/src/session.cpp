#include "kalvex-agent/session.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <system_error>

#include "kalvexcore-common/id.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvex_agent {

KALVEX_RECORD_FIELDS(Session) {
  f.field(&R::id, "id");
  f.field(&R::created_at, "created_at");
  f.field(&R::updated_at, "updated_at");
  f.field(&R::provider, "provider");
  f.field(&R::model, "model");
  f.field(&R::cwd, "cwd");
  f.field(&R::total_usage, "total_usage");
  f.field(&R::messages, "messages");
}

KALVEX_RECORD_FIELDS(SessionMeta) {
  f.field(&R::id, "id");
  f.field(&R::created_at, "created_at");
  f.field(&R::updated_at, "updated_at");
  f.field(&R::model, "model");
  f.field(&R::summary, "summary");
  f.field(&R::message_count, "message_count");
}

KALVEX_RECORD_FIELDS(SessionIndex) { f.field(&R::sessions, "sessions"); }

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSessionTarget = "kalvex_agent";

SessionError io_failure(const std::error_code& ec) { return SessionError{ec.message()}; }

// Reads a whole file: nothing when it does not exist.
SessionResult<std::optional<std::string>> read_text_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(io_failure(std::error_code(errno, std::generic_category())));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(io_failure(std::error_code(err, std::generic_category())));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

// Writes the file `path` from the pieces `produce` hands to its sink, in
// order; a session's text is written as it is laid out, never held whole.
// `written` gets the file's identity and size once all of it is written.
SessionResult<void> write_pieces(const fs::path& path,
                                 const std::function<bool(const std::function<bool(std::string_view)>&)>& produce,
                                 struct stat& written) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(io_failure(std::error_code(errno, std::generic_category())));
  int failed = 0;
  const auto put = [&](std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        failed = errno;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  };
  if (!produce(put)) {
    ::close(fd);
    return std::unexpected(io_failure(std::error_code(failed, std::generic_category())));
  }
  if (::fstat(fd, &written) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(io_failure(std::error_code(err, std::generic_category())));
  }
  if (::close(fd) != 0) return std::unexpected(io_failure(std::error_code(errno, std::generic_category())));
  return {};
}

std::string json_error_text(const kalvex::JsonReadError& e) { return e.to_string(); }

SessionResult<void> pwrite_all(int fd, std::string_view bytes, off_t at) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, at + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_failure(std::error_code(errno, std::generic_category())));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// "state.json" around its messages: everything up to the list's "[", and what
// follows the list's "]" (the file is head, messages, closing, after).
struct StateFrame {
  std::string head;
  std::string after;
};

StateFrame state_frame(const Session& session) {
  const Session header{session.id,    session.created_at, session.updated_at, session.provider,
                       session.model, session.cwd,        session.total_usage, {}};
  std::string text = session_json_text(header);
  const std::size_t list = text.rfind("[]");
  return StateFrame{text.substr(0, list + 1), text.substr(list + 2)};
}

// What closes the list: a list without messages is "[]" on the head's line.
std::string_view list_closing(bool empty) { return empty ? std::string_view("]") : std::string_view("\n  ]"); }

// One message laid out as the whole file lays it out: an element of the
// top-level list, so four spaces deeper than on its own.
void append_message_text(const Message& message, std::string& out) {
  const std::string laid = kalvex::indent_json_text(kalvex::to_json_text(message));
  out.reserve(out.size() + laid.size() + laid.size() / 8 + 8);
  std::size_t from = 0;
  for (std::size_t at = laid.find('\n'); at != std::string::npos; at = laid.find('\n', from)) {
    out += "    ";
    out.append(laid, from, at + 1 - from);
    from = at + 1;
  }
  out += "    ";
  out.append(laid, from, std::string::npos);
}

constexpr std::string_view kListOpen = "\n  \"messages\": [";
// The line that ends a message of the list (strings hold no raw line break,
// and everything inside a message lies deeper).
constexpr std::string_view kMessageEnd = "\n    }";

bool is_legacy_session_file(const fs::directory_entry& entry) {
  const auto name = entry.path().filename();
  return name != "index.json" && entry.path().extension() == ".json";
}

void sort_by_creation(std::vector<SessionMeta>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const SessionMeta& a, const SessionMeta& b) { return a.created_at < b.created_at; });
}

std::mutex& lock_registry_mutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, std::weak_ptr<std::mutex>>& lock_registry() {
  static std::map<std::string, std::weak_ptr<std::mutex>> registry;
  return registry;
}

// Session directories removed in this process, guarded by the registry's
// mutex. One short path per deleted conversation; the lock registry drops
// its entries, so this set cannot live in it.
std::set<std::string>& removed_sessions() {
  static std::set<std::string> removed;
  return removed;
}

std::string lock_key(const fs::path& dir) { return dir.lexically_normal().string(); }

// Stores whose stale temporary files were removed in this process.
std::set<std::string>& swept_stores() {
  static std::set<std::string> swept;
  return swept;
}

constexpr std::string_view kStateTempName = "state.json.tmp";

void set_removed(const fs::path& dir, bool removed) {
  std::lock_guard guard(lock_registry_mutex());
  if (removed) removed_sessions().insert(lock_key(dir));
  else removed_sessions().erase(lock_key(dir));
}

bool is_removed_key(const std::string& key) {
  std::lock_guard guard(lock_registry_mutex());
  return removed_sessions().contains(key);
}

std::shared_ptr<std::mutex> lock_of_key(const std::string& key) {
  std::lock_guard guard(lock_registry_mutex());
  auto& registry = lock_registry();
  std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
  if (auto it = registry.find(key); it != registry.end()) {
    if (auto alive = it->second.lock()) return alive;
  }
  auto lock = std::make_shared<std::mutex>();
  registry[key] = lock;
  return lock;
}

}  // namespace

std::string escape_session_id(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (const char ch : id) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string session_json_text(const Session& session) {
  return kalvex::indent_json_text(kalvex::to_json_text(session));
}

SessionMeta meta_from_session(const Session& session) {
  SessionMeta meta{session.id, session.created_at, session.updated_at, session.model, {}, session.messages.size()};
  const auto first_user = std::find_if(session.messages.begin(), session.messages.end(),
                                       [](const Message& m) { return m.role == kalvex_types::Role::User; });
  if (first_user == session.messages.end()) return meta;
  for (const auto& block : first_user->content) {
    const auto* text = std::get_if<kalvex_types::TextBlock>(&block);
    if (!text) continue;
    // Count characters, remembering where the 77th ends.
    std::size_t i = 0;
    std::size_t chars = 0;
    std::size_t cut = 0;
    while (i < text->text.size()) {
      kalvex::text::next_code_point(text->text, i);
      ++chars;
      if (chars == 77) cut = i;
    }
    meta.summary = chars < 81 ? text->text : text->text.substr(0, cut) + "...";
    break;
  }
  return meta;
}

struct SessionManager::Written {
  struct File {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::size_t head_size = 0;
    std::size_t count = 0;   // messages in the file
    off_t messages_end = 0;  // just past the last message (past the "[" without one)
  };
  std::mutex mutex;
  std::map<std::string, File> files;

  std::optional<File> get(const std::string& key) {
    std::lock_guard guard(mutex);
    const auto it = files.find(key);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  void put(const std::string& key, const File& file) {
    std::lock_guard guard(mutex);
    files[key] = file;
  }
  void drop(const std::string& key) {
    std::lock_guard guard(mutex);
    files.erase(key);
  }
};

std::optional<Session> recover_cut_session_text(std::string_view text) {
  const std::size_t list = text.find(kListOpen);
  if (list == std::string_view::npos) return std::nullopt;
  const std::size_t first = list + kListOpen.size();
  std::size_t cut = std::string_view::npos;
  for (std::size_t at = text.find(kMessageEnd, first); at != std::string_view::npos;
       at = text.find(kMessageEnd, at + 1)) {
    const std::size_t next = at + kMessageEnd.size();
    if (next == text.size() || text[next] == ',' || text[next] == '\n') cut = next;
  }
  std::string whole(text.substr(0, cut == std::string_view::npos ? first : cut));
  whole += list_closing(cut == std::string_view::npos);
  whole += "\n}";
  auto session = kalvex::from_json_text<Session>(whole);
  if (!session) return std::nullopt;
  auto& messages = session->messages;
  const auto has_call = [](const Message& m) {
    return std::any_of(m.content.begin(), m.content.end(),
                       [](const auto& b) { return std::holds_alternative<kalvex_types::ToolUseBlock>(b); });
  };
  if (!messages.empty() && messages.back().role == kalvex_types::Role::Assistant && has_call(messages.back())) {
    messages.pop_back();
  }
  return std::move(*session);
}

SessionManager::SessionManager(fs::path base_dir, std::uint64_t max_sessions)
    : base_dir_(std::move(base_dir)),
      max_sessions_(std::max<std::uint64_t>(max_sessions, 1)),
      written_(std::make_shared<Written>()) {}

fs::path SessionManager::session_dir(std::string_view id) const {
  return base_dir_ / "sessions" / escape_session_id(id);
}

fs::path SessionManager::state_path(std::string_view id) const { return session_dir(id) / "state.json"; }

std::shared_ptr<std::mutex> SessionManager::session_lock(const fs::path& dir) { return lock_of_key(lock_key(dir)); }

SessionResult<std::optional<Session>> SessionManager::read_session_file_if_valid(const fs::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<Session>{};
  auto session = kalvex::from_json_text<Session>(**text);
  if (!session) {
    if (auto recovered = recover_cut_session_text(**text)) return std::optional<Session>(std::move(*recovered));
    kalvex::log::warn(kSessionTarget, "skipping invalid session file",
                      {{"path", path.string()}, {"error", json_error_text(session.error())}});
    return std::optional<Session>{};
  }
  return std::optional<Session>(std::move(*session));
}

SessionResult<void> SessionManager::save_unlocked(const Session& session) const {
  std::error_code ec;
  const fs::path dir = session_dir(session.id);
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(io_failure(ec));
  const fs::path state = dir / "state.json";
  if (!state.has_parent_path()) return std::unexpected(SessionError{"state path has no parent"});
  const fs::path temp = dir / kStateTempName;
  // session_json_text, written as it is made: the history is never held a
  // second time as text (it can be megabytes, and saved after every turn).
  const auto lay_out = [&](const std::function<bool(std::string_view)>& sink) {
    return kalvex::write_indented_json(session, sink);
  };
  const std::string key = lock_key(dir);
  written_->drop(key);
  struct stat file {};
  // A write that fails (a full disk) takes its part-written file with it.
  if (auto written = write_pieces(temp, lay_out, file); !written) {
    fs::remove(temp, ec);
    return written;
  }
  fs::rename(temp, state, ec);
  if (ec) {
    const auto failure = io_failure(ec);
    fs::remove(temp, ec);
    return std::unexpected(failure);
  }
  const StateFrame frame = state_frame(session);
  const bool empty = session.messages.empty();
  const auto tail = static_cast<off_t>(list_closing(empty).size() + frame.after.size());
  written_->put(key, Written::File{file.st_dev, file.st_ino, file.st_size, frame.head.size(), session.messages.size(),
                                   file.st_size - tail});
  return {};
}

SessionResult<bool> SessionManager::append_unlocked(const Session& session, std::size_t unchanged,
                                                    const fs::path& dir, const std::string& key) const {
  const auto known = written_->get(key);
  if (!known || known->count > unchanged || known->count > session.messages.size()) return false;
  const StateFrame frame = state_frame(session);
  if (frame.head.size() != known->head_size) return false;
  const fs::path state = dir / "state.json";
  const int fd = ::open(state.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat now {};
  if (::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != known->dev || now.st_ino != known->ino ||
      now.st_size != known->size) {
    return false;
  }
  // The new messages and the closing go over the old closing, then the head
  // over the old head: a kill between the two leaves every message and an
  // older head; one during the first write leaves the file cut after a
  // message, which reading mends (recover_cut_session_text).
  std::string block;
  for (std::size_t i = known->count; i < session.messages.size(); ++i) {
    block += i == 0 ? "\n" : ",\n";
    append_message_text(session.messages[i], block);
  }
  const std::size_t body = block.size();
  block += list_closing(session.messages.empty());
  block += frame.after;
  // A full disk refuses the room before a byte is written.
  if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, known->messages_end, static_cast<off_t>(block.size())) != 0 &&
      errno == ENOSPC) {
    return std::unexpected(io_failure(std::error_code(ENOSPC, std::generic_category())));
  }
  written_->drop(key);
  if (auto put = pwrite_all(fd, block, known->messages_end); !put) return std::unexpected(put.error());
  const off_t size = known->messages_end + static_cast<off_t>(block.size());
  if (size < now.st_size && ::ftruncate(fd, size) != 0) {
    return std::unexpected(io_failure(std::error_code(errno, std::generic_category())));
  }
  if (auto put = pwrite_all(fd, frame.head, 0); !put) return std::unexpected(put.error());
  written_->put(key, Written::File{known->dev, known->ino, size, frame.head.size(), session.messages.size(),
                                   known->messages_end + static_cast<off_t>(body)});
  return true;
}

void SessionManager::remove_stale_temp_files_once() const {
  {
    std::lock_guard guard(lock_registry_mutex());
    if (!swept_stores().insert(lock_key(base_dir_)).second) return;
  }
  std::size_t removed = 0;
  auto walked = for_each_session_dir([&](const fs::path& dir) -> SessionResult<void> {
    const fs::path temp = dir / kStateTempName;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(temp, ec))) return {};
    const auto lock = session_lock(dir);
    std::lock_guard guard(*lock);
    if (fs::remove(temp, ec)) ++removed;
    if (ec) kalvex::log::warn(kSessionTarget, "could not remove a stale session temp file",
                              {{"path", temp.string()}, {"error", ec.message()}});
    return {};
  });
  if (!walked) {
    kalvex::log::warn(kSessionTarget, "could not look for stale session temp files",
                      {{"path", base_dir_.string()}, {"error", walked.error().message}});
  }
  if (removed > 0) {
    kalvex::log::info(kSessionTarget, "removed stale session temp files",
                      {{"path", base_dir_.string()}, {"count", removed}});
  }
}

SessionResult<void> SessionManager::save(const Session& session, std::size_t unchanged) const {
  // The directory's path and key are made once: a turn saves at least once.
  const fs::path dir = session_dir(session.id);
  const std::string key = lock_key(dir);
  const auto lock = lock_of_key(key);
  std::lock_guard guard(*lock);
  if (is_removed_key(key)) {
    kalvex::log::debug(kSessionTarget, "session removed, save skipped", {{"session_id", session.id}});
    return {};
  }
  auto appended = append_unlocked(session, unchanged, dir, key);
  if (appended && *appended) return {};
  if (!appended) {
    // The whole write below puts a cut file right, or fails as the disk does.
    kalvex::log::warn(kSessionTarget, "in-place session save failed; writing the file whole",
                      {{"session_id", session.id}, {"error", appended.error().message}});
  }
  return save_unlocked(session);
}

SessionResult<void> SessionManager::remove(std::string_view id) const {
  const fs::path dir = session_dir(id);
  const auto lock = session_lock(dir);
  std::lock_guard guard(*lock);
  set_removed(dir, true);
  written_->drop(lock_key(dir));
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(io_failure(ec));
  // A legacy file would be moved back into the current layout by a load.
  std::vector<fs::path> legacy;
  auto walked = for_each_legacy_session([&](const fs::path& path, Session& session) {
    if (session.id == id) legacy.push_back(path);
    return false;
  });
  if (!walked) return std::unexpected(walked.error());
  for (const auto& path : legacy) {
    fs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(io_failure(ec));
  }
  return {};
}

SessionResult<void> SessionManager::for_each_legacy_session(
    const std::function<bool(const fs::path&, Session&)>& visit) const {
  std::error_code ec;
  fs::directory_iterator it(base_dir_, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(io_failure(ec));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(io_failure(ec));
    const bool regular = it->is_regular_file(ec);
    if (ec) return std::unexpected(io_failure(ec));
    if (!regular || !is_legacy_session_file(*it)) continue;
    auto session = read_session_file_if_valid(it->path());
    if (!session) return std::unexpected(session.error());
    if (*session && visit(it->path(), **session)) return {};
  }
  if (ec) return std::unexpected(io_failure(ec));
  return {};
}

SessionResult<std::optional<fs::path>> SessionManager::find_legacy_session_file(std::string_view id) const {
  std::optional<fs::path> found;
  auto walked = for_each_legacy_session([&](const fs::path& path, Session& session) {
    if (session.id != id) return false;
    found = path;
    return true;
  });
  if (!walked) return std::unexpected(walked.error());
  return found;
}

SessionResult<bool> SessionManager::session_exists(std::string_view id) const {
  std::error_code ec;
  if (fs::is_regular_file(state_path(id), ec)) return true;
  auto legacy = find_legacy_session_file(id);
  if (!legacy) return std::unexpected(legacy.error());
  return legacy->has_value();
}

SessionResult<Session> SessionManager::create(std::string_view provider, std::string_view model,
                                              std::string_view cwd,
                                              std::optional<std::string> requested_id) const {
  remove_stale_temp_files_once();
  std::string id;
  if (requested_id) {
    id = std::move(*requested_id);
  } else {
    for (int attempt = 0; attempt < 10 && id.empty(); ++attempt) {
      std::string candidate = kalvex::id::generate_id();
      auto exists = session_exists(candidate);
      if (!exists) return std::unexpected(exists.error());
      if (!*exists) id = std::move(candidate);
    }
    if (id.empty()) return std::unexpected(SessionError{"failed to generate unique session id"});
  }
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  Session session{id, now, now, std::string(provider), std::string(model), std::string(cwd), {}, {}};
  {
    const auto lock = session_lock(session_dir(id));
    std::lock_guard guard(*lock);
    auto exists = session_exists(id);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) return std::unexpected(SessionError{"Session ID '" + id + "' already exists"});
    set_removed(session_dir(id), false);
    if (auto saved = save_unlocked(session); !saved) return std::unexpected(saved.error());
  }
  // Only directories can hold sessions: while there are no more of them than
  // the limit, nothing is pruned and no session file needs reading (the
  // server sets no limit, and reading every stored session for each new
  // conversation grows with the whole history). Without a limit nothing is
  // counted either: the sessions folder is not read at all.
  if (max_sessions_ == std::numeric_limits<std::uint64_t>::max()) return session;
  auto dirs = count_session_dirs();
  if (!dirs) return std::unexpected(dirs.error());
  if (*dirs <= max_sessions_) return session;
  auto current = list_current();
  if (!current) return std::unexpected(current.error());
  if (current->size() > max_sessions_) {
    sort_by_creation(*current);
    const std::size_t excess = current->size() - static_cast<std::size_t>(max_sessions_);
    for (std::size_t i = 0; i < excess; ++i) {
      const fs::path dir = session_dir((*current)[i].id);
      const auto lock = session_lock(dir);
      std::lock_guard guard(*lock);
      std::error_code ec;
      fs::remove_all(dir, ec);
      if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(io_failure(ec));
    }
  }
  return session;
}

SessionResult<Session> SessionManager::load(std::string_view id) const {
  remove_stale_temp_files_once();
  if (id == "latest") {
    auto all = list();
    if (!all) return std::unexpected(all.error());
    if (all->empty()) return std::unexpected(SessionError{"No sessions found"});
    return load(all->back().id);
  }
  const auto lock = session_lock(session_dir(id));
  std::lock_guard guard(*lock);
  auto text = read_text_file(state_path(id));
  if (!text) return std::unexpected(text.error());
  if (*text) {
    auto session = kalvex::from_json_text<Session>(**text);
    if (session) return std::move(*session);
    auto recovered = recover_cut_session_text(**text);
    if (!recovered) return std::unexpected(SessionError{json_error_text(session.error())});
    kalvex::log::warn(kSessionTarget, "session file was cut short; keeping the messages before the cut",
                      {{"session_id", std::string(id)}, {"messages", recovered->messages.size()}});
    if (auto saved = save_unlocked(*recovered); !saved) return std::unexpected(saved.error());
    return std::move(*recovered);
  }
  auto legacy = find_legacy_session_file(id);
  if (!legacy) return std::unexpected(legacy.error());
  if (!*legacy) return std::unexpected(SessionError{"Session '" + std::string(id) + "' not found"});
  auto legacy_text = read_text_file(**legacy);
  if (!legacy_text) return std::unexpected(legacy_text.error());
  if (!*legacy_text) return std::unexpected(SessionError{"Session '" + std::string(id) + "' not found"});
  auto session = kalvex::from_json_text<Session>(**legacy_text);
  if (!session) return std::unexpected(SessionError{json_error_text(session.error())});
  if (auto saved = save_unlocked(*session); !saved) return std::unexpected(saved.error());
  return std::move(*session);
}

SessionResult<void> SessionManager::for_each_session_dir(
    const std::function<SessionResult<void>(const fs::path&)>& visit) const {
  std::error_code ec;
  fs::directory_iterator it(base_dir_ / "sessions", ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(io_failure(ec));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(io_failure(ec));
    const bool dir = it->is_directory(ec);
    if (ec) return std::unexpected(io_failure(ec));
    if (!dir) continue;
    if (auto visited = visit(it->path()); !visited) return visited;
  }
  if (ec) return std::unexpected(io_failure(ec));
  return {};
}

SessionResult<std::uint64_t> SessionManager::count_session_dirs() const {
  std::uint64_t n = 0;
  auto walked = for_each_session_dir([&](const fs::path&) -> SessionResult<void> {
    ++n;
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return n;
}

SessionResult<std::vector<SessionMeta>> SessionManager::list_current() const {
  std::vector<SessionMeta> out;
  auto walked = for_each_session_dir([&](const fs::path& dir) -> SessionResult<void> {
    auto session = read_session_file_if_valid(dir / "state.json");
    if (!session) return std::unexpected(session.error());
    if (*session) out.push_back(meta_from_session(**session));
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

SessionResult<std::vector<SessionMeta>> SessionManager::list() const {
  std::map<std::string, SessionMeta> index;
  const fs::path index_path = base_dir_ / "index.json";
  auto index_text = read_text_file(index_path);
  if (!index_text) return std::unexpected(index_text.error());
  if (*index_text) {
    auto parsed = kalvex::from_json_text<SessionIndex>(**index_text);
    if (!parsed) {
      kalvex::log::warn(kSessionTarget, "skipping invalid legacy session index",
                        {{"path", index_path.string()}, {"error", json_error_text(parsed.error())}});
    } else {
      for (auto& meta : parsed->sessions) index[meta.id] = std::move(meta);
    }
  }
  std::vector<SessionMeta> entries;
  std::map<std::string, std::size_t> position;
  const auto keep = [&](SessionMeta meta) {
    if (auto it = position.find(meta.id); it != position.end()) {
      entries[it->second] = std::move(meta);
    } else {
      position.emplace(meta.id, entries.size());
      entries.push_back(std::move(meta));
    }
  };
  auto walked = for_each_legacy_session([&](const fs::path&, Session& session) {
    if (auto node = index.extract(session.id)) {
      keep(std::move(node.mapped()));
    } else {
      keep(meta_from_session(session));
    }
    return false;
  });
  if (!walked) return std::unexpected(walked.error());
  auto current = list_current();
  if (!current) return std::unexpected(current.error());
  for (auto& meta : *current) keep(std::move(meta));
  sort_by_creation(entries);
  return entries;
}

}  // namespace kalvex_agent
