#include "kalvexcore/app/build_error.hpp"

#include "kalvexcore-common/json.hpp"

namespace kalvex::app {

std::string RouterBuildError::to_string() const {
  std::string out(stage_);
  out += ": ";
  out += message_;
  return out;
}

std::string RouterBuildError::debug_string() const {
  std::string out = "RouterBuildError { stage: ";
  out += json(std::string(stage_)).dump();
  out += ", message: ";
  out += json(std::string(message_)).dump();
  out += ", source: ";
  out += source_ ? "Some(" + json(source_->text).dump(-1, ' ', false, json::error_handler_t::replace) + ")" : "None";
  out += " }";
  return out;
}

}  // namespace kalvex::app
