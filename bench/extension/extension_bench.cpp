// Parsing and resolving one extension manifest of 2,000 contributions (no
// file references: ACP adapters with env templates, MCP servers, assistants,
// agents, channel plugins, web UIs, settings tabs and model providers, in
// the camelCase spelling, so that the normalisation rewrites every entry)
// against the strict JSON parse of the same bytes, in the same run. Parse
// and resolve read the text into a value, rewrite it, decode every record
// and resolve every entry; the parse alone is the floor.
// Goal: at most 5x the parse (a rate ratio of at least 0.2).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../support/rate_comparison.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-extension/manifest.hpp"
#include "kalvexcore-extension/resolvers.hpp"

namespace {

constexpr int kPerKind = 250;  // eight kinds: 2,000 contributions

std::string manifest_text() {
  std::string acp, mcp, assistants, agents, plugins, webui, tabs, providers;
  for (int i = 0; i < kPerKind; ++i) {
    const std::string n = std::to_string(i);
    const std::string sep = i ? "," : "";
    acp += sep + R"({"id":"agent-)" + n + R"(","name":"Agent )" + n + R"(","description":"An ACP agent of the bench",)" +
           R"("cliCommand":"agent-)" + n + R"(","defaultCliPath":"bin/agent","acpArgs":["--acp","--verbose"],)" +
           R"("env":{"AGENT_HOME":"${HOME}/.agent-)" + n + R"(","AGENT_MODE":"fast"},"icon":"img/agent-)" + n +
           R"(.png","supportsStreaming":true,"models":["m1","m2"],"modes":[{"id":"default","name":"Default"},)" +
           R"({"id":"plan","name":"Plan","description":"Plans first"}],"modelSelection":{"urlStyle":"openai"}})";
    mcp += sep + R"({"name":"server-)" + n + R"(","description":"A server","transport":{"type":"stdio","command":"npx",)" +
           R"("args":["-y","@scope/server-)" + n + R"("]},"enabled":true})";
    assistants += sep + R"({"id":"assistant-)" + n + R"(","name":"Assistant )" + n +
                  R"(","systemPrompt":"You help with task )" + n + R"(.","avatar":"img/a-)" + n +
                  R"(.png","agentId":"agent-)" + n + R"(","enabledSkills":["s1","s2"],"prompts":["Start"],"models":["m1"]})";
    agents += sep + R"({"id":"helper-)" + n + R"(","name":"Helper )" + n +
              R"(","agentType":"acp","context":"Context text","avatar":"https://cdn.example/h.png"})";
    plugins += sep + R"({"type":"chat-)" + n + R"(","name":"Chat )" + n + R"(","platform":"chat","entryPoint":"plugins/c.js",)" +
               R"("icon":"img/c.png","credentialFields":[{"key":"token"}],"configFields":[{"key":"room","default":null}]})";
    webui += sep + R"({"id":"web-)" + n + R"(","directory":"web/)" + n + R"(","routes":[{"path":"/bench/app-)" + n +
             R"(","method":"GET","handler":"h.js"}]})";
    tabs += sep + R"({"id":"tab-)" + n + R"(","name":"Tab )" + n + R"(","entryPoint":"settings/)" + n +
            R"(.html","icon":"img/t.png","order":)" + std::to_string(100 + i % 7) + "}";
    providers += sep + R"({"id":"provider-)" + n + R"(","name":"Provider )" + n +
                 R"(","platform":"openai","baseUrl":"https://api.example/v1","models":["m1","m2","m3"]})";
  }
  return R"({"name":"bench","version":"1.0.0","displayName":"Bench","contributes":{"acpAdapters":[)" + acp +
         R"(],"mcpServers":[)" + mcp + R"(],"assistants":[)" + assistants + R"(],"agents":[)" + agents +
         R"(],"channelPlugins":[)" + plugins + R"(],"webui":[)" + webui + R"(],"settingsTabs":[)" + tabs +
         R"(],"modelProviders":[)" + providers + "]}}";
}

const std::string& text() {
  static const std::string t = manifest_text();
  return t;
}

std::size_t count(const kalvexcore_extension::ResolvedContributions& c) {
  return c.acp_adapters.size() + c.mcp_servers.size() + c.assistants.size() + c.agents.size() +
         c.channel_plugins.size() + c.webui.size() + c.settings_tabs.size() + c.model_providers.size();
}

void BM_ParseJson(benchmark::State& state) {
  for (auto _ : state) {
    auto v = kalvex::parse_json(text());
    if (!v) std::abort();
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

void BM_ParseAndResolve(benchmark::State& state) {
  for (auto _ : state) {
    auto m = kalvexcore_extension::manifest::parse_manifest(text());
    if (!m) std::abort();
    kalvexcore_extension::LoadedExtension ext;
    ext.manifest = std::move(*m);
    ext.directory = "/opt/extensions/bench";
    auto resolved = kalvexcore_extension::resolvers::resolve_extension_contributions(ext);
    if (count(resolved) != 8 * kPerKind) std::abort();
    benchmark::DoNotOptimize(resolved);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

BENCHMARK(BM_ParseJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndResolve)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("HOME", "/home/bench", 1);
  std::printf("manifest of %zu bytes, %d contributions\n", text().size(), 8 * kPerKind);
  return kalvex::bench::run_rate_comparison(
      argc, argv,
      {.ours = "BM_ParseAndResolve",
       .theirs = "BM_ParseJson",
       .line = "parse and resolve %.1f manifests/s vs parse_json %.1f/s; ratio %.3f (goal: at least 0.2, that is at "
               "most 5x the parse)\n"});
}
