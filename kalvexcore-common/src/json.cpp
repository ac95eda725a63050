#include "kalvexcore-common/json.hpp"

template class nlohmann::basic_json<>;
