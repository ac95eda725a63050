#pragma once
// The state of the shell route group, built once at start-up: the desktop
// opener's service, one HTTP client for every speech request and the client
// preferences (without keep-awake control) that hold the speech settings.
#include <memory>

#include "kalvexcore-runtime/async_http.hpp"
#include "kalvexcore-shell/shell.hpp"
#include "kalvexcore-system/client_pref.hpp"

namespace kalvexcore_shell {

// Shared handles only; never changed after start-up.
struct ShellRouterState {
  std::shared_ptr<ShellService> shell;
  // Bounded: a speech service that accepts no connection, or stops sending,
  // fails the request instead of holding it (see speech_client_settings).
  kalvexcore_runtime::http_client::AsyncHttpClient http;
  kalvexcore_system::ClientPrefService client_prefs;
};

// 30 s to connect, 120 s of silence at most.
kalvexcore_runtime::http_client::ClientSettings speech_client_settings();

}  // namespace kalvexcore_shell
