#pragma once
// The one printer of the agent-facing commands' standard-output documents.
#include "kalvexcore-common/json.hpp"

namespace kalvex::app {

// Writes `value` as pretty JSON (two blanks a level, objects in key order as
// the JSON type keeps them) followed by one "\n", both under one hold of the
// standard-output lock and straight to descriptor 1, so the document is
// neither interleaved with console lines nor left in a buffer. False when the
// text could not be rendered (e.g. invalid UTF-8) or a write failed; after a
// failed text write the newline is not attempted. The caller writes its own
// failure line.
bool print_json(const json& value);

// The same, telling a value that could not be rendered from a refused write.
enum class PrintOutcome { printed, render_failed, write_failed };
PrintOutcome print_json_outcome(const json& value);

}  // namespace kalvex::app
