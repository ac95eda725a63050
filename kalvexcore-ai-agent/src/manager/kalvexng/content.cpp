#include "kalvexcore-ai-agent/manager/kalvexng/content.hpp"

#include <string_view>

#include "kalvexcore-common/text.hpp"

namespace kalvexcore_ai_agent::kalvexng::content {

namespace {

// True when the lines after the marker name exactly `files`, in order.
bool lists_exactly(std::string_view block, const std::vector<std::string>& files) {
  std::size_t next = 0;
  std::size_t pos = 0;
  while (pos <= block.size()) {
    const std::size_t end = std::min(block.find('\n', pos), block.size());
    const std::string_view line = kalvex::text::trim(block.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty()) continue;
    if (next >= files.size() || line != files[next]) return false;
    ++next;
  }
  return next == files.size();
}

}  // namespace

std::vector<kalvex_types::ContentBlock> build_content_blocks(const std::string& text,
                                                              const std::vector<std::string>& files) {
  std::string_view body = text;
  if (!files.empty()) {
    if (const auto at = body.rfind(kFilesMarker); at != std::string_view::npos) {
      const std::string_view after = body.substr(at + std::string_view(kFilesMarker).size());
      if (lists_exactly(after, files)) body = body.substr(0, at);
    }
  }
  std::string out(kalvex::text::trim(body));
  if (!files.empty()) {
    if (!out.empty()) out += "\n\n";
    out += "[Attached files]";
    for (const auto& path : files) {
      out += '\n';
      out += path;
    }
  }
  if (out.empty()) return {};
  return {kalvex_types::ContentBlock{kalvex_types::TextBlock{std::move(out)}}};
}

}  // namespace kalvexcore_ai_agent::kalvexng::content
