#pragma once
// The adapter tests' fixture: a temporary PATH of stand-in agent programs
// that record their arguments, a temporary HOME and XDG_CONFIG_HOME, and the
// coroutine runner.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "kalvex-testing/fixtures.hpp"
#include "kalvex-testing/run_coroutine.hpp"
#include "kalvexcore-mcp/adapters.hpp"

namespace kalvexcore_mcp::testing {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AgentPrograms : public ::testing::Test {
 protected:
  AgentPrograms() {
    fs::create_directories(bin);
    fs::create_directories(home);
    fs::create_directories(config);
    env.set("PATH", bin.string() + ":/usr/bin:/bin");
    env.set("HOME", home.string());
    env.set("XDG_CONFIG_HOME", config.string());
  }

  // A stand-in program: records its arguments (one per line after a "@@"
  // line) in <name>.argv, then runs `body` as sh.
  fs::path program(const std::string& name, const std::string& body = "") {
    const fs::path p = bin / name;
    std::ofstream(p) << "#!/bin/sh\n{ echo @@; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } >> '"
                     << (dir / (name + ".argv")).string() << "'\n"
                     << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p;
  }

  // The argument lists of every run of `name`, in order.
  std::vector<Argv> calls(const std::string& name) const {
    std::vector<Argv> out;
    std::istringstream in(read_file(dir / (name + ".argv")));
    for (std::string line; std::getline(in, line);) {
      if (line == "@@") {
        out.emplace_back();
      } else if (!out.empty()) {
        out.back().push_back(line);
      }
    }
    return out;
  }

  template <class T>
  static T run(boost::asio::awaitable<T> aw) {
    return kalvex::testkit::run_coroutine(std::move(aw));
  }

  kalvex::testkit::TempDir dir;
  fs::path bin = dir / "bin";
  fs::path home = dir / "home";
  fs::path config = dir / "config";
  kalvex::testkit::ScopedEnv env;
  CliLimits limits{std::chrono::milliseconds(5000), std::chrono::milliseconds(5000)};
};

}  // namespace kalvexcore_mcp::testing
