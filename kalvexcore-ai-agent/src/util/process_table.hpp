#pragma once
#include <sys/types.h>

namespace kalvexcore_ai_agent::detail {

// Whether any process of the group is alive (zombies do not count). Reads
// the process table: call it from the blocking pool. Meaningful only while
// the group's leader is unreaped, so that the id cannot name another group.
bool process_group_has_live_members(pid_t pgid);

}  // namespace kalvexcore_ai_agent::detail
