#pragma once
// The skills a conversation may load, frozen at creation under the extra key
// "skills" (sorted, distinct), and the upgrade of the earlier three-key form
// ("enabled_skills", "exclude_builtin_skills", "loaded_skills").
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "kalvexcore-common/json.hpp"

namespace kalvexcore_conversation::skill_snapshot {

// Every auto-injected name not excluded, plus every enabled name (even when
// excluded); ascending by bytes, each once.
std::vector<std::string> compute_initial_skills(const std::vector<std::string>& auto_inject,
                                                const std::vector<std::string>& enabled,
                                                const std::vector<std::string>& excluded);

// Removes the legacy keys from an object extra and computes "skills" when it
// is missing. True when the caller should store the changed extra.
bool backfill_skills_if_missing(kalvex::json& extra, const std::vector<std::string>& auto_inject);

}  // namespace kalvexcore_conversation::skill_snapshot

namespace kalvexcore_conversation {

// Removes the keys in order until one held an array of strings, and yields
// it; values of other forms are dropped; later keys stay. Empty when none.
std::vector<std::string> take_string_array(kalvex::json& extra, std::initializer_list<std::string_view> keys);

// A copy of `base` followed by each entry of `added` not yet in the result.
std::vector<std::string> merge_string_lists(const std::vector<std::string>& base,
                                            const std::vector<std::string>& added);

}  // namespace kalvexcore_conversation
