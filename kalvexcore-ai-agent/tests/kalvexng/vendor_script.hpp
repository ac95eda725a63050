#pragma once
// What the engine agent tests share: answers of the providers' fake vendor in
// the OpenAI chat-completions stream form, and a scratch home for the engine's
// own configuration and memory.
#include <filesystem>
#include <string>

#include "kalvex-testing/fixtures.hpp"
#include "kalvexcore-common/json.hpp"

namespace kalvexng_vendor_script {

using kalvex::json;

inline std::string chunk(const json& data) { return "data: " + data.dump() + "\n\n"; }

inline json delta(const json& d) { return chunk({{"choices", json::array({{{"delta", d}}})}}); }

// One streamed text answer; `delay_ms` before each write.
inline json text_answer(const std::string& text, int delay_ms = 0) {
  json a{{"chunks", json::array({delta({{"content", text}}),
                                 chunk({{"choices", json::array({{{"delta", json::object()}, {"finish_reason", "stop"}}})},
                                        {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 2}}}}),
                                 "data: [DONE]\n\n"})}};
  if (delay_ms > 0) a["delayMs"] = delay_ms;
  return a;
}

// HOME, the configuration directory and the memory directory inside `root`,
// so no user file reaches the engine.
struct EngineHome {
  explicit EngineHome(const std::filesystem::path& root) {
    env.set("HOME", (root / "home").string());
    env.set("XDG_CONFIG_HOME", (root / "home" / ".config").string());
    env.set("KALVEX_MEMORY_DIR", (root / "memory").string());
    std::filesystem::create_directories(root / "home");
  }
  kalvex_test::ScopedEnv env;
};

}  // namespace kalvexng_vendor_script
