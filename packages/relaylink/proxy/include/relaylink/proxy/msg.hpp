#pragma once
// The fourteen tunnel message records. Each is written as
// {"Type": <name>, "Payload": {<fields in this order>}} with every field
// present (a list never filled is null); reading matches member names
// without regard to case and ignores unknown ones (pack.hpp).
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace relaylink::proxy {

struct Auth {
  std::string control_id;  // "ControlId"
  std::string token;       // "Token"
  friend bool operator==(const Auth&, const Auth&) = default;
};
struct AuthResp {
  std::string error;  // "Error"
  friend bool operator==(const AuthResp&, const AuthResp&) = default;
};
struct ReqHop {
  std::string control_id;   // "ControlId"
  std::string target_addr;  // "TargetAddr"
  friend bool operator==(const ReqHop&, const ReqHop&) = default;
};
struct HopResp {
  std::string error;
  friend bool operator==(const HopResp&, const HopResp&) = default;
};
struct ReqPush {
  std::string target_control_id;  // "TargetControlId"
  std::string payload;            // "Payload"
  friend bool operator==(const ReqPush&, const ReqPush&) = default;
};
struct PushResp {
  std::string error;
  friend bool operator==(const PushResp&, const PushResp&) = default;
};
struct ReqStop {
  std::string control_id;
  friend bool operator==(const ReqStop&, const ReqStop&) = default;
};
struct StopResp {
  std::string error;
  friend bool operator==(const StopResp&, const StopResp&) = default;
};
struct ReqBackup {
  std::string addr;  // "Addr"
  friend bool operator==(const ReqBackup&, const ReqBackup&) = default;
};
struct BackupResp {
  std::string error;
  friend bool operator==(const BackupResp&, const BackupResp&) = default;
};
struct StartProxy {
  std::string target_addr;
  friend bool operator==(const StartProxy&, const StartProxy&) = default;
};
struct StartProxyResp {
  bool success = false;  // "Success"
  friend bool operator==(const StartProxyResp&, const StartProxyResp&) = default;
};
struct ReqHip {
  std::string target_control_id;
  std::string control_id;
  std::string addr;
  std::optional<std::vector<std::string>> addrs;  // "Addrs"; no value: null
  friend bool operator==(const ReqHip&, const ReqHip&) = default;
};
struct HipResp {
  std::string error;
  std::string addr;
  std::optional<std::vector<std::string>> addrs;
  friend bool operator==(const HipResp&, const HipResp&) = default;
};

// Any of them; the alternative is the message type.
using Message = std::variant<Auth, AuthResp, ReqHop, HopResp, ReqPush, PushResp, ReqStop, StopResp, ReqBackup,
                             BackupResp, StartProxy, StartProxyResp, ReqHip, HipResp>;

// The type name written as "Type" ("Auth", "StartProxyResp", ...).
std::string_view type_name(const Message& message);

// `TypeMap`: a new, empty record of the named type, or none for a name
// outside the fourteen. Built before main and only read afterwards.
std::optional<Message> new_message(std::string_view type);

}  // namespace relaylink::proxy
