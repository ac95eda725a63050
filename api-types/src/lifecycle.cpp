#include "api-types/lifecycle.hpp"

namespace kalvex::api {

KALVEX_RECORD_FIELDS(ProviderHealthCheckRequest) {
  f.field(&R::provider_id, "provider_id");
  f.field(&R::model, "model");
}

KALVEX_RECORD_FIELDS(ProviderHealthCheckResponse) {
  f.field(&R::provider_id, "provider_id");
  f.field(&R::platform, "platform");
  f.field(&R::model, "model");
  f.field(&R::status, "status");
  f.field(&R::elapsed_ms, "elapsed_ms");
  f.field(&R::message, "message");
  f.field(&R::error_kind, "error_kind");
  f.field(&R::http_status, "http_status");
  f.field(&R::timeout_stage, "timeout_stage");
}

}  // namespace kalvex::api
