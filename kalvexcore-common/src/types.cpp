#include "kalvexcore-common/types.hpp"

namespace kalvex {

KALVEX_RECORD_FIELDS(ConfirmationOption) {
  f.field(&R::label, "label");
  f.field(&R::value, "value");
  f.field(&R::params, "params").null_when_absent();
}

KALVEX_RECORD_FIELDS(Confirmation) {
  f.field(&R::id, "id");
  f.field(&R::call_id, "call_id");
  f.field(&R::title, "title").null_when_absent();
  f.field(&R::action, "action").null_when_absent();
  f.field(&R::description, "description");
  f.field(&R::command_type, "command_type").null_when_absent();
  f.field(&R::options, "options");
}

KALVEX_RECORD_FIELDS(ProviderWithModel) {
  f.field(&R::provider_id, "provider_id");
  f.field(&R::model, "model");
  f.field(&R::use_model, "use_model").null_when_absent();
}

}  // namespace kalvex
