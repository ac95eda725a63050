#pragma once
// RouterBuildError: a start-up step of the composition root that could not
// be built. Shown as "<stage>: <message>"; the underlying failure, when there
// is one, is its cause.
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "kalvexcore-common/error.hpp"

namespace kalvex::app {

// Any underlying failure, kept as its display text (with its own causes).
struct WrappedError {
  std::string text;
  const std::string& to_string() const { return text; }
};

class RouterBuildError {
 public:
  // `stage` and `message` must be static texts.
  RouterBuildError(std::string_view stage, std::string_view message) : stage_(stage), message_(message) {}

  // The same stage and message with `source` as the cause; a cause the error
  // already had is dropped.
  template <class E>
  RouterBuildError with_source(const E& source) const {
    RouterBuildError out(stage_, message_);
    out.source_ = std::make_shared<const WrappedError>(WrappedError{describe(source)});
    return out;
  }

  std::string_view stage() const { return stage_; }
  std::string_view message() const { return message_; }
  // Null when there is no underlying failure.
  const WrappedError* cause() const { return source_.get(); }
  // "<stage>: <message>"
  std::string to_string() const;
  // RouterBuildError { stage: "...", message: "...", source: ... }
  std::string debug_string() const;

 private:
  template <class E>
  static std::string describe(const E& e) {
    if constexpr (std::is_convertible_v<const E&, std::string_view>) {
      return std::string(std::string_view(e));
    } else {
      return ErrorChain(e).to_string();
    }
  }

  std::string_view stage_;
  std::string_view message_;
  std::shared_ptr<const WrappedError> source_;
};

// The steps that can stop the module-state build. Stage and message are
// static texts: the error keeps views of them.
inline RouterBuildError file_watch_build_error() {
  return RouterBuildError("router.file_watch", "failed to initialize file watch service");
}
inline RouterBuildError assistant_bootstrap_build_error() {
  return RouterBuildError("router.assistant.bootstrap", "failed to bootstrap assistant storage");
}

}  // namespace kalvex::app
