#include "kalvexcore-runtime/process_groups.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/log.hpp"

namespace kalvexcore_runtime::process_groups {

namespace fs = std::filesystem;
using kalvex::json;

namespace {

constexpr std::string_view kSweepTarget = "kalvexcore_runtime::process_groups";
constexpr std::string_view kOwnerFile = "owner.json";

std::mutex g_mu;
std::optional<fs::path> g_dir;  // under g_mu

std::optional<std::string> read_small_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path record_path(const fs::path& dir, pid_t pgid) { return dir / (std::to_string(pgid) + ".json"); }

// Written beside the target and renamed over it, so a reader never sees half a
// record.
std::error_code write_atomically(const fs::path& target, const std::string& text) {
  const fs::path tmp = target.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {errno, std::system_category()};
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::error_code ec(errno, std::system_category());
      ::close(fd);
      ::unlink(tmp.c_str());
      return ec;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const std::error_code ec(errno, std::system_category());
    ::unlink(tmp.c_str());
    return ec;
  }
  return {};
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

bool alive(const std::optional<ProcStat>& s) { return s && s->state != 'Z' && s->state != 'X'; }

// Live processes of each group, by one pass over /proc. Processes that
// started before `not_before[pgid]` cannot belong to a group made later and
// are not counted.
std::map<pid_t, std::size_t> live_members(const std::map<pid_t, std::uint64_t>& not_before) {
  std::map<pid_t, std::size_t> out;
  // Nothing to look for: the walk reads every process's stat file, which on
  // a busy machine was most of a start's sweep.
  if (not_before.empty()) return out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    pid_t pid = 0;
    const std::string_view name(e->d_name);
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
    const auto st = read_proc_stat(pid);
    if (!alive(st)) continue;
    const auto it = not_before.find(st->pgrp);
    if (it == not_before.end() || st->start_time < it->second) continue;
    ++out[st->pgrp];
  }
  ::closedir(d);
  return out;
}

struct Record {
  pid_t pgid = 0;
  std::uint64_t start_time = 0;
  std::string boot;
  std::string program;
};

std::optional<Record> parse_record(const std::string& text) {
  const json v = json::parse(text, nullptr, false);
  if (!v.is_object()) return std::nullopt;
  const auto pgid = v.find("pgid");
  const auto start = v.find("start_time");
  if (pgid == v.end() || !pgid->is_number_integer() || start == v.end() || !start->is_number_unsigned()) {
    return std::nullopt;
  }
  Record r;
  r.pgid = pgid->get<pid_t>();
  r.start_time = start->get<std::uint64_t>();
  if (const auto b = v.find("boot_id"); b != v.end() && b->is_string()) r.boot = b->get<std::string>();
  if (const auto p = v.find("program"); p != v.end() && p->is_string()) r.program = p->get<std::string>();
  if (r.pgid < 2) return std::nullopt;  // never the init group or "every process"
  return r;
}

// Whether the owner of the records is a server that runs now (not us).
bool owner_runs(const fs::path& dir) {
  const auto text = read_small_file(dir / kOwnerFile);
  if (!text) return false;
  const auto r = parse_record(*text);
  if (!r || r->pgid == ::getpid() || r->boot != boot_id()) return false;
  const auto st = read_proc_stat(r->pgid);
  return alive(st) && st->start_time == r->start_time;
}

}  // namespace

fs::path records_dir(const fs::path& data_dir) { return data_dir / "runtime" / "process-groups"; }

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  const auto text = read_small_file(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!text) return std::nullopt;
  // The command name may hold blanks and parentheses: the fields start after
  // the last ')'.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(text->substr(close + 1));
  ProcStat out;
  std::string field;
  for (int i = 0; in >> field; ++i) {  // i = 0 is the state (field 3)
    if (i == 0) out.state = field.empty() ? '?' : field[0];
    if (i == 2) out.pgrp = static_cast<pid_t>(std::strtol(field.c_str(), nullptr, 10));
    if (i == 19) {
      out.start_time = std::strtoull(field.c_str(), nullptr, 10);
      return out;
    }
  }
  return std::nullopt;
}

std::string boot_id() {
  static const std::string id = [] {
    auto t = read_small_file("/proc/sys/kernel/random/boot_id").value_or("");
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    return t;
  }();
  return id;
}

std::error_code start_recording(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return ec;
  const auto self = read_proc_stat(::getpid());
  const json owner{{"pgid", ::getpid()}, {"start_time", self ? self->start_time : 0}, {"boot_id", boot_id()},
                   {"program", "kalvexcore"}, {"recorded_at_ms", now_ms()}};
  if (auto w = write_atomically(dir / kOwnerFile, owner.dump())) return w;
  std::lock_guard lock(g_mu);
  g_dir = dir;
  return {};
}

void stop_recording() {
  std::lock_guard lock(g_mu);
  g_dir.reset();
}

