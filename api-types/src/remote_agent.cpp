#include "api-types/remote_agent.hpp"

namespace kalvex::api {

KALVEX_RECORD_FIELDS(CreateRemoteAgentRequest) {
  f.field(&R::name, "name");
  f.field(&R::protocol, "protocol");
  f.field(&R::url, "url");
  f.field(&R::auth_type, "auth_type");
  f.field(&R::auth_token, "auth_token");
  f.field(&R::allow_insecure, "allow_insecure").optional();
  f.field(&R::avatar, "avatar");
  f.field(&R::description, "description");
}

KALVEX_RECORD_FIELDS(UpdateRemoteAgentRequest) {
  f.field(&R::name, "name");
  f.field(&R::protocol, "protocol");
  f.field(&R::url, "url");
  f.field(&R::auth_type, "auth_type");
  f.field(&R::auth_token, "auth_token");
  f.field(&R::allow_insecure, "allow_insecure");
  f.field(&R::avatar, "avatar");
  f.field(&R::description, "description");
}

KALVEX_RECORD_FIELDS(TestRemoteAgentConnectionRequest) {
  f.field(&R::url, "url");
  f.field(&R::auth_type, "auth_type");
  f.field(&R::auth_token, "auth_token");
  f.field(&R::allow_insecure, "allow_insecure").optional();
}

KALVEX_RECORD_FIELDS(RemoteAgentListItem) {
  f.field(&R::id, "id");
  f.field(&R::name, "name");
  f.field(&R::protocol, "protocol");
  f.field(&R::url, "url");
  f.field(&R::auth_type, "auth_type");
  f.field(&R::allow_insecure, "allow_insecure");
  f.field(&R::avatar, "avatar");
  f.field(&R::description, "description");
  f.field(&R::status, "status");
  f.field(&R::last_connected_at, "last_connected_at");
  f.field(&R::created_at, "created_at");
  f.field(&R::updated_at, "updated_at");
}

KALVEX_RECORD_FIELDS(RemoteAgentResponse) {
  f.field(&R::id, "id");
  f.field(&R::name, "name");
  f.field(&R::protocol, "protocol");
  f.field(&R::url, "url");
  f.field(&R::auth_type, "auth_type");
  f.field(&R::auth_token, "auth_token");
  f.field(&R::allow_insecure, "allow_insecure");
  f.field(&R::avatar, "avatar");
  f.field(&R::description, "description");
  f.field(&R::device_id, "device_id");
  f.field(&R::device_public_key, "device_public_key");
  f.field(&R::status, "status");
  f.field(&R::last_connected_at, "last_connected_at");
  f.field(&R::created_at, "created_at");
  f.field(&R::updated_at, "updated_at");
}

KALVEX_RECORD_FIELDS(HandshakeResponse) { f.field(&R::status, "status"); }

}  // namespace kalvex::api
