#pragma once
// Small records shared by the agent back ends, the conversation layer and the
// clients.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kalvexcore-common/record.hpp"

namespace kalvex {

// One choice of a pending permission request.
struct ConfirmationOption {
  std::string label;
  json value;  // sent back as is when the user picks this choice
  std::optional<std::map<std::string, std::string>> params;
  friend bool operator==(const ConfirmationOption&, const ConfirmationOption&) = default;
};
KALVEX_RECORD(ConfirmationOption);

// A pending permission request of an agent, shown to the user.
struct Confirmation {
  std::string id;
  std::string call_id;
  std::optional<std::string> title;
  std::optional<std::string> action;
  std::string description;
  std::optional<std::string> command_type;
  std::vector<ConfirmationOption> options;  // in the order the agent offered them
  friend bool operator==(const Confirmation&, const Confirmation&) = default;
};
KALVEX_RECORD(Confirmation);

// The provider and model a conversation uses.
struct ProviderWithModel {
  std::string provider_id;
  std::string model;
  std::optional<std::string> use_model;
  friend bool operator==(const ProviderWithModel&, const ProviderWithModel&) = default;
};
KALVEX_RECORD(ProviderWithModel);

}  // namespace kalvex
