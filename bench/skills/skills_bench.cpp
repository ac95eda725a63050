// load_all_skills over a project with 1,000 skill folders, against the same
// directory listings, stat calls and file reads in a plain loop, in the same
// run; the ratio is what discovery, parsing and de-duplication add.
#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kalvex-skills/loader.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kSkills = 1000;

struct Tree {
  fs::path root;
  fs::path cwd;
  fs::path skills;
  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "kalvex-skills-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    cwd = root / "home/project";
    skills = cwd / ".kalvex/skills";
    fs::create_directories(cwd / ".git");
    for (int i = 0; i < kSkills; ++i) {
      const fs::path dir = skills / ("skill-" + std::to_string(i));
      fs::create_directories(dir);
      std::ofstream(dir / "SKILL.md") << "---\nname: Skill " << i << "\ndescription: Does task number " << i
                                      << " well\nallowed-tools: Read, Grep\nwhen-to-use: when asked about " << i
                                      << "\n---\n# Skill " << i << "\n\nSteps to follow.\n";
    }
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

std::size_t plain_loop(const fs::path& skills) {
  std::size_t bytes = 0;
  DIR* d = ::opendir(skills.c_str());
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const fs::path dir = skills / e->d_name;
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    DIR* inner = ::opendir(dir.c_str());
    while (const dirent* f = ::readdir(inner)) {
      if (std::string_view(f->d_name) != "SKILL.md") continue;
      const int fd = ::open((dir / f->d_name).c_str(), O_RDONLY | O_CLOEXEC);
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) bytes += static_cast<std::size_t>(n);
      ::close(fd);
    }
    ::closedir(inner);
  }
  ::closedir(d);
  return bytes;
}

void BM_PlainLoop(benchmark::State& state) {
  auto& t = tree();
  for (auto _ : state) benchmark::DoNotOptimize(plain_loop(t.skills));
}
BENCHMARK(BM_PlainLoop)->Unit(benchmark::kMillisecond);

void BM_LoadAllSkills(benchmark::State& state) {
  auto& t = tree();
  boost::asio::io_context ctx;
  for (auto _ : state) {
    std::size_t found = 0;
    boost::asio::co_spawn(
        ctx,
        [&]() -> boost::asio::awaitable<void> {
          found = (co_await kalvex_skills::load_all_skills(t.cwd, {})).size();
        },
        boost::asio::detached);
    ctx.run();
    ctx.restart();
    if (found != kSkills) std::abort();
  }
}
BENCHMARK(BM_LoadAllSkills)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
