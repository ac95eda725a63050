// Writes, copies, removals, renames, zips and reads while another thread swaps the names
// they go through:
// a workspace file or folder exchanged, again and again, with a link to an
// outside file or folder. Whatever the interleaving, nothing outside the
// roots changes and every answer is a success or an error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "file_test_support.hpp"
#include "kalvexcore-common/confined.hpp"

namespace kalvexcore_file {
namespace {

namespace fs = std::filesystem;
using kalvex::json;
using test::FileServer;

constexpr int kTries = 2000;

std::string slurp_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Exchanges two names as fast as it can until stopped; counts the exchanges.
class Swapper {
 public:
  Swapper(fs::path a, fs::path b) : a_(std::move(a)), b_(std::move(b)) {
    thread_ = std::thread([this] {
      while (!stop_.load(std::memory_order_relaxed)) {
        if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
      }
    });
  }
  ~Swapper() { stop(); }
  long stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return swaps_;
  }

 private:
  fs::path a_, b_;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;
};

// Everything below `dir` with its bytes and mode, to compare before and after.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string what = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) what += ":" + slurp_file(e.path());
    out[e.path().native()] = what;
  }
  return out;
}

// The two names to swap, the request to send, and what to put back before
// each try (through a descriptor, never by a swapped name).
struct SwapCase {
  fs::path a, b;
  std::string route;
  json body;
  std::function<void()> before_each = [] {};
  // Text no answer may carry (what an outside file holds).
  std::string never_shown = "victim bytes";
};

struct Variant {
  const char* what;
  // Makes the workspace side and the outside side.
  std::function<SwapCase(const FileServer&)> set_up;
};

