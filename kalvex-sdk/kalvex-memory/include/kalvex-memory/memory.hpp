#pragma once
// The model's file-based memory of one workspace: where its directory is, the
// index shortened for the prompt, and the memory section of the system prompt.
//
//   if (auto dir = auto_memory_dir(cwd)) prompt += build_memory_prompt_minimal(*dir);
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kalvex_memory {

inline constexpr std::size_t kMaxIndexLines = 200;
inline constexpr std::size_t kMaxIndexBytes = 25000;

// SipHash-1-3 with both keys zero.
std::uint64_t siphash13(std::string_view bytes);

// One file name per workspace: every character but ASCII letters and digits
// becomes "-"; a key longer than 200 bytes keeps 200 and gets a hash of the
// whole path so long paths stay apart.
std::string sanitize_path(std::string_view path);

// $KALVEX_MEMORY_DIR (when not empty) or the application directory, then
// projects/<key>/memory. Nothing when neither is known.
std::optional<std::filesystem::path> auto_memory_dir(const std::filesystem::path& workspace);

struct TruncatedIndex {
  std::string content;
  std::size_t line_count = 0;
  std::size_t byte_count = 0;
  bool truncated = false;
  friend bool operator==(const TruncatedIndex&, const TruncatedIndex&) = default;
};
TruncatedIndex truncate_index(std::string_view text);

std::string build_memory_prompt_minimal(const std::filesystem::path& memory_dir);

}  // namespace kalvex_memory
