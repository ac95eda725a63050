#pragma once
// The extension-to-media-type table of metadata and data URLs.
#include <optional>
#include <string_view>

namespace kalvexcore_file::detail {

// The media type of a file name's extension (case-insensitive), none when the
// table has none.
std::optional<std::string_view> mime_for_extension(std::string_view extension);

}  // namespace kalvexcore_file::detail
