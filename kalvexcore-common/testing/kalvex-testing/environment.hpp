#pragma once
// The environment a test gives a child process: this process's own with
// some variables changed.
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kalvex::testkit {

// This process's environment with the given changes (a nullopt value
// removes the variable), as the "NAME=value" strings of a child's.
inline std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

}  // namespace kalvex::testkit
