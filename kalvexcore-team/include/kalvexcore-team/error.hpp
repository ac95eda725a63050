#pragma once
// The failure texts that callers of the team tools and the team API act on,
// with their stable public codes and details.
#include <optional>
#include <string>
#include <string_view>

#include "kalvexcore-common/json.hpp"

namespace kalvexcore_team::error {

struct PublicTeamError {
  std::string code;                    // "TEAM_…"
  std::optional<kalvex::json> details;  // an object
  friend bool operator==(const PublicTeamError&, const PublicTeamError&) = default;
};

// Whole-text, case-sensitive; anything unrecognised gives none.
std::optional<PublicTeamError> classify_public_error(std::string_view text);

}  // namespace kalvexcore_team::error
