#include "kalvex-memory/memory.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "kalvex-config/config.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvex_memory {

namespace {

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

std::string kilobytes(std::size_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(bytes) / 1024.0);
  return buf;
}

// Four paragraphs of 253, 148, 212 and 135 characters (756 bytes in all):
// the size the rest of the prompt was balanced against.
constexpr std::string_view kGuidance =
    "Build up this memory over time so that future conversations have a complete picture of who the user is, how "
    "they like to collaborate with you, which behaviours to avoid or to repeat, and the context behind the work the "
    "user gives you and why it matters.\n"
    "\n"
    "If the user explicitly asks you to remember something, save it immediately. If they ask you to forget "
    "something, find and remove the relevant entry.\n"
    "\n"
    "Memory types: user, feedback, project, reference. Each memory is a Markdown file with YAML frontmatter (name, "
    "description, type). MEMORY.md is the index \xE2\x80\x94 one line per entry, never write content directly into "
    "it.\n"
    "\n"
    "Read memories before saving, to avoid duplicates. Verify that file and function names from memory still exist "
    "before recommending them.";

}  // namespace

std::uint64_t siphash13(std::string_view bytes) {
  SipState s;
  const std::size_t n = bytes.size();
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    for (int k = 7; k >= 0; --k) m = (m << 8) | p[i + static_cast<std::size_t>(k)];
    s.compress(m);
  }
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t k = 0; i + k < n; ++k) last |= static_cast<std::uint64_t>(p[i + k]) << (8 * k);
  s.compress(last);
  s.v2 ^= 0xff;
  for (int r = 0; r < 3; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string sanitize_path(std::string_view path) {
  std::string key;
  key.reserve(path.size());
  for (std::size_t i = 0; i < path.size();) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    std::size_t width = 1;
    if (c >= 0xC0) {
      // One "-" per character: skip the continuation bytes of a well-formed sequence.
      const std::size_t expect = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      while (width < expect && i + width < path.size() &&
             (static_cast<unsigned char>(path[i + width]) & 0xC0) == 0x80) {
        ++width;
      }
    }
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    key += keep ? static_cast<char>(c) : '-';
    i += width;
  }
  if (key.size() <= 200) return key;
  std::string hashed(path);
  hashed += '\xFF';
  char hex[17];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(siphash13(hashed)));
  return key.substr(0, 200) + "-" + hex;
}

std::optional<std::filesystem::path> auto_memory_dir(const std::filesystem::path& workspace) {
  std::optional<std::filesystem::path> base;
  if (const char* env = std::getenv("KALVEX_MEMORY_DIR"); env && *env) {
    base = std::filesystem::path(env);
  } else {
    base = kalvex_config::app_config_dir();
  }
  if (!base) return std::nullopt;
  return *base / "projects" / sanitize_path(kalvex::text::lossy_utf8(workspace.native())) / "memory";
}

TruncatedIndex truncate_index(std::string_view text) {
  const std::string_view trimmed = kalvex::text::trim(text);
  if (trimmed.empty()) return {};
  TruncatedIndex out;
  out.line_count = 1;
  std::size_t cut_200 = std::string_view::npos;  // end of the 200th line
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    if (trimmed[i] != '\n') continue;
    if (out.line_count == kMaxIndexLines) cut_200 = i;
    ++out.line_count;
  }
  out.byte_count = trimmed.size();
  const bool many_lines = out.line_count > kMaxIndexLines;
  const bool many_bytes = out.byte_count > kMaxIndexBytes;
  if (!many_lines && !many_bytes) {
    out.content = std::string(trimmed);
    return out;
  }
  std::string_view content = many_lines ? trimmed.substr(0, cut_200) : trimmed;
  if (content.size() > kMaxIndexBytes) {
    const std::size_t newline = content.substr(0, kMaxIndexBytes).rfind('\n');
    if (newline != std::string_view::npos && newline > 0) {
      content = content.substr(0, newline);
    } else {
      std::size_t end = kMaxIndexBytes;
      while (end > 0 && (static_cast<unsigned char>(content[end]) & 0xC0) == 0x80) --end;
      content = content.substr(0, end);
    }
  }
  std::string description;
  if (many_lines && !many_bytes) {
    description = std::to_string(out.line_count) + " lines (limit: " + std::to_string(kMaxIndexLines) + ")";
  } else if (many_lines) {
    description = std::to_string(out.line_count) + " lines and " + kilobytes(out.byte_count);
  } else {
    description = kilobytes(out.byte_count) + " (limit: " + kilobytes(kMaxIndexBytes) +
                  ") \xE2\x80\x94 index entries are too long";
  }
  out.content = std::string(content) + "\n\n> WARNING: MEMORY.md is " + description +
                ". Only part of it was loaded. Keep index entries to one line under ~200 chars; move detail into "
                "topic files.";
  out.truncated = true;
  return out;
}

std::string build_memory_prompt_minimal(const std::filesystem::path& memory_dir) {
  std::string index;
  {
    std::ifstream in(memory_dir / "MEMORY.md", std::ios::binary);
    if (in) index.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Text that is not UTF-8 counts as unreadable.
  if (kalvex::text::lossy_utf8(std::string_view(index)) != index) index.clear();
  std::string out = "# auto memory\n\nYou have a persistent, file-based memory system at `";
  out += memory_dir.string();
  out += "`. This directory already exists \xE2\x80\x94 write to it directly with the Write tool (do not run mkdir or "
         "check for its existence).\n\n";
  out += kGuidance;
  out += "\n\n## MEMORY.md\n\n";
  if (kalvex::text::is_blank(index)) {
    out += "Your MEMORY.md is currently empty. When you save new memories, they will appear here.";
  } else {
    out += truncate_index(index).content;
  }
  return out;
}

}  // namespace kalvex_memory
