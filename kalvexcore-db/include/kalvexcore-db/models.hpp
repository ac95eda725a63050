#pragma once
// Every row model of the schema.
#include "kalvexcore-db/models/agent_metadata.hpp"
#include "kalvexcore-db/models/agents.hpp"
#include "kalvexcore-db/models/assistants.hpp"
#include "kalvexcore-db/models/channels.hpp"
#include "kalvexcore-db/models/conversations.hpp"
#include "kalvexcore-db/models/users.hpp"
