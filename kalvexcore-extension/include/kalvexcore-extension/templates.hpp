#pragma once
// Values of a manifest worked out at resolution time: "${NAME}" placeholders
// from the server's environment, and "@file:" references to files inside
// the extension folder (read whole, nothing trimmed).
//
//   auto value = resolve_env_templates("${HOME}/x", /*strict=*/false);
//   auto prompt = resolve_file_reference("@file:prompts/p.md", extension_dir);
//
// Both read the environment or the file system at the moment of the call;
// any thread.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "kalvexcore-extension/error.hpp"

namespace kalvexcore_extension {

// Each "${NAME}" becomes the variable's value; an unset variable, one that
// is not UTF-8, and the server's own secrets count as undefined: an error
// when `strict`, else nothing. "${}" stays, a "${" without "}" runs to the
// end; nothing is expanded twice.
std::expected<std::string, ExtensionError> resolve_env_templates(std::string_view text, bool strict);

// A text beginning with "@file:" becomes the content of that file in
// `extension_dir`; any other text comes back unchanged.
std::expected<std::string, ExtensionError> resolve_file_reference(std::string_view text,
                                                                  const std::filesystem::path& extension_dir);

namespace detail {
// Whether canonical `path` lies in canonical `dir` (or is it), component by
// component.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& dir);
// The whole file as UTF-8 text; the Io kind on failure (text that is not
// UTF-8 included).
std::expected<std::string, ExtensionError> read_utf8_file(const std::filesystem::path& path);
// A path as text, bytes that are not UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);
}  // namespace detail

}  // namespace kalvexcore_extension
