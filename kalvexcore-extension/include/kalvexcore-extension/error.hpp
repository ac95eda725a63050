#pragma once
// ExtensionError: the one error of the extension subsystems (manifests and
// contributions, the registry with its hooks and state file, the hub and the
// skill library). Each kind carries the values its display text names, in
// the order the text names them; to_string() is that text everywhere (logs,
// messages that wrap it). The HTTP mapping belongs to the extension routes.
//
//   return std::unexpected(ExtensionError::path_traversal(path_text));
//   log::warn(target, "Failed to resolve theme: " + error.to_string(), {...});
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>

#include "kalvexcore-common/record.hpp"
#include "kalvexcore-db/error.hpp"

namespace kalvexcore_extension {

class ExtensionError {
 public:
  enum class Kind : std::uint8_t {
    ManifestValidation,       // message
    ReservedName,             // name, prefix
    InvalidVersion,           // version, reason
    UndefinedEnvVar,          // variable name
    FileReferenceNotFound,    // path
    PathTraversal,            // offending path or name
    EngineIncompatible,       // extension, required version, actual version
    ApiVersionIncompatible,   // extension, required API, supported API
    WebuiRouteNamespace,      // route, namespace (the extension name)
    WebuiReservedPrefix,      // route, prefix
    ThemeCssNotFound,         // path
    ContributionResolution,   // extension, reason
    HookTimeout,              // hook, seconds, extension
    HookFailed,               // hook, extension, reason
    HookScriptNotFound,       // path
    ExtensionNotFound,        // name
    StatePersistence,         // message
    BuiltinSkillDelete,       // skill name
    SkillNotFound,            // skill name
    InvalidSkillPath,         // path
    InvalidFrontmatter,       // reason
    NoSkillFound,             // path
    InvalidImportSource,      // path
    SymlinkEntry,             // path of the entry
    ImportFileTooLarge,       // bytes, limit, optional path
    ImportTooLarge,           // bytes, limit
    InvalidZip,               // reason
    DatabaseFailure,          // a DbError
    RemoteHub,                // message
    ChecksumMismatch,         // archive, expected digest, actual digest
    UnpackLimit,              // bytes, limit
    InvalidRequest,           // message
    Internal,                 // message
    Io,                       // an operating-system I/O error
    Json,                     // a failure of the JSON reader
  };

