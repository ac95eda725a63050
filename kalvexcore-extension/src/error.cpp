#include "kalvexcore-extension/error.hpp"

namespace kalvexcore_extension {

ExtensionError ExtensionError::hook_timeout(std::string hook, std::uint64_t seconds, std::string extension) {
  ExtensionError e(Kind::HookTimeout, std::move(hook), std::move(extension));
  e.bytes_ = seconds;
  return e;
}

ExtensionError ExtensionError::import_file_too_large(std::uint64_t bytes, std::uint64_t limit,
                                                     std::optional<std::string> path) {
  ExtensionError e(Kind::ImportFileTooLarge);
  e.bytes_ = bytes;
  e.limit_ = limit;
  e.error_path_ = std::move(path);
  return e;
}

ExtensionError ExtensionError::import_too_large(std::uint64_t bytes, std::uint64_t limit) {
  ExtensionError e(Kind::ImportTooLarge);
  e.bytes_ = bytes;
  e.limit_ = limit;
  return e;
}

ExtensionError ExtensionError::unpack_limit(std::uint64_t bytes, std::uint64_t limit) {
  ExtensionError e(Kind::UnpackLimit);
  e.bytes_ = bytes;
  e.limit_ = limit;
  return e;
}

ExtensionError ExtensionError::database(kalvex::db::DbError error) {
  ExtensionError e(Kind::DatabaseFailure);
  e.db_ = std::move(error);
  return e;
}

ExtensionError ExtensionError::io(std::error_code code, std::string text) {
  ExtensionError e(Kind::Io, std::move(text));
  e.io_ = code;
  return e;
}

ExtensionError ExtensionError::json(kalvex::JsonReadError error) {
  ExtensionError e(Kind::Json);
  e.json_ = std::move(error);
  return e;
}

const std::string& ExtensionError::text(std::size_t i) const {
  static const std::string none;
  switch (i) {
    case 0: return a_;
    case 1: return b_;
    case 2: return c_;
    default: return none;
  }
}

std::string ExtensionError::to_string() const {
  const auto n = [](std::uint64_t v) { return std::to_string(v); };
  switch (kind_) {
    case Kind::ManifestValidation: return "Manifest validation failed: " + a_;
    case Kind::ReservedName: return "Extension name '" + a_ + "' uses reserved prefix '" + b_ + "'";
    case Kind::InvalidVersion: return "Invalid version '" + a_ + "': " + b_;
    case Kind::UndefinedEnvVar: return "Undefined environment variable: " + a_;
    case Kind::FileReferenceNotFound: return "File reference not found: " + a_;
    case Kind::PathTraversal: return "Path traversal detected: " + a_;
    case Kind::EngineIncompatible:
      return "Engine incompatible: extension '" + a_ + "' requires kalvexcore " + b_ + ", got " + c_;
    case Kind::ApiVersionIncompatible:
      return "API version incompatible: extension '" + a_ + "' requires API " + b_ + ", supported " + c_;
    case Kind::WebuiRouteNamespace: return "WebUI route '" + a_ + "' must be under '/" + b_ + "/' namespace";
    case Kind::WebuiReservedPrefix: return "WebUI route '" + a_ + "' uses reserved prefix '" + b_ + "'";
    case Kind::ThemeCssNotFound: return "Theme CSS file not found: " + a_;
    case Kind::ContributionResolution: return "Contribution resolution failed for '" + a_ + "': " + b_;
    case Kind::HookTimeout:
      return "Lifecycle hook '" + a_ + "' timed out after " + n(bytes_) + "s for extension '" + b_ + "'";
    case Kind::HookFailed: return "Lifecycle hook '" + a_ + "' failed for extension '" + b_ + "': " + c_;
    case Kind::HookScriptNotFound: return "Lifecycle hook script not found: " + a_;
    case Kind::ExtensionNotFound: return "Extension not found: " + a_;
    case Kind::StatePersistence: return "State persistence failed: " + a_;
    case Kind::BuiltinSkillDelete: return "Cannot delete built-in skill: " + a_;
    case Kind::SkillNotFound: return "Skill not found: " + a_;
    case Kind::InvalidSkillPath: return "Invalid skill path: " + a_;
    case Kind::InvalidFrontmatter: return "Skill frontmatter is invalid: " + a_;
    case Kind::NoSkillFound: return "No skill directories found: " + a_;
    case Kind::InvalidImportSource: return "Invalid skill import source: " + a_;
    case Kind::SymlinkEntry: return "Skill import does not allow symlink entries: " + a_;
    case Kind::ImportFileTooLarge:
      return "Skill import file is too large: " + n(bytes_) + " bytes, limit " + n(limit_) + " bytes";
    case Kind::ImportTooLarge: return "Skill import is too large: " + n(bytes_) + " bytes, limit " + n(limit_) + " bytes";
    case Kind::InvalidZip: return "Invalid skill zip archive: " + a_;
    case Kind::DatabaseFailure: return db_ ? db_->message() : std::string();
    case Kind::RemoteHub: return "Remote hub operation failed: " + a_;
    case Kind::ChecksumMismatch: return "Hub archive checksum mismatch for " + a_ + ": expected " + b_ + ", got " + c_;
    case Kind::UnpackLimit:
      return "Hub archive exceeds unpack limit: " + n(bytes_) + " bytes, limit " + n(limit_) + " bytes";
    case Kind::InvalidRequest: return "Invalid request: " + a_;
    case Kind::Internal: return "Internal extension error: " + a_;
    case Kind::Io: return a_.empty() ? io_.message() : a_;
    case Kind::Json: {
      if (!json_) return {};
      std::string out = json_->message;
      if (json_->path != "$") out += " at " + json_->path;
      return out;
    }
  }
  return {};
}

bool operator==(const ExtensionError& a, const ExtensionError& b) {
  const auto same_json = [&] {
    if (!a.json_ || !b.json_) return a.json_.has_value() == b.json_.has_value();
    return a.json_->kind == b.json_->kind && a.json_->path == b.json_->path && a.json_->message == b.json_->message;
  };
  return a.kind_ == b.kind_ && a.a_ == b.a_ && a.b_ == b.b_ && a.c_ == b.c_ && a.bytes_ == b.bytes_ &&
         a.limit_ == b.limit_ && a.error_path_ == b.error_path_ && a.db_ == b.db_ && a.io_ == b.io_ && same_json();
}

}  // namespace kalvexcore_extension
