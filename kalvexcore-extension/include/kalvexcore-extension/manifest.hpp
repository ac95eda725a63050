#pragma once
// From the bytes of a manifest file to a checked ExtensionManifest:
// parse (a key repeated in one object keeps its last value), replace the
// "$file:" references when the extension folder is given, rewrite the
// accepted camelCase keys into the record's keys, decode in the reading
// mode of record_sequence.hpp, validate name and version.
//
//   auto manifest = manifest::parse_manifest_inner(bytes, extension_dir);
//   if (!manifest) log::warn(target, "skipping extension with invalid manifest",
//                            {{"error", manifest.error().to_string()}});
//
// Synchronous and stateless; with a folder it reads files on the calling
// thread (run it where blocking is allowed).
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>

#include "kalvexcore-common/json.hpp"
#include "kalvexcore-extension/error.hpp"
#include "kalvexcore-extension/types.hpp"

namespace kalvexcore_extension::manifest {

// parse_manifest_inner without a folder: "$file:" values stay as written.
std::expected<ExtensionManifest, ExtensionError> parse_manifest(std::string_view bytes);
std::expected<ExtensionManifest, ExtensionError> parse_manifest_inner(
    std::string_view bytes, const std::optional<std::filesystem::path>& extension_dir);

// The camelCase spellings rewritten in place (displayName, acpAdapters,
// cliCommand, ...; the legacy single web UI object made a list). Where both
// spellings are present the record's own key wins. Never fails; a value
// that is not an object is left alone.
void normalize_manifest_json(kalvex::json& value);

// Name not empty and free of the reserved prefixes, version a semantic
// version. May be called again on a parsed manifest.
std::expected<void, ExtensionError> validate_manifest(const ExtensionManifest& manifest);

// The prefixes no extension name may start with (compared lower-cased).
inline constexpr std::string_view kReservedPrefixes[] = {"kalvexcore-", "internal-", "builtin-", "system-"};

// Pieces of the parse, for callers that build a manifest value themselves.
// Replaces every "$file:" string of `value` by the referenced file inside
// `extension_dir` (JSON files parsed and resolved in turn); `in_progress`
// holds the canonical files being resolved, so a cycle fails.
std::expected<kalvex::json, ExtensionError> resolve_file_refs(kalvex::json value,
                                                             const std::filesystem::path& extension_dir,
                                                             std::set<std::filesystem::path>& in_progress);
// Moves `source` to `target` unless `target` is there already (then the
// source is dropped).
void move_key(kalvex::json::object_t& object, std::string_view source, std::string_view target);
// The renames of an assistant or agent entry (avatar, systemPrompt,
// contextFile as an "@file:" context).
void normalize_assistant(kalvex::json& entry);

}  // namespace kalvexcore_extension::manifest
