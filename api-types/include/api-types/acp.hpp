#pragma once
// Live session settings of a conversation's agent (mode, model, thought level
// and the other options an ACP agent advertises), side questions, the
// workspace browser, the trial start of a custom agent command, and the model
// state of an ACP session.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kalvexcore-common/record.hpp"

namespace kalvex::api {

// One value a setting may take.
struct AcpConfigSelectOptionDto {
  std::string value;  // sent back in SetConfigOptionRequest
  std::optional<std::string> name;
  std::optional<std::string> label;
  std::optional<std::string> description;
  friend bool operator==(const AcpConfigSelectOptionDto&, const AcpConfigSelectOptionDto&) = default;
};
KALVEX_RECORD(AcpConfigSelectOptionDto);

// One setting of the agent session as the desktop application shows it.
struct AcpConfigOptionDto {
  std::string id;  // "mode" and "model" for the two synthesized settings
  std::optional<std::string> name;
  std::optional<std::string> label;
  std::optional<std::string> description;
  std::optional<std::string> category;  // "mode", "model", "thought_level" or the agent's own, lower-cased
  std::string type = "select";          // the widget kind
  std::optional<std::string> current_value;
  std::vector<AcpConfigSelectOptionDto> options;
  friend bool operator==(const AcpConfigOptionDto&, const AcpConfigOptionDto&) = default;
};
KALVEX_RECORD(AcpConfigOptionDto);

// GET /api/teams/{id}/conversations/{conversation_id}/config-options
struct GetConfigOptionsResponse {
  std::vector<AcpConfigOptionDto> config_options;
  friend bool operator==(const GetConfigOptionsResponse&, const GetConfigOptionsResponse&) = default;
};
KALVEX_RECORD(GetConfigOptionsResponse);

// PUT /api/conversations/{id}/config-options/{option_id}
struct SetConfigOptionRequest {
  std::string value;
  friend bool operator==(const SetConfigOptionRequest&, const SetConfigOptionRequest&) = default;
};
KALVEX_RECORD(SetConfigOptionRequest);

// How a setting change was confirmed: the agent's reported state showed the
// value, or only its answer to the change command did.
enum class ConfigOptionConfirmation : std::uint8_t { Observed, CommandAck };
KALVEX_ENUM(ConfigOptionConfirmation, "observed", "command_ack");

struct SetConfigOptionResponse {
  ConfigOptionConfirmation confirmation = ConfigOptionConfirmation::Observed;
  std::vector<AcpConfigOptionDto> config_options;  // all settings after the change
  friend bool operator==(const SetConfigOptionResponse&, const SetConfigOptionResponse&) = default;
};
KALVEX_RECORD(SetConfigOptionResponse);

// POST /api/teams/{id}/session-mode
struct SetModeRequest {
  std::string mode;
  friend bool operator==(const SetModeRequest&, const SetModeRequest&) = default;
};
KALVEX_RECORD(SetModeRequest);

// POST /api/conversations/{id}/side-question
struct SideQuestionRequest {
  std::string question;
  friend bool operator==(const SideQuestionRequest&, const SideQuestionRequest&) = default;
};
KALVEX_RECORD(SideQuestionRequest);

struct SideQuestionResponse {
  std::string status;  // "ok" with an answer, "unsupported" when the agent cannot answer
  std::optional<std::string> answer;
  friend bool operator==(const SideQuestionResponse&, const SideQuestionResponse&) = default;
};
KALVEX_RECORD(SideQuestionResponse);

// Query string of GET /api/conversations/{id}/workspace.
struct WorkspaceBrowseQuery {
  std::string path;  // relative to the conversation's workspace
  std::optional<std::string> search;
  friend bool operator==(const WorkspaceBrowseQuery&, const WorkspaceBrowseQuery&) = default;
};
KALVEX_RECORD(WorkspaceBrowseQuery);

struct WorkspaceEntry {
  std::string name;
  std::string type;  // "directory" or "file"
  friend bool operator==(const WorkspaceEntry&, const WorkspaceEntry&) = default;
};
KALVEX_RECORD(WorkspaceEntry);

// POST /api/agents/custom/try-connect
struct TryConnectCustomAgentRequest {
  std::string command;
  std::vector<std::string> acp_args;
  std::map<std::string, std::string> env;
  std::optional<std::string> runtime_scope_id;
  friend bool operator==(const TryConnectCustomAgentRequest&, const TryConnectCustomAgentRequest&) = default;
};
KALVEX_RECORD(TryConnectCustomAgentRequest);

// The outcome of a trial start, tagged by "step": success, or the stage at
// which it failed (starting the command, ACP initialization, authentication).
struct TryConnectSuccess {
  friend bool operator==(const TryConnectSuccess&, const TryConnectSuccess&) = default;
};
KALVEX_RECORD(TryConnectSuccess);
struct TryConnectFailCli {
  std::string error;
  friend bool operator==(const TryConnectFailCli&, const TryConnectFailCli&) = default;
};
KALVEX_RECORD(TryConnectFailCli);
struct TryConnectFailAcp {
  std::string error;
  friend bool operator==(const TryConnectFailAcp&, const TryConnectFailAcp&) = default;
};
KALVEX_RECORD(TryConnectFailAcp);
struct TryConnectFailAuth {
  std::string error;
  friend bool operator==(const TryConnectFailAuth&, const TryConnectFailAuth&) = default;
};
KALVEX_RECORD(TryConnectFailAuth);
using TryConnectCustomAgentResponse =
    std::variant<TryConnectSuccess, TryConnectFailCli, TryConnectFailAcp, TryConnectFailAuth>;
KALVEX_UNION(TryConnectCustomAgentResponse, "step", "success", "fail_cli", "fail_acp", "fail_auth");

// One model an ACP agent offers.
struct ModelInfoEntry {
  std::string id;
  std::string label;
  friend bool operator==(const ModelInfoEntry&, const ModelInfoEntry&) = default;
};
KALVEX_RECORD(ModelInfoEntry);

// The model state of an ACP session; an absent current model is written as null.
struct ModelInfoPayload {
  std::optional<std::string> current_model_id;
  std::optional<std::string> current_model_label;
  std::vector<ModelInfoEntry> available_models;

  // The label of the current model is that of its entry among the offered
  // models, else the model id itself.
  static ModelInfoPayload from_models(std::optional<std::string> current_model_id,
                                      std::vector<ModelInfoEntry> available_models);

  friend bool operator==(const ModelInfoPayload&, const ModelInfoPayload&) = default;
};
KALVEX_RECORD(ModelInfoPayload);

}  // namespace kalvex::api