// The folder open as `dir` holds `name` again.
std::function<void()> recreate(const fs::path& dir, std::string name, std::string stale = {}) {
  auto fd = std::make_shared<kalvex::UniqueFd>(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return [fd, name, stale] {
    if (!stale.empty()) ::unlinkat(fd->get(), stale.c_str(), 0);
    kalvex::UniqueFd f(::openat(fd->get(), name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  };
}

std::vector<Variant> variants() {
  return {
      {"a write whose final name is swapped with a link to an outside file",
       [](const FileServer& s) {
         std::ofstream(s.root / "t.txt") << "mine";
         fs::create_symlink(s.outside / "victim.txt", s.root / "t-link");
         return SwapCase{s.root / "t.txt", s.root / "t-link", std::string("/api/fs/write"),
                           json{{"path", (s.root / "t.txt").native()}, {"data", "written"}, {"workspace", s.root.native()}}};
       }},
      {"a write whose folder is swapped with a link to an outside folder",
       [](const FileServer& s) {
         fs::create_symlink(s.outside / "dir", s.root / "d-link");
         return SwapCase{s.root / "d", s.root / "d-link", std::string("/api/fs/write"),
                           json{{"path", (s.root / "d/new.txt").native()}, {"data", "written"}, {"workspace", s.root.native()}}};
       }},
      {"a write through a link inside swapped with a link out",
       [](const FileServer& s) {
         std::ofstream(s.root / "real.txt") << "mine";
         fs::create_symlink(s.root / "real.txt", s.root / "l.txt");
         fs::create_symlink(s.outside / "victim.txt", s.root / "l-out");
         return SwapCase{s.root / "l.txt", s.root / "l-out", std::string("/api/fs/write"),
                           json{{"path", (s.root / "l.txt").native()}, {"data", "written"}, {"workspace", s.root.native()}}};
       }},
      {"a copy whose destination is swapped with a link to an outside file",
       [](const FileServer& s) {
         fs::create_directories(s.root / "ws");
         std::ofstream(s.root / "src/f.txt") << "copied";
         std::ofstream(s.root / "ws/f.txt") << "mine";
         fs::create_symlink(s.outside / "victim.txt", s.root / "ws/f-link");
         return SwapCase{s.root / "ws/f.txt", s.root / "ws/f-link", std::string("/api/fs/copy"),
                           json{{"file_paths", {(s.root / "src/f.txt").native()}}, {"workspace", (s.root / "ws").native()}}};
       }},
      {"a copy whose destination folder is swapped with a link to an outside folder",
       [](const FileServer& s) {
         fs::create_directories(s.root / "ws/sub");
         fs::create_directories(s.root / "src/sub");
         std::ofstream(s.root / "src/sub/f.txt") << "copied";
         fs::create_symlink(s.outside / "dir", s.root / "ws/sub-link");
         return SwapCase{s.root / "ws/sub", s.root / "ws/sub-link", std::string("/api/fs/copy"),
                           json{{"file_paths", {(s.root / "src/sub/f.txt").native()}},
                                {"workspace", (s.root / "ws").native()},
                                {"source_root", (s.root / "src").native()}}};
       }},
      {"a removal whose folder is swapped with a link to an outside folder",
       [](const FileServer& s) {
         std::ofstream(s.root / "d/x.txt") << "mine";
         std::ofstream(s.outside / "dir/x.txt") << "outside";
         fs::create_symlink(s.outside / "dir", s.root / "d-link");
         return SwapCase{s.root / "d", s.root / "d-link", std::string("/api/fs/remove"),
                      json{{"path", (s.root / "d/x.txt").native()}, {"workspace", s.root.native()}},
                      recreate(s.root / "d", "x.txt")};
       }},
      {"a rename whose folder is swapped with a link to an outside folder",
       [](const FileServer& s) {
         std::ofstream(s.root / "d/x.txt") << "mine";
         std::ofstream(s.outside / "dir/x.txt") << "outside";
         fs::create_symlink(s.outside / "dir", s.root / "d-link");
         return SwapCase{s.root / "d", s.root / "d-link", std::string("/api/fs/rename"),
                      json{{"path", (s.root / "d/x.txt").native()}, {"new_name", "y.txt"}, {"workspace", s.root.native()}},
                      recreate(s.root / "d", "x.txt", "y.txt")};
       }},
      {"a zip whose folder is swapped with a link to an outside folder",
       [](const FileServer& s) {
         fs::create_symlink(s.outside / "dir", s.root / "d-link");
         return SwapCase{s.root / "d", s.root / "d-link", std::string("/api/fs/zip"),
                         json{{"path", (s.root / "d/out.zip").native()},
                              {"files", {{{"name", "a.txt"}, {"content", "zipped"}}}},
                              {"workspace", s.root.native()}}};
       }},
      {"a read whose final name is swapped with a link to an outside file",
       [](const FileServer& s) {
         std::ofstream(s.root / "r.txt") << "mine";
         fs::create_symlink(s.outside / "victim.txt", s.root / "r-link");
         return SwapCase{s.root / "r.txt", s.root / "r-link", std::string("/api/fs/read"),
                         json{{"path", (s.root / "r.txt").native()}, {"workspace", s.root.native()}}};
       }},
  };
}

void run_swap_loop(const Variant& v, int tries) {
  {
    SCOPED_TRACE(v.what);
    FileServer s;
    fs::create_directories(s.root / "src");
    fs::create_directories(s.root / "d");
    fs::create_directories(s.outside / "dir");
    std::ofstream(s.outside / "victim.txt") << "victim bytes";
    auto [a, b, route, body, before_each, never_shown] = v.set_up(s);
    const auto before = snapshot(s.outside);
    std::map<long, int> answers;
    Swapper swapper(a, b);
    for (int i = 0; i < tries; ++i) {
      before_each();
      const auto answer = s.post(route, body);
      ++answers[answer.status];
      // A success, or an error in the envelope; nothing else.
      const bool enveloped = answer.body.is_object() && answer.body.contains("success");
      ASSERT_TRUE(enveloped) << "try " << i << ": " << answer.status << " " << answer.text;
      ASSERT_EQ(answer.text.find(never_shown), std::string::npos) << "try " << i << ": " << answer.text;
      ASSERT_TRUE(answer.status == 200 || answer.status == 400 || answer.status == 403 || answer.status == 404 || answer.status == 500)
          << "try " << i << ": " << answer.text;
    }
    const long swaps = swapper.stop();
    EXPECT_GT(swaps, 0);
    EXPECT_EQ(snapshot(s.outside), before);
    EXPECT_GT(answers[200], 0) << "the names never lined up for a write that stays inside";
    std::string counts;
    for (const auto& [status, n] : answers) counts += " " + std::to_string(status) + ":" + std::to_string(n);
    std::printf("[ swaps   ] %s: %ld exchanges; answers%s\n", v.what, swaps, counts.c_str());
  }
}

TEST(ConfinementRace, SwappedNamesNeverLeadAnOperationOutOfTheRoots) {
  for (const auto& v : variants()) run_swap_loop(v, kTries);
}

// The same through the walk that stands in for openat2 on older kernels.
TEST(ConfinementRace, TheWalkWithoutOpenat2HoldsToo) {
  kalvex::confined::use_kernel_resolution(false);
  struct Restore {
    ~Restore() { kalvex::confined::use_kernel_resolution(true); }
  } restore;
  for (const auto& v : variants()) run_swap_loop(v, kTries / 2);
}

}  // namespace
}  // namespace kalvexcore_file
