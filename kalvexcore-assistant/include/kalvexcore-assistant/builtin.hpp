#pragma once
// The builtin assistant catalogue: the preset assistants shipped with the
// server. A manifest ("assistants.json"), one Markdown rule text per
// assistant and locale ("rules/") and one avatar image each ("avatars/"),
// compiled into the program; KALVEX_BUILTIN_ASSISTANTS_PATH names a directory
// of the same layout that replaces the whole tree (nothing is taken from the
// embedded one then).
//
//   auto registry = std::make_shared<const BuiltinAssistantRegistry>(BuiltinAssistantRegistry::load());
//   if (registry->has("word-creator")) auto rule = registry->rule_bytes("word-creator", "en-US");
//
// Loading never fails: trouble is logged and the catalogue is empty. The
// registry is immutable once built, so any thread may read it without a lock.
// With a directory source the rule and avatar reads are plain file reads on
// the calling thread: call them from blocking work.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kalvexcore-common/fs.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/record.hpp"

namespace kalvexcore_assistant {

// One entry of the manifest; also readable as an array of its members in
// this order (the three required ones must be given).
struct BuiltinAssistant {
  std::string id;
  std::string name;
  std::map<std::string, std::string> name_i18n;
  std::optional<std::string> description;
  std::map<std::string, std::string> description_i18n;
  std::optional<std::string> avatar;  // relative asset path of the image
  std::string agent_ref;
  std::vector<std::string> enabled_skills;
  std::vector<std::string> custom_skill_names;
  std::vector<std::string> disabled_builtin_skills;
  std::optional<std::string> rule_file;  // path template; "{locale}" stands for the locale tag
  std::vector<std::string> prompts;
  std::map<std::string, std::vector<std::string>> prompts_i18n;
  std::vector<std::string> models;
  std::int32_t sort_order = 0;
  bool default_enabled = false;
  friend bool operator==(const BuiltinAssistant&, const BuiltinAssistant&) = default;
};
KALVEX_RECORD(BuiltinAssistant);

struct BuiltinManifest {
  std::string version;  // read and dropped
  std::vector<BuiltinAssistant> assistants;
  friend bool operator==(const BuiltinManifest&, const BuiltinManifest&) = default;
};
KALVEX_RECORD(BuiltinManifest);

// An avatar image as the assistant service hands it out: the file's bytes
// and its extension in lower case (absent when the name has none).
struct AvatarAsset {
  std::string bytes;
  std::optional<std::string> extension;
  friend bool operator==(const AvatarAsset&, const AvatarAsset&) = default;
};

// The manifest of a parsed JSON value, or the reader's message. An entry
// that still carries the retired "skill_file" key refuses the whole manifest.
std::expected<BuiltinManifest, std::string> parse_manifest_value(const kalvex::json& value);
// The same from JSON text, in which a key given twice keeps its last value.
std::expected<BuiltinManifest, std::string> parse_manifest_str(std::string_view text);

class BuiltinAssistantRegistry {
 public:
  // The directory of KALVEX_BUILTIN_ASSISTANTS_PATH when that path exists,
  // else the embedded tree.
  static BuiltinAssistantRegistry load();
  static BuiltinAssistantRegistry load_embedded();
  static BuiltinAssistantRegistry load_from_dir(const std::filesystem::path& dir);
  // The entries of `manifest` over a source (none: the embedded tree); a
  // later entry with the same id replaces an earlier one.
  static BuiltinAssistantRegistry from_manifest(BuiltinManifest manifest,
                                                std::optional<std::filesystem::path> source_dir);

  // Every entry, in no defined order.
  auto all() const { return std::views::values(entries_); }
  std::size_t size() const { return entries_.size(); }
  bool has(std::string_view id) const { return find(id) != nullptr; }
  const BuiltinAssistant* find(std::string_view id) const;

  // The rule file of the assistant for the locale (the locale put in place
  // of every "{locale}" of its template, unchanged), or none. A locale that
  // could leave the rules folder (a slash, a backslash, "..") finds none.
  std::optional<std::string> rule_bytes(std::string_view id, std::string_view locale) const;
  // The avatar image and its lower-case extension, or none when the id is
  // not builtin, has no avatar, or its avatar is not a path (an emoji).
  std::optional<AvatarAsset> avatar_asset(std::string_view id) const;
  // A file of the current source by relative path. In the embedded tree
  // paths compare part by part and ".." is never resolved. A directory's
  // file is read as kalvex::read_file_bytes reads it: none for what is no
  // regular file, or holds more than `limit` bytes.
  std::optional<std::string> read_asset(std::string_view relative_path,
                                        std::size_t limit = kalvex::kNoReadLimit) const;

  // None for the embedded tree.
  const std::optional<std::filesystem::path>& source_dir() const { return source_dir_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::optional<std::filesystem::path> source_dir_;
  std::unordered_map<std::string, BuiltinAssistant, Hash, std::equal_to<>> entries_;
};

}  // namespace kalvexcore_assistant
