#include "kalvex-tools/file_cache.hpp"

#include <sys/stat.h>

#include <cstdio>

namespace kalvex_tools {

FileStateCache::FileStateCache(const kalvex_config::FileCacheConfig& config)
    : max_entries_(config.max_entries == 0 ? 100 : static_cast<std::size_t>(config.max_entries)),
      max_size_bytes_(static_cast<std::size_t>(config.max_size_bytes)) {}

const FileState* FileStateCache::get(std::string_view path) {
  auto it = index_.find(normalize_path(path));
  if (it == index_.end()) return nullptr;
  order_.splice(order_.end(), order_, it->second);
  return &it->second->state;
}

void FileStateCache::remove(std::list<Entry>::iterator it) {
  auto len = it->state.content.size();
  current_bytes_ = current_bytes_ >= len ? current_bytes_ - len : 0;
  index_.erase(it->key);
  order_.erase(it);
}

void FileStateCache::evict_oldest() { remove(order_.begin()); }

void FileStateCache::insert(std::string_view path, FileState state) {
  auto key = normalize_path(path);
  if (auto it = index_.find(key); it != index_.end()) remove(it->second);
  const auto len = state.content.size();
  while (!order_.empty() && current_bytes_ + len > max_size_bytes_) evict_oldest();
  if (order_.size() >= max_entries_) evict_oldest();
  order_.push_back(Entry{key, std::move(state)});
  index_.emplace(std::move(key), std::prev(order_.end()));
  current_bytes_ += len;
}

std::string normalize_path(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    auto comp = path.substr(pos, next - pos);
    pos = next + 1;
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(comp);
      }
      continue;
    }
    parts.push_back(comp);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

std::optional<std::uint64_t> file_mtime_ms(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    auto line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = nl + 1;
  }
  return lines;
}

std::string number_lines(const std::vector<std::string_view>& lines, std::size_t start, std::size_t end) {
  std::string out;
  char num[32];
  for (std::size_t i = start; i < end; ++i) {
    if (i > start) out += '\n';
    int n = std::snprintf(num, sizeof num, "%6zu\t", i + 1);
    out.append(num, static_cast<std::size_t>(n));
    out += lines[i];
  }
  return out;
}

void update_cache_after_write(const SharedFileStateCache& cache, const std::string& path, std::string_view content) {
  if (!cache) return;
  cache->with([&](FileStateCache& c) {
    auto mtime = file_mtime_ms(path);
    if (!mtime) return;
    auto lines = split_lines(content);
    c.insert(path, FileState{std::nullopt, std::nullopt, number_lines(lines, 0, lines.size()), *mtime});
  });
}

}  // namespace kalvex_tools