  static ExtensionError manifest_validation(std::string message) { return {Kind::ManifestValidation, std::move(message)}; }
  static ExtensionError reserved_name(std::string name, std::string prefix) {
    return {Kind::ReservedName, std::move(name), std::move(prefix)};
  }
  static ExtensionError invalid_version(std::string version, std::string reason) {
    return {Kind::InvalidVersion, std::move(version), std::move(reason)};
  }
  static ExtensionError undefined_env_var(std::string name) { return {Kind::UndefinedEnvVar, std::move(name)}; }
  static ExtensionError file_reference_not_found(std::string path) { return {Kind::FileReferenceNotFound, std::move(path)}; }
  static ExtensionError path_traversal(std::string path) { return {Kind::PathTraversal, std::move(path)}; }
  static ExtensionError engine_incompatible(std::string extension, std::string required, std::string actual) {
    return {Kind::EngineIncompatible, std::move(extension), std::move(required), std::move(actual)};
  }
  static ExtensionError api_version_incompatible(std::string extension, std::string required, std::string supported) {
    return {Kind::ApiVersionIncompatible, std::move(extension), std::move(required), std::move(supported)};
  }
  static ExtensionError webui_route_namespace(std::string route, std::string extension) {
    return {Kind::WebuiRouteNamespace, std::move(route), std::move(extension)};
  }
  static ExtensionError webui_reserved_prefix(std::string route, std::string prefix) {
    return {Kind::WebuiReservedPrefix, std::move(route), std::move(prefix)};
  }
  static ExtensionError theme_css_not_found(std::string path) { return {Kind::ThemeCssNotFound, std::move(path)}; }
  static ExtensionError contribution_resolution(std::string extension, std::string reason) {
    return {Kind::ContributionResolution, std::move(extension), std::move(reason)};
  }
  static ExtensionError hook_timeout(std::string hook, std::uint64_t seconds, std::string extension);
  static ExtensionError hook_failed(std::string hook, std::string extension, std::string reason) {
    return {Kind::HookFailed, std::move(hook), std::move(extension), std::move(reason)};
  }
  static ExtensionError hook_script_not_found(std::string path) { return {Kind::HookScriptNotFound, std::move(path)}; }
  static ExtensionError extension_not_found(std::string name) { return {Kind::ExtensionNotFound, std::move(name)}; }
  static ExtensionError state_persistence(std::string message) { return {Kind::StatePersistence, std::move(message)}; }
  static ExtensionError builtin_skill_delete(std::string name) { return {Kind::BuiltinSkillDelete, std::move(name)}; }
  static ExtensionError skill_not_found(std::string name) { return {Kind::SkillNotFound, std::move(name)}; }
  static ExtensionError invalid_skill_path(std::string path) { return {Kind::InvalidSkillPath, std::move(path)}; }
  static ExtensionError invalid_frontmatter(std::string reason) { return {Kind::InvalidFrontmatter, std::move(reason)}; }
  static ExtensionError no_skill_found(std::string path) { return {Kind::NoSkillFound, std::move(path)}; }
  static ExtensionError invalid_import_source(std::string path) { return {Kind::InvalidImportSource, std::move(path)}; }
  static ExtensionError symlink_entry(std::string path) { return {Kind::SymlinkEntry, std::move(path)}; }
  static ExtensionError import_file_too_large(std::uint64_t bytes, std::uint64_t limit, std::optional<std::string> path);
  static ExtensionError import_too_large(std::uint64_t bytes, std::uint64_t limit);
  static ExtensionError invalid_zip(std::string reason) { return {Kind::InvalidZip, std::move(reason)}; }
  static ExtensionError database(kalvex::db::DbError error);
  static ExtensionError remote_hub(std::string message) { return {Kind::RemoteHub, std::move(message)}; }
  static ExtensionError checksum_mismatch(std::string archive, std::string expected, std::string actual) {
    return {Kind::ChecksumMismatch, std::move(archive), std::move(expected), std::move(actual)};
  }
  static ExtensionError unpack_limit(std::uint64_t bytes, std::uint64_t limit);
  static ExtensionError invalid_request(std::string message) { return {Kind::InvalidRequest, std::move(message)}; }
  static ExtensionError internal(std::string message) { return {Kind::Internal, std::move(message)}; }
  // `text` replaces the code's own message where the failure is not an
  // operating-system one (a file that is not UTF-8).
  static ExtensionError io(std::error_code code, std::string text = {});
  static ExtensionError json(kalvex::JsonReadError error);

  Kind kind() const { return kind_; }
  // The carried texts in the order the display text names them ("" past
  // the last); text(0) is the message of the message-only kinds.
  const std::string& text(std::size_t i) const;
  const std::string& message() const { return text(0); }
  // The numbers: file or total bytes and the limit; the seconds of a hook
  // time-out in bytes().
  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t limit() const { return limit_; }
  // The path of an oversized file of an import, when known.
  const std::optional<std::string>& error_path() const { return error_path_; }
  const kalvex::db::DbError* db_error() const { return db_ ? &*db_ : nullptr; }
  std::error_code io_code() const { return io_; }
  const kalvex::JsonReadError* json_error() const { return json_ ? &*json_ : nullptr; }

  // The display text: "Path traversal detected: ../x", the I/O error's own
  // text, the JSON reader's message (followed by " at " and the path of the
  // failing value when that is not the whole value).
  std::string to_string() const;

  friend bool operator==(const ExtensionError&, const ExtensionError&);

 private:
  ExtensionError(Kind kind, std::string a = {}, std::string b = {}, std::string c = {})
      : kind_(kind), a_(std::move(a)), b_(std::move(b)), c_(std::move(c)) {}

  Kind kind_;
  std::string a_, b_, c_;
  std::uint64_t bytes_ = 0;
  std::uint64_t limit_ = 0;
  std::optional<std::string> error_path_;
  std::optional<kalvex::db::DbError> db_;
  std::error_code io_;
  std::optional<kalvex::JsonReadError> json_;
};

inline std::ostream& operator<<(std::ostream& os, const ExtensionError& e) { return os << e.to_string(); }

}  // namespace kalvexcore_extension