void record_started_group(pid_t pgid, const std::string& program) {
  std::optional<fs::path> dir;
  {
    std::lock_guard lock(g_mu);
    dir = g_dir;
  }
  if (!dir) return;
  // The leader is not reaped yet, so its stat is still its own.
  const auto st = read_proc_stat(pgid);
  if (!st) return;  // gone already: nothing can outlive us
  const json rec{{"pgid", pgid}, {"start_time", st->start_time}, {"boot_id", boot_id()}, {"program", program},
                 {"recorded_at_ms", now_ms()}};
  if (auto ec = write_atomically(record_path(*dir, pgid), rec.dump())) {
    kalvex::log::warn(kSweepTarget, "failed to record a started process group",
                      {{"pgid", pgid}, {"program", program}, {"error", ec.message()}});
  }
}

void leader_released(pid_t pgid, bool group_killed) {
  std::optional<fs::path> dir;
  {
    std::lock_guard lock(g_mu);
    dir = g_dir;
  }
  if (!dir || pgid < 2) return;
  // Members that outlive their leader keep the record, for the next start to
  // end them. While any of them runs the id cannot be handed out again.
  if (!group_killed && ::kill(-pgid, 0) == 0) return;
  ::unlink(record_path(*dir, pgid).c_str());
}

SweepResult sweep_previous_run(const fs::path& dir, std::chrono::milliseconds grace) {
  SweepResult result;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return result;
  if (owner_runs(dir)) {
    result.owner_alive = true;
    kalvex::log::warn(kSweepTarget, "process groups of an earlier run not swept: their server still runs",
                      {{"dir", dir.string()}});
    return result;
  }
  const std::string boot = boot_id();
  std::vector<fs::path> files;
  std::vector<Record> records;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const auto name = e.path().filename().string();
    if (name == kOwnerFile) continue;
    files.push_back(e.path());
    if (!name.ends_with(".json")) continue;  // a ".tmp" left half written
    const auto text = read_small_file(e.path());
    auto r = text ? parse_record(*text) : std::nullopt;
    if (r && !r->boot.empty() && r->boot == boot) records.push_back(std::move(*r));
  }

  // Which records still stand for processes of ours.
  std::map<pid_t, std::uint64_t> candidates;
  std::map<pid_t, const Record*> by_pgid;
  std::map<pid_t, bool> leader_alive;
  for (const auto& r : records) {
    if (r.pgid == ::getpgrp()) continue;  // never the server's own group
    const auto leader = read_proc_stat(r.pgid);
    if (leader && leader->start_time != r.start_time) {
      // Another program holds the pid now (alive or a zombie not yet
      // reaped): neither it nor its group is ours.
      ++result.left_alone;
      kalvex::log::info(kSweepTarget, "recorded process group left alone: its pid belongs to another program now",
                        {{"pgid", r.pgid}, {"program", r.program}});
      continue;
    }
    candidates[r.pgid] = r.start_time;
    by_pgid[r.pgid] = &r;
    leader_alive[r.pgid] = alive(leader) && leader->pgrp == r.pgid;
  }
  const auto found = live_members(candidates);
  std::vector<SweptGroup> groups;
  for (const auto& [pgid, count] : found) {
    SweptGroup g;
    g.pgid = pgid;
    g.program = by_pgid[pgid]->program;
    g.leader_alive = leader_alive[pgid];
    g.members = count;
    groups.push_back(std::move(g));
    ::kill(-pgid, SIGTERM);
  }
  // Also a live leader that left its group (setsid) is still ours.
  for (const auto& [pgid, is_leader] : leader_alive) {
    if (is_leader || found.contains(pgid)) continue;
    const auto st = read_proc_stat(pgid);
    if (!alive(st)) continue;
    SweptGroup g;
    g.pgid = pgid;
    g.program = by_pgid[pgid]->program;
    g.leader_alive = true;
    g.members = 1;
    groups.push_back(std::move(g));
    ::kill(pgid, SIGTERM);
  }

  if (!groups.empty()) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    std::map<pid_t, std::size_t> left = live_members(candidates);
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      left = live_members(candidates);
    }
    for (auto& g : groups) {
      const auto st = read_proc_stat(g.pgid);
      const bool lone_leader = alive(st) && st->start_time == candidates[g.pgid] && st->pgrp != g.pgid;
      if (!left.contains(g.pgid) && !lone_leader) continue;
      g.killed = true;
      if (left.contains(g.pgid)) ::kill(-g.pgid, SIGKILL);
      if (lone_leader) ::kill(g.pgid, SIGKILL);
    }
    for (const auto& g : groups) {
      kalvex::log::warn(kSweepTarget, "swept a process group left running by an earlier run",
                        {{"pgid", g.pgid},
                         {"program", g.program},
                         {"leader_alive", g.leader_alive},
                         {"members", g.members},
                         {"signal", g.killed ? "SIGKILL" : "SIGTERM"}});
    }
  }
  result.swept = std::move(groups);
  for (const auto& f : files) {
    if (fs::remove(f, ec)) ++result.cleared;
  }
  return result;
}

}  // namespace kalvexcore_runtime::process_groups
