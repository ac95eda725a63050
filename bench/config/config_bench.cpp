// Resolving the engine configuration from a realistic pair of files (20
// providers, a 5-deep profile chain, 30 MCP servers, 20 hooks) against the
// TOML library parsing the same two files, which is the floor: resolution
// reads both files, converts and checks every table, merges and resolves.
// Goal: resolution at most 2x the parse.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <toml++/toml.h>

#include "kalvex-config/config.hpp"

namespace {

namespace fs = std::filesystem;

fs::path g_root;

std::string global_text() {
  std::string t = "[default]\nprovider = \"openai\"\nmodel = \"gpt-4o\"\nmax_tokens = 8192\nmax_turns = 50\n\n";
  for (int i = 0; i < 20; ++i) {
    const auto n = std::to_string(i);
    t += "[providers.gateway" + n + "]\nprovider = \"" + (i % 2 ? "openai" : "anthropic") + "\"\nmodel = \"model-" + n +
         "\"\napi_key = \"sk-" + n + "-0123456789abcdef\"\nbase_url = \"https://gw" + n + ".example.com/v1\"\n";
    t += "[providers.gateway" + n + ".compat]\nemit_tools = true\nmax_tool_count = " + std::to_string(64 + i) +
         "\nstrip_patterns = [\"<think>\", \"</think>\"]\n";
    t += "model_max_tokens = [{ pattern = \"model-" + n + "\", max_tokens = 32000 }, { pattern = \"big\", max_tokens = 64000 }]\n\n";
  }
  t += "[profiles.p1]\nprovider = \"gateway7\"\nmax_tokens = 4096\nmcp_servers = [";
  for (int i = 0; i < 30; i += 2) t += std::string(i ? ", " : "") + "\"server" + std::to_string(i) + "\"";
  t += "]\n";
  for (int i = 2; i <= 5; ++i) {
    t += "[profiles.p" + std::to_string(i) + "]\nextends = \"p" + std::to_string(i - 1) + "\"\nmax_turns = " +
         std::to_string(10 * i) + "\n";
    if (i == 4) t += "shell = \"auto\"\n[profiles.p4.compat]\nsupports_effort = true\n";
  }
  t += "\n";
  for (int i = 0; i < 30; ++i) {
    const auto n = std::to_string(i);
    if (i % 3 == 0) {
      t += "[mcp.servers.server" + n + "]\ntransport = \"streamable-http\"\nurl = \"https://mcp" + n +
           ".example.com/mcp\"\nheaders = { Authorization = \"Bearer t" + n + "\", X-Trace = \"1\" }\n";
    } else {
      t += "[mcp.servers.server" + n + "]\ntransport = \"stdio\"\ncommand = \"npx\"\nargs = [\"-y\", \"@scope/server-" +
           n + "\", \"--root\", \"/work\"]\nenv = { TOKEN = \"secret-" + n + "\", LOG = \"warn\" }\nstartup_timeout_ms = 15000\n";
    }
  }
  for (int i = 0; i < 20; ++i) {
    const auto n = std::to_string(i);
    t += std::string(i % 2 ? "[[hooks.post_tool_use]]" : "[[hooks.pre_tool_use]]") + "\nname = \"hook" + n +
         "\"\ntool_match = [\"Write\", \"Edit\"]\nfile_match = [\"*.rs\", \"src/**\"]\ncommand = \"check-" + n +
         " ${TOOL_INPUT_FILE_PATH}\"\ntimeout_ms = 5000\n";
  }
  t += "[session]\nmax_sessions = 40\n[compact]\ncontext_window = 400000\ncompaction = \"full\"\n[tools]\nallow_list = "
       "[\"Read\", \"Grep\"]\n[tools.skills]\ndeny = [\"x\"]\n[logging]\nlevel = \"info\"\n";
  return t;
}

std::string project_text() {
  std::string t = "[default]\nmodel = \"project-model\"\n";
  for (int i = 0; i < 5; ++i) {
    const auto n = std::to_string(i);
    t += "[providers.gateway" + n + "]\nbase_url = \"https://project" + n + ".example.com/v1\"\n";
  }
  for (int i = 0; i < 5; ++i) {
    t += "[mcp.servers.server" + std::to_string(i * 2) + "]\ntransport = \"stdio\"\ncommand = \"node\"\nargs = [\"s.js\"]\n";
  }
  t += "[[hooks.pre_tool_use]]\nname = \"project-guard\"\ncommand = \"guard\"\n[plan]\nenabled = false\n";
  return t;
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void BM_ConfigResolve(benchmark::State& state) {
  kalvex_config::CliArgs args;
  args.profile = "p5";
  args.project_dir = g_root / "project";
  for (auto _ : state) {
    auto c = kalvex_config::Config::resolve(args);
    if (!c) state.SkipWithError(c.error().c_str());
    benchmark::DoNotOptimize(c);
  }
}

void BM_TomlParseBothFiles(benchmark::State& state) {
  const auto global = (g_root / "xdg" / "kalvex" / "config.toml").string();
  const auto project = (g_root / "project" / ".kalvex.toml").string();
  for (auto _ : state) {
    auto g = toml::parse_file(global);
    auto p = toml::parse_file(project);
    benchmark::DoNotOptimize(g);
    benchmark::DoNotOptimize(p);
  }
}

BENCHMARK(BM_ConfigResolve)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TomlParseBothFiles)->Unit(benchmark::kMicrosecond);

// Keeps the mean time per iteration of each run for the ratio line.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double time(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  g_root = fs::temp_directory_path() / ("kalvex-config-bench-" + std::to_string(::getpid()));
  write(g_root / "xdg" / "kalvex" / "config.toml", global_text());
  write(g_root / "project" / ".kalvex.toml", project_text());
  ::setenv("HOME", g_root.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (g_root / "xdg").c_str(), 1);

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double resolve = reporter.time("BM_ConfigResolve");
  const double parse = reporter.time("BM_TomlParseBothFiles");
  if (resolve > 0 && parse > 0) {
    std::printf("Config::resolve / TOML parse of the same files: %.2fx (goal: at most 2x)\n", resolve / parse);
  }
  std::error_code ec;
  fs::remove_all(g_root, ec);
  return 0;
}
