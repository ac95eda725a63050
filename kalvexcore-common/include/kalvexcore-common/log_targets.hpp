#pragma once
// Targets that the program's log filters name on their own: the noisy
// low-level layers are held at warn (the ACP JSON-RPC layer at info) whatever
// level the user asks for, so a "debug" run stays readable. Log per-query,
// per-connection and per-frame events under these targets.
#include <string_view>

namespace kalvex::log::targets {

inline constexpr std::string_view kSqlQuery = "sql::query";            // each SQL statement run
inline constexpr std::string_view kHttpConnection = "http::connection";  // server-side connection handling
inline constexpr std::string_view kHttpClient = "http::client";          // outgoing HTTP requests
inline constexpr std::string_view kAcpRpc = "acp::rpc";                  // ACP JSON-RPC frames

}  // namespace kalvex::log::targets
