// The detection pass of GET /api/mcp/agent-configs through the built server:
// stand-in claude, gemini, qwen, codex, codebuddy and kalvexng programs first
// on the server's PATH, each listing 50 servers, and CodeBuddy's mcp.json,
// OpenCode's opencode.json and the engine's TOML file with 50 servers each.
// The peer is a shell script that runs the same commands and reads the same
// files, one after another, as the pass does. Rounds alternate between the
// two sides; prints the medians and their ratio (goal: route <= 1.5x script).
//
//   KALVEX_BENCH_ROUNDS   measured rounds (default 30)
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../support/bench_server.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kServers = 50;

void write(const fs::path& p, const std::string& text, bool executable = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  if (executable) ::chmod(p.c_str(), 0755);
}

// A program that prints a fixed listing.
void program(const fs::path& bin, const std::string& name, const fs::path& listing) {
  write(bin / name, "#!/bin/sh\ncat '" + listing.string() + "'\n", true);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const int rounds = std::getenv("KALVEX_BENCH_ROUNDS") ? std::atoi(std::getenv("KALVEX_BENCH_ROUNDS")) : 30;
  const fs::path root = fs::temp_directory_path() / ("kalvex-bench-mcp-agents-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(std::random_device{}()));
  const fs::path bin = root / "bin", home = root / "home", config = root / "config", lists = root / "lists";

  std::string claude, checks, codex = "[", buddy = "{\"mcpServers\":{", opencode = "{\"mcp\":{", toml;
  for (int i = 0; i < kServers; ++i) {
    const std::string n = "server" + std::to_string(i);
    claude += n + ": npx -y @x/" + n + " - \xe2\x9c\x93 Connected\n";
    checks += "\xe2\x9c\x93 " + n + ": npx -y @x/" + n + " (stdio) - Connected\n";
    codex += std::string(i ? "," : "") + "{\"name\":\"" + n + "\",\"enabled\":true,\"transport\":{\"type\":\"stdio\","
             "\"command\":\"npx\",\"args\":[\"-y\",\"@x/" + n + "\"]}}";
    buddy += std::string(i ? "," : "") + "\"" + n + "\":{\"command\":\"npx\",\"args\":[\"-y\",\"@x/" + n + "\"]}";
    opencode += std::string(i ? "," : "") + "\"" + n + "\":{\"type\":\"sse\",\"url\":\"http://h/" + n + "/sse\"}";
    toml += "[mcp.servers." + n + "]\ntransport = \"stdio\"\ncommand = \"npx\"\nargs = [\"-y\", \"@x/" + n + "\"]\n\n";
  }
  codex += "]";
  buddy += "}}";
  opencode += "}}";
  write(lists / "claude", claude);
  write(lists / "checks", checks);
  write(lists / "codex", codex);
  write(lists / "path", (root / "engine.toml").string() + "\n");
  write(home / ".codebuddy" / "mcp.json", buddy);
  write(config / "opencode" / "opencode.json", opencode);
  write(root / "engine.toml", toml);
  program(bin, "claude", lists / "claude");
  program(bin, "gemini", lists / "checks");
  program(bin, "qwen", lists / "checks");
  program(bin, "codex", lists / "codex");
  program(bin, "kalvexng", lists / "path");
  write(bin / "codebuddy", "#!/bin/sh\n", true);

  // The same commands and files, in the pass's order.
  const fs::path script = root / "detect.sh";
  write(script,
        "#!/bin/sh\nexport PATH='" + bin.string() + ":/usr/bin:/bin' NO_COLOR=1 TERM=dumb\n"
        "claude mcp list >/dev/null 2>&1\ngemini mcp list >/dev/null 2>&1\nqwen mcp list >/dev/null 2>&1\n"
        "codex mcp list --json >/dev/null 2>&1\ncat '" + (home / ".codebuddy" / "mcp.json").string() + "' >/dev/null\n"
        "cat '" + (config / "opencode" / "opencode.json").string() + "' >/dev/null\n"
        "p=$(kalvexng config path)\ncat \"$p\" >/dev/null\n",
        true);

  std::vector<double> route, shell;
  {
    const std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    kalvex::bench::Server server(KALVEX_SERVER_BINARY, root / "data",
                                 {"PATH=" + path, "HOME=" + home.string(), "XDG_CONFIG_HOME=" + config.string()});
    const auto first = kalvex::bench::call(server.port(), "GET", "/api/mcp/agent-configs");
    if (first.status != 200 || first.body.find("\"kalvexng\"") == std::string::npos) {
      std::fprintf(stderr, "unexpected answer %d: %.300s\n", first.status, first.body.c_str());
      return 1;
    }
    for (int i = 0; i < rounds; ++i) {
      const auto answer = kalvex::bench::call(server.port(), "GET", "/api/mcp/agent-configs");
      if (answer.status != 200) return 1;
      route.push_back(answer.seconds);
      const auto start = Clock::now();
      if (std::system(script.c_str()) != 0) return 1;
      shell.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
  }
  const double r = median(route), s = median(shell);
  std::printf("agent-configs (8 kinds x %d servers): route p50 %.2f ms, shell script p50 %.2f ms, ratio %.2fx (goal <= 1.5x)\n",
              kServers, r * 1e3, s * 1e3, r / s);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
