#pragma once
// The server keeps what it writes to its owner: its umask is 077 for its
// whole life, set once at start. What it starts or writes for the user (agent
// processes, an agent's edits in a workspace) gets the user's own umask back.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <system_error>

namespace kalvex::process_umask {

inline constexpr mode_t kOwnerOnly = 077;

// Sets the process umask to 077 and keeps the one it replaces. Call once,
// first thing, before any thread exists and before anything is created.
void restrict_to_owner();

// The umask the process had before restrict_to_owner; none while it was never
// called (a library user, a test), and then nothing here changes a mode.
std::optional<mode_t> user();

// The umask that files this thread creates get now, read without changing it:
// umask(2) reads only by setting a new mask, and every other thread would
// create files under that one meanwhile. Taken from the kernel's record of
// the thread; where that cannot be read, the server's own 077 (the mask it
// keeps for its whole life), which takes the most bits away.
mode_t current();

// `mode` without the bits the server's umask takes away: for modes set with
// chmod on what the server keeps (extracted or copied files), which the umask
// does not touch.
mode_t masked(mode_t mode);

// `mode` as the user's umask leaves it: for files created on the user's
// behalf outside the server's data.
mode_t for_user(mode_t mode);

// create_directories for the user: the directories it makes get 0777 as the
// user's umask leaves it. Blocking.
std::error_code create_directories_for_user(const std::filesystem::path& dir);

}  // namespace kalvex::process_umask
