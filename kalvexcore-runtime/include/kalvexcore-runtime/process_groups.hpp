#pragma once
// Records of the process groups the server starts, so that the groups of a
// server that died without ending them (kill -9, a crash) are ended by the
// next start instead of running on.
//
// Once recording is on, every group spawn::Builder starts (unless the builder
// was marked untracked) gets a file "<pgid>.json" under the records
// directory, holding the leader's start time from /proc/<pid>/stat and the
// boot it belongs to. The file goes when the handle of the leader goes and the
// group is empty (a group killed on drop is taken as empty). A start time
// tells a pid still held by our leader from the same pid reused by another
// program, which is never signalled.
//
//   auto dir = process_groups::records_dir(data_dir);
//   auto swept = process_groups::sweep_previous_run(dir);   // blocking
//   process_groups::start_recording(dir);
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace kalvexcore_runtime::process_groups {

// "<data-dir>/runtime/process-groups", beside the agent process registry.
std::filesystem::path records_dir(const std::filesystem::path& data_dir);

// What /proc/<pid>/stat says of a process.
struct ProcStat {
  char state = '?';          // 'Z' for a zombie
  pid_t pgrp = 0;
  std::uint64_t start_time = 0;  // clock ticks after boot
};
std::optional<ProcStat> read_proc_stat(pid_t pid);
// /proc/sys/kernel/random/boot_id, empty when unreadable.
std::string boot_id();

// Turns recording on for the rest of the process (the directory is created
// and the server's own identity written as "owner.json"); groups started
// before are not recorded.
std::error_code start_recording(const std::filesystem::path& dir);
// For tests: recording off again.
void stop_recording();

// The spawn builder's side: a started group, and the end of its leader's
// handle (`group_killed` when the drop killed the group).
void record_started_group(pid_t pgid, const std::string& program);
void leader_released(pid_t pgid, bool group_killed);

struct SweptGroup {
  pid_t pgid = 0;
  std::string program;
  bool leader_alive = false;
  std::size_t members = 0;  // live processes of the group when it was found
  bool killed = false;      // still there after the grace time: SIGKILL
};
struct SweepResult {
  std::vector<SweptGroup> swept;
  std::size_t left_alone = 0;  // records whose pid now belongs to another program
  std::size_t cleared = 0;     // records removed, swept or not
  // The records' owner is a live server other than this one: nothing was done.
  bool owner_alive = false;
};

// Ends the groups recorded by an earlier server that still run: SIGTERM to
// each, SIGKILL to those left after `grace`; then clears the records. A
// record counts when its leader runs with the recorded start time, or when
// processes still carry its group id while no other program holds that pid.
// Logs one line per swept group. Blocking (reads /proc, waits out the grace).
SweepResult sweep_previous_run(const std::filesystem::path& dir,
                               std::chrono::milliseconds grace = std::chrono::seconds(2));

}  // namespace kalvexcore_runtime::process_groups
