#include "kalvexcore/app/module_builders.hpp"

#include "kalvexcore-auth/credentials.hpp"

namespace kalvex::app {

std::shared_ptr<realtime::WsHandlerState> build_ws_state(const AppServices& services) {
  auto state = std::make_shared<realtime::WsHandlerState>();
  state->manager = services.ws_manager;
  state->router = std::make_shared<realtime::NoopMessageRouter>();
  if (services.local) {
    state->extract_token = [](const http::Headers&) -> std::optional<std::string> { return std::string("local"); };
    state->check_token = [](std::string_view) { return true; };
  } else {
    state->extract_token = [](const http::Headers& headers) {
      return auth::extract::extract_token_from_ws_headers(headers);
    };
    state->check_token = [jwt = services.jwt_service](std::string_view token) {
      return jwt->verify(token).has_value();
    };
  }
  return state;
}

}  // namespace kalvex::app
