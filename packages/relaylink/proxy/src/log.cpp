#include "relaylink/proxy/log.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace relaylink::proxy::log {
namespace {
std::atomic<Level> threshold{Level::Off};
std::mutex sink_mu;
std::shared_ptr<Sink> sink;
}  // namespace

void set_threshold(Level level) { threshold = level; }

void set_sink(Sink s) {
  std::lock_guard lock(sink_mu);
  sink = s ? std::make_shared<Sink>(std::move(s)) : nullptr;
}

void write(Level level, std::string_view message, std::initializer_list<Field> fields) {
  if (level < threshold.load(std::memory_order_relaxed)) return;
  std::shared_ptr<Sink> s;
  {
    std::lock_guard lock(sink_mu);
    s = sink;
  }
  if (s) (*s)(level, message, fields);
}

}  // namespace relaylink::proxy::log
