#pragma once
// The compiled-in logo files; the table itself is generated from logos/.
#include <cstddef>

namespace kalvexcore_assets::detail {

struct EmbeddedLogo {
  const char* key;  // "<folder>/<file>"
  const unsigned char* bytes;
  std::size_t size;
};

extern const EmbeddedLogo kEmbeddedLogos[];
extern const std::size_t kEmbeddedLogoCount;

}  // namespace kalvexcore_assets::detail
