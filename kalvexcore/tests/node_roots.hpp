#pragma once
// Node.js roots made of small scripts, for runs of the managed runtime and
// tool preparation that never reach a network.
#include <filesystem>
#include <fstream>
#include <string>

#include "kalvexcore-runtime/node_runtime.hpp"

namespace kalvex::app::testing {

inline std::string node_dir_name() { return kalvexcore_runtime::node_runtime::managed::platform_spec()->directory_name(); }

inline void write_script(const std::filesystem::path& p, const std::string& body) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(p, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec);
}

// A Node.js root that answers the version checks; its npm fails every
// install with exit status 7.
inline void make_failing_npm_node_root(const std::filesystem::path& root) {
  write_script(root / "bin/node", "if [ \"$1\" = --version ]; then echo v24.20.0; exit 0; fi\nexit 0");
  write_script(root / "bin/npm",
               "if [ \"$1\" = --version ]; then echo 10.9.0; exit 0; fi\necho registry unreachable >&2\nexit 7");
  write_script(root / "bin/npx", "if [ \"$1\" = --version ]; then echo 10.9.0; exit 0; fi\nexit 0");
}

// An npm that "installs" a minimal bridge package with its platform binaries
// (for either CPU), and answers the dependency check; no registry involved.
inline void make_offline_npm_node_root(const std::filesystem::path& root) {
  make_failing_npm_node_root(root);
  write_script(root / "bin/npm", R"(if [ "$1" = --version ]; then echo 10.9.0; exit 0; fi
case "$1" in
  install)
    for a; do spec="$a"; done
    printf '%s' "${spec%@*}" > .fake-package
    printf '{"lockfileVersion":3}' > package-lock.json ;;
  ci)
    pkg=$(cat .fake-package)
    mkdir -p "node_modules/$pkg/bin" node_modules/.bin
    printf '{"name":"%s","bin":"bin/bridge.js"}' "$pkg" > "node_modules/$pkg/package.json"
    echo '// bridge' > "node_modules/$pkg/bin/bridge.js"
    for cpu in x64 arm64; do
      triple=x86_64; [ $cpu = arm64 ] && triple=aarch64
      mkdir -p "node_modules/@openai/codex-linux-$cpu/vendor/$triple-unknown-linux-musl/bin"
      : > "node_modules/@openai/codex-linux-$cpu/vendor/$triple-unknown-linux-musl/bin/codex"
      mkdir -p "node_modules/@anthropic-ai/claude-agent-sdk-linux-$cpu"
      : > "node_modules/@anthropic-ai/claude-agent-sdk-linux-$cpu/claude"
    done ;;
  ls) ;;
  *) exit 9 ;;
esac)");
}


}  // namespace kalvex::app::testing
