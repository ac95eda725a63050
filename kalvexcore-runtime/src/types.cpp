#include "kalvexcore-runtime/types.hpp"

#include "util.hpp"

namespace kalvexcore_runtime {

std::string_view to_string(RuntimeStatusPhase phase) {
  switch (phase) {
    case RuntimeStatusPhase::WaitingForLock: return "waiting_for_lock";
    case RuntimeStatusPhase::Downloading: return "downloading";
    case RuntimeStatusPhase::Extracting: return "extracting";
    case RuntimeStatusPhase::Validating: return "validating";
    case RuntimeStatusPhase::Ready: return "ready";
    case RuntimeStatusPhase::Failed: return "failed";
  }
  return "failed";
}

std::string_view to_string(RuntimeFailureKind kind) {
  switch (kind) {
    case RuntimeFailureKind::Timeout: return "timeout";
    case RuntimeFailureKind::DownloadFailed: return "download_failed";
    case RuntimeFailureKind::HttpStatus: return "http_status";
    case RuntimeFailureKind::ChecksumMismatch: return "checksum_mismatch";
    case RuntimeFailureKind::ValidationFailed: return "validation_failed";
    case RuntimeFailureKind::UnsupportedPlatform: return "unsupported_platform";
    case RuntimeFailureKind::BundledResourceMissing: return "bundled_resource_missing";
    case RuntimeFailureKind::BundledResourceInvalid: return "bundled_resource_invalid";
    case RuntimeFailureKind::Unknown: return "unknown";
  }
  return "unknown";
}

IoError IoError::from(const std::error_code& ec) { return IoError{ec, detail::io_text(ec)}; }

}  // namespace kalvexcore_runtime
