#pragma once
// The embedded builtin catalogue tree, generated at build time from
// assets/builtin (cmake/EmbedAssets.cmake); entries in byte order of path.
#include <cstddef>

namespace kalvexcore_assistant::detail {

struct EmbeddedAsset {
  const char* path;  // relative, "/"-separated
  const unsigned char* bytes;
  std::size_t size;
};

extern const EmbeddedAsset kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;

}  // namespace kalvexcore_assistant::detail
