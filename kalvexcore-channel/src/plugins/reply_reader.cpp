#include "kalvexcore-channel/plugins/reply_reader.hpp"

#include <vector>

namespace kalvex::channel::plugins {

namespace {
bool every_key_declared(std::string_view path, const DeclaredKeys& keys) {
  std::size_t i = path.starts_with("$") ? 1 : 0;
  while (i < path.size()) {
    if (path[i] == '.') {
      const std::size_t end = path.find_first_of(".[", i + 1);
      if (!keys.contains(path.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1)))
        return false;
      i = end == std::string_view::npos ? path.size() : end;
    } else if (path[i] == '[') {
      if (i + 1 < path.size() && path[i + 1] == '"') return false;  // a quoted key: never a declared one
      const std::size_t close = path.find(']', i);
      if (close == std::string_view::npos) return false;
      i = close + 1;
    } else {
      return false;
    }
  }
  return true;
}
}  // namespace

void keep_declared_duplicates(record::DuplicateKeys& duplicates, const DeclaredKeys& keys) {
  std::erase_if(duplicates, [&](const record::DuplicateKeyAt& d) { return !every_key_declared(d.path, keys); });
}

}  // namespace kalvex::channel::plugins
