#pragma once
// The engine's session store: one directory per conversation under the base
// directory ("sessions/<escaped id>/state.json"), written through a temporary
// file and a rename, so a reader never sees half a file. A save that only adds
// messages to what the same manager last wrote (`save(session, unchanged)`)
// writes just those in place: the new messages over the closing brackets, then
// the head (of the same size) over the old one; the file is the same text a
// whole write makes. A kill in the middle of that leaves the file cut after
// some message; reading such a file keeps the whole messages before the cut
// (less a last assistant message whose tool calls have no results) and the
// next load writes it whole again. Older data
// directories kept one "<name>.json" per session next to an "index.json";
// such a session is moved into the current layout when it is loaded.
//
//   SessionManager store(dir, 20);
//   auto s = store.create("anthropic", "m1", "/work", std::nullopt);
//   s->messages.push_back(...);
//   store.save(*s);
//
// Every call does file I/O and may wait on a session's lock: run it on the
// blocking pool (`kalvex::blocking`). Saves, loads and creates of one session
// exclude each other within the process; different sessions run in parallel.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalvex-types/message.hpp"
#include "kalvexcore-common/record.hpp"

namespace kalvex_agent {

using kalvex_types::Message;
using kalvex_types::Timestamp;
using kalvex_types::TokenUsage;

// One stored conversation; "state.json" holds these keys in this order.
struct Session {
  std::string id;
  Timestamp created_at{};
  Timestamp updated_at{};
  std::string provider;
  std::string model;
  std::string cwd;
  TokenUsage total_usage;
  std::vector<Message> messages;
  friend bool operator==(const Session&, const Session&) = default;
};
KALVEX_RECORD(Session);

// One listing entry (also the entry of the legacy index).
struct SessionMeta {
  std::string id;
  Timestamp created_at{};
  Timestamp updated_at{};
  std::string model;
  std::string summary;
  std::uint64_t message_count = 0;
  friend bool operator==(const SessionMeta&, const SessionMeta&) = default;
};
KALVEX_RECORD(SessionMeta);

// The legacy "index.json".
struct SessionIndex {
  std::vector<SessionMeta> sessions;
};
KALVEX_RECORD(SessionIndex);

// The failure of a store operation: its text is what users see.
struct SessionError {
  std::string message;
};

template <class T>
using SessionResult = std::expected<T, SessionError>;

// Each byte that is not an ASCII letter, digit, "-", "." or "_" becomes "%XX".
std::string escape_session_id(std::string_view id);

// "state.json" as written: the record in declaration order, two-space indent.
std::string session_json_text(const Session& session);

// id, model, times, message count, and the first user text as summary
// (cut to 77 characters and "..." when it has more than 80).
SessionMeta meta_from_session(const Session& session);

class SessionManager {
 public:
  // `max_sessions` below 1 counts as 1.
  SessionManager(std::filesystem::path base_dir, std::uint64_t max_sessions);

  const std::filesystem::path& base_dir() const { return base_dir_; }
  std::uint64_t max_sessions() const { return max_sessions_; }

  // A new session (the requested id, else a fresh UUID v7), saved at once;
  // then the oldest sessions beyond `max_sessions` are deleted.
  SessionResult<Session> create(std::string_view provider, std::string_view model, std::string_view cwd,
                                std::optional<std::string> requested_id) const;
  // An id, or "latest" for the most recently created session.
  SessionResult<Session> load(std::string_view id) const;
  // `unchanged`: how many leading messages are, as far as the caller knows,
  // those this manager last saved of the session. Only when the file is still
  // the one it wrote then and the head keeps its size are the others
  // appended; otherwise the file is written whole.
  SessionResult<void> save(const Session& session, std::size_t unchanged = 0) const;
  // Legacy and current sessions, oldest first by creation time.
  SessionResult<std::vector<SessionMeta>> list() const;
  SessionResult<std::vector<SessionMeta>> list_current() const;
  SessionResult<bool> session_exists(std::string_view id) const;
  // Deletes the session's directory and any legacy file of that id, under the
  // session's lock: a save in progress finishes first, and a later save of
  // the same session (an engine still winding down) writes nothing, so the
  // session does not come back. A later `create` of the id lifts that.
  SessionResult<void> remove(std::string_view id) const;

  std::filesystem::path session_dir(std::string_view id) const;
  std::filesystem::path state_path(std::string_view id) const;

  // The process-wide lock of one session directory (shared by every manager).
  static std::shared_ptr<std::mutex> session_lock(const std::filesystem::path& dir);
  // Nothing when the file does not exist; nothing (and a warning) when it
  // does not parse; an error for any other read failure.
  static SessionResult<std::optional<Session>> read_session_file_if_valid(const std::filesystem::path& path);

 private:
  SessionResult<void> save_unlocked(const Session& session) const;
  // The in-place save; false when the file cannot take it (then it is untouched).
  // `dir` is the session's directory, `key` its lock key.
  SessionResult<bool> append_unlocked(const Session& session, std::size_t unchanged, const std::filesystem::path& dir,
                                      const std::string& key) const;
  // The first load or create of a store in this process removes the
  // temporary files that a writer killed before its rename left in the
  // session directories (under each session's lock, so never a live one's).
  void remove_stale_temp_files_once() const;
  SessionResult<std::optional<std::filesystem::path>> find_legacy_session_file(std::string_view id) const;
  // Each readable legacy session file in directory order, until `visit` answers true.
  SessionResult<void> for_each_legacy_session(
      const std::function<bool(const std::filesystem::path&, Session&)>& visit) const;

  // Each directory under "sessions", until `visit` fails.
  SessionResult<void> for_each_session_dir(
      const std::function<SessionResult<void>(const std::filesystem::path&)>& visit) const;
  SessionResult<std::uint64_t> count_session_dirs() const;

  std::filesystem::path base_dir_;
  std::uint64_t max_sessions_;
  // Where each session file this manager wrote ends its messages (by session
  // directory; each entry read and changed under that session's lock).
  struct Written;
  std::shared_ptr<Written> written_;
};

// The text of a "state.json" that a writer killed half way through an
// in-place save left: the messages whole before the cut, less a trailing
// assistant message whose tool calls lost their results. Nothing when the
// text is no such file.
std::optional<Session> recover_cut_session_text(std::string_view text);

}  // namespace kalvex_agent
