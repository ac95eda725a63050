#pragma once
// The launch record of an agent program, made by the agent back-end builders
// and the probes and started by CliAgentProcess::spawn_for_sdk.
#include <optional>
#include <string>
#include <vector>

namespace kalvexcore_ai_agent {

struct EnvVar {
  std::string name;
  std::string value;
  friend bool operator==(const EnvVar&, const EnvVar&) = default;
};

struct CommandSpec {
  std::string program;             // a name looked up on PATH, or a path
  std::vector<std::string> args;   // in order
  std::vector<EnvVar> env;         // applied in order; a later pair wins
  std::optional<std::string> cwd;  // none: the server's working directory
  friend bool operator==(const CommandSpec&, const CommandSpec&) = default;
};

}  // namespace kalvexcore_ai_agent
