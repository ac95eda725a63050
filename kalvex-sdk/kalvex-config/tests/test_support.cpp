#include "test_support.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace kalvex_config::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  path_ = fs::temp_directory_path() /
          ("kalvex-config-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  fs::remove_all(path_);
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(const fs::path& rel, const std::string& text) const {
  const fs::path full = path_ / rel;
  fs::create_directories(full.parent_path());
  std::ofstream(full, std::ios::binary) << text;
  return full;
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

ScopedEnv& ScopedEnv::set(const std::string& name, std::optional<std::string> value) {
  if (!saved_.contains(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
  return *this;
}

struct LogCapture::State {
  mutable std::mutex mu;
  std::vector<CapturedEvent> events;
};

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
  auto st = state_;
  kalvex::log::set_filter([](kalvex::log::Level, std::string_view) { return true; });
  kalvex::log::set_sink([st](const kalvex::log::Record& r) {
    std::lock_guard lk(st->mu);
    st->events.push_back({r.level, std::string(r.target), std::string(r.message), r.fields});
  });
}

LogCapture::~LogCapture() {
  kalvex::log::set_sink([](const kalvex::log::Record&) {});
}

std::vector<CapturedEvent> LogCapture::events() const {
  std::lock_guard lk(state_->mu);
  return state_->events;
}

std::vector<CapturedEvent> LogCapture::at_least(kalvex::log::Level level) const {
  std::vector<CapturedEvent> out;
  for (auto& e : events()) {
    if (e.level >= level) out.push_back(e);
  }
  return out;
}

}  // namespace kalvex_config::testing
