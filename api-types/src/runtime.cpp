#include "api-types/runtime.hpp"

namespace kalvex::api {

KALVEX_RECORD_FIELDS(RuntimeStatusScope) {
  f.field(&R::kind, "kind");
  f.field(&R::id, "id");
}

KALVEX_RECORD_FIELDS(RuntimeStatusPayload) {
  f.field(&R::resource, "resource");
  f.field(&R::resource_id, "resource_id");
  f.field(&R::scope, "scope");
  f.field(&R::phase, "phase");
  f.field(&R::failure_kind, "failure_kind");
  f.field(&R::message, "message");
  f.field(&R::status_code, "status_code");
}

KALVEX_RECORD_FIELDS(EnsureNodeRuntimeRequest) { f.field(&R::scope, "scope"); }

KALVEX_RECORD_FIELDS(EnsureManagedAcpToolRequest) {
  f.field(&R::scope, "scope");
  f.field(&R::tool_id, "tool_id");
}

KALVEX_RECORD_FIELDS(EnsureNodeRuntimeResponse) { f.field(&R::ready, "ready"); }

}  // namespace kalvex::api
