#pragma once
// Small records shared by every module of the runtime package.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace kalvexcore_runtime {

// One environment variable: name and value as bytes (no NUL).
using EnvPair = std::pair<std::string, std::string>;
using EnvList = std::vector<EnvPair>;

// A command ready for the spawn builder: the program to start, arguments that
// go before any the caller appends, and variables set on top of the child's
// cleaned environment.
struct ResolvedCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  EnvList env;
};

// Phase of a runtime-preparation progress report ("runtime.statusChanged").
enum class RuntimeStatusPhase { WaitingForLock, Downloading, Extracting, Validating, Ready, Failed };

// Classified failure of runtime preparation.
enum class RuntimeFailureKind {
  Timeout,
  DownloadFailed,
  HttpStatus,
  ChecksumMismatch,
  ValidationFailed,
  UnsupportedPlatform,
  BundledResourceMissing,
  BundledResourceInvalid,
  Unknown,
};

std::string_view to_string(RuntimeStatusPhase phase);
std::string_view to_string(RuntimeFailureKind kind);

// One line of a runtime doctor view.
struct DoctorRow {
  std::string name;
  std::string status;
  std::string detail;
  friend bool operator==(const DoctorRow&, const DoctorRow&) = default;
};

}  // namespace kalvexcore_runtime

namespace kalvexcore_runtime {

// A file-system failure: the system error and the text users see (the
// system's description, or a fixed message where one is given).
struct IoError {
  std::error_code code;
  std::string message;
  static IoError from(const std::error_code& ec);
};

}  // namespace kalvexcore_runtime
