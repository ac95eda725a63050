#pragma once
// The package's one structured logger. Its threshold stays above every level
// and it has no output, so the records the tunnel writes are not emitted;
// a test or a debugging build may lower the threshold and install a sink.
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace relaylink::proxy::log {

enum class Level { Debug = 0, Error = 1, Off = 2 };

using Field = std::pair<std::string_view, std::string>;
using Sink = std::function<void(Level, std::string_view message, std::initializer_list<Field> fields)>;

// Any thread. Off and no sink until changed.
void set_threshold(Level level);
void set_sink(Sink sink);

void write(Level level, std::string_view message, std::initializer_list<Field> fields = {});
inline void debug(std::string_view message, std::initializer_list<Field> fields = {}) { write(Level::Debug, message, fields); }
inline void error(std::string_view message, std::initializer_list<Field> fields = {}) { write(Level::Error, message, fields); }

}  // namespace relaylink::proxy::log
