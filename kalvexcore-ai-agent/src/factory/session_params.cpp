#include <system_error>

#include "kalvexcore-ai-agent/factory/acp_session_params.hpp"
#include "kalvexcore-ai-agent/factory/session_config_scratch.hpp"

namespace kalvexcore_ai_agent::factory {

SessionConfigScratch& SessionConfigScratch::operator=(SessionConfigScratch&& o) noexcept {
  if (this != &o) {
    remove();
    dir_ = std::move(o.dir_);
    o.dir_.clear();
  }
  return *this;
}

void SessionConfigScratch::remove() noexcept {
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  dir_.clear();
}

::kalvexcore_ai_agent::acp::NewSessionRequest AcpSessionParams::new_session_request() const {
  ::kalvexcore_ai_agent::acp::NewSessionRequest request;
  request.cwd = cwd;
  request.mcp_servers = mcp_servers;
  return request;
}

}  // namespace kalvexcore_ai_agent::factory
