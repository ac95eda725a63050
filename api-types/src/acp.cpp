#include "api-types/acp.hpp"

#include <algorithm>
#include <utility>

namespace kalvex::api {

KALVEX_RECORD_FIELDS(AcpConfigSelectOptionDto) {
  f.field(&R::value, "value");
  f.field(&R::name, "name");
  f.field(&R::label, "label");
  f.field(&R::description, "description");
}

KALVEX_RECORD_FIELDS(AcpConfigOptionDto) {
  f.field(&R::id, "id");
  f.field(&R::name, "name");
  f.field(&R::label, "label");
  f.field(&R::description, "description");
  f.field(&R::category, "category");
  f.field(&R::type, "type");
  f.field(&R::current_value, "current_value");
  f.field(&R::options, "options");
}

KALVEX_RECORD_FIELDS(GetConfigOptionsResponse) { f.field(&R::config_options, "config_options"); }

KALVEX_RECORD_FIELDS(SetConfigOptionRequest) { f.field(&R::value, "value"); }

KALVEX_RECORD_FIELDS(SetConfigOptionResponse) {
  f.field(&R::confirmation, "confirmation");
  f.field(&R::config_options, "config_options");
}

KALVEX_RECORD_FIELDS(SetModeRequest) { f.field(&R::mode, "mode"); }

KALVEX_RECORD_FIELDS(SideQuestionRequest) { f.field(&R::question, "question"); }

KALVEX_RECORD_FIELDS(SideQuestionResponse) {
  f.field(&R::status, "status");
  f.field(&R::answer, "answer");
}

KALVEX_RECORD_FIELDS(WorkspaceBrowseQuery) {
  f.field(&R::path, "path");
  f.field(&R::search, "search");
}

KALVEX_RECORD_FIELDS(WorkspaceEntry) {
  f.field(&R::name, "name");
  f.field(&R::type, "type");
}

KALVEX_RECORD_FIELDS(TryConnectCustomAgentRequest) {
  f.field(&R::command, "command");
  f.field(&R::acp_args, "acp_args").defaulted();
  f.field(&R::env, "env").defaulted();
  f.field(&R::runtime_scope_id, "runtime_scope_id");
}

KALVEX_RECORD_FIELDS(TryConnectSuccess) {}
KALVEX_RECORD_FIELDS(TryConnectFailCli) { f.field(&R::error, "error"); }
KALVEX_RECORD_FIELDS(TryConnectFailAcp) { f.field(&R::error, "error"); }
KALVEX_RECORD_FIELDS(TryConnectFailAuth) { f.field(&R::error, "error"); }

KALVEX_RECORD_FIELDS(ModelInfoEntry) {
  f.field(&R::id, "id");
  f.field(&R::label, "label");
}

KALVEX_RECORD_FIELDS(ModelInfoPayload) {
  f.field(&R::current_model_id, "current_model_id").null_when_absent();
  f.field(&R::current_model_label, "current_model_label").null_when_absent();
  f.field(&R::available_models, "available_models");
}

ModelInfoPayload ModelInfoPayload::from_models(std::optional<std::string> current_model_id,
                                               std::vector<ModelInfoEntry> available_models) {
  ModelInfoPayload p;
  if (current_model_id) {
    const auto it = std::ranges::find(available_models, *current_model_id, &ModelInfoEntry::id);
    p.current_model_label = it != available_models.end() ? it->label : *current_model_id;
  }
  p.current_model_id = std::move(current_model_id);
  p.available_models = std::move(available_models);
  return p;
}

}  // namespace kalvex::api
