#include <cstdio>

#include "kalvexcore-common/version.hpp"

int main() {
  std::printf("kalvexcore %.*s\n", static_cast<int>(kalvex::kVersion.size()), kalvex::kVersion.data());
  return 0;
}
