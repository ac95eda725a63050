#pragma once
// Records of the skill routes under /api/skills.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kalvexcore-common/record.hpp"

namespace kalvex::api {

// Where a listed skill comes from.
enum class SkillSourceResponse { Builtin, Custom, Cron, Extension };
KALVEX_ENUM(SkillSourceResponse, "builtin", "custom", "cron", "extension");

// Request bodies

struct ReadSkillInfoRequest {
  std::string skill_path;
  friend bool operator==(const ReadSkillInfoRequest&, const ReadSkillInfoRequest&) = default;
};
KALVEX_RECORD(ReadSkillInfoRequest);

struct ImportSkillRequest {
  std::string skill_path;
  friend bool operator==(const ImportSkillRequest&, const ImportSkillRequest&) = default;
};
KALVEX_RECORD(ImportSkillRequest);

struct ExportSkillRequest {
  std::string skill_path;
  std::string target_dir;
  friend bool operator==(const ExportSkillRequest&, const ExportSkillRequest&) = default;
};
KALVEX_RECORD(ExportSkillRequest);

struct ScanForSkillsRequest {
  std::string folder_path;
  friend bool operator==(const ScanForSkillsRequest&, const ScanForSkillsRequest&) = default;
};
KALVEX_RECORD(ScanForSkillsRequest);

// Body of the builtin rule and builtin skill routes.
struct ReadBuiltinResourceRequest {
  std::string file_name;
  friend bool operator==(const ReadBuiltinResourceRequest&, const ReadBuiltinResourceRequest&) = default;
};
KALVEX_RECORD(ReadBuiltinResourceRequest);

// `skills` may also be given as "enabled_skills"; giving both fails.
struct MaterializeSkillsRequest {
  std::string conversation_id;
  std::vector<std::string> skills;  // absent reads as empty
  friend bool operator==(const MaterializeSkillsRequest&, const MaterializeSkillsRequest&) = default;
};
KALVEX_RECORD(MaterializeSkillsRequest);

struct ReadAssistantRuleRequest {
  std::string assistant_id;
  std::optional<std::string> locale;
  friend bool operator==(const ReadAssistantRuleRequest&, const ReadAssistantRuleRequest&) = default;
};
KALVEX_RECORD(ReadAssistantRuleRequest);

struct WriteAssistantRuleRequest {
  std::string assistant_id;
  std::string content;
  std::optional<std::string> locale;
  friend bool operator==(const WriteAssistantRuleRequest&, const WriteAssistantRuleRequest&) = default;
};
KALVEX_RECORD(WriteAssistantRuleRequest);

struct AddExternalPathRequest {
  std::string name;
  std::string path;
  friend bool operator==(const AddExternalPathRequest&, const AddExternalPathRequest&) = default;
};
KALVEX_RECORD(AddExternalPathRequest);

struct RemoveExternalPathRequest {
  std::string path;
  friend bool operator==(const RemoveExternalPathRequest&, const RemoveExternalPathRequest&) = default;
};
KALVEX_RECORD(RemoveExternalPathRequest);

// Answers

struct SkillListItemResponse {
  std::string name;
  std::string description;
  std::string location;
  std::optional<std::string> relative_location;
  bool is_auto_inject = false;
  bool is_custom = false;
  SkillSourceResponse source = SkillSourceResponse::Custom;
  friend bool operator==(const SkillListItemResponse&, const SkillListItemResponse&) = default;
};
KALVEX_RECORD(SkillListItemResponse);

struct ReadSkillInfoResponse {
  std::string name;
  std::string description;
  friend bool operator==(const ReadSkillInfoResponse&, const ReadSkillInfoResponse&) = default;
};
KALVEX_RECORD(ReadSkillInfoResponse);

// One entry that could not be imported, with where and why.
struct ImportSkillFailureResponse {
  std::string source_name;
  std::string code;
  std::optional<std::string> error_path;
  std::optional<std::uint64_t> actual_bytes;
  std::optional<std::uint64_t> limit_bytes;
  std::optional<std::uint64_t> line;
  std::optional<std::uint64_t> column;
  friend bool operator==(const ImportSkillFailureResponse&, const ImportSkillFailureResponse&) = default;
};
KALVEX_RECORD(ImportSkillFailureResponse);

struct ImportSkillResponse {
  std::string skill_name;
  std::vector<std::string> skill_names;
  std::vector<ImportSkillFailureResponse> failed;
  friend bool operator==(const ImportSkillResponse&, const ImportSkillResponse&) = default;
};
KALVEX_RECORD(ImportSkillResponse);

// One entry of the skill import history.
struct SkillImportRecordResponse {
  std::string id;
  std::string operation_id;
  std::string source_label;
  std::optional<std::string> source_path;
  std::string source_name;
  std::optional<std::string> skill_id;
  std::optional<std::string> skill_name;
  std::string status;
  std::optional<std::string> error_code;
  std::optional<std::string> error_path;
  std::optional<std::uint64_t> actual_bytes;
  std::optional<std::uint64_t> limit_bytes;
  std::optional<std::uint64_t> line;
  std::optional<std::uint64_t> column;
  std::int64_t created_at = 0;
  friend bool operator==(const SkillImportRecordResponse&, const SkillImportRecordResponse&) = default;
};
KALVEX_RECORD(SkillImportRecordResponse);

struct SkillImportLimitsResponse {
  std::uint64_t max_file_bytes = 0;
  std::uint64_t max_total_bytes = 0;
  friend bool operator==(const SkillImportLimitsResponse&, const SkillImportLimitsResponse&) = default;
};
KALVEX_RECORD(SkillImportLimitsResponse);

struct SkillPathsResponse {
  std::string user_skills_dir;
  std::string builtin_skills_dir;
  friend bool operator==(const SkillPathsResponse&, const SkillPathsResponse&) = default;
};
KALVEX_RECORD(SkillPathsResponse);

struct ScannedSkillResponse {
  std::string name;
  std::string description;
  std::string path;
  friend bool operator==(const ScannedSkillResponse&, const ScannedSkillResponse&) = default;
};
KALVEX_RECORD(ScannedSkillResponse);

// One external skill folder with the skills found in it.
struct ExternalSkillSourceResponse {
  std::string name;
  std::string path;
  std::string source;
  std::uint64_t skill_count = 0;
  std::vector<ScannedSkillResponse> skills;
  friend bool operator==(const ExternalSkillSourceResponse&, const ExternalSkillSourceResponse&) = default;
};
KALVEX_RECORD(ExternalSkillSourceResponse);

struct NamedPathResponse {
  std::string name;
  std::string path;
  friend bool operator==(const NamedPathResponse&, const NamedPathResponse&) = default;
};
KALVEX_RECORD(NamedPathResponse);

struct ScanForSkillsResponse {
  std::vector<ScannedSkillResponse> skills;
  friend bool operator==(const ScanForSkillsResponse&, const ScanForSkillsResponse&) = default;
};
KALVEX_RECORD(ScanForSkillsResponse);

// One skill made available to an agent.
struct MaterializedSkillRef {
  std::string name;
  std::string source_path;
  friend bool operator==(const MaterializedSkillRef&, const MaterializedSkillRef&) = default;
};
KALVEX_RECORD(MaterializedSkillRef);

struct MaterializeSkillsResponse {
  std::vector<MaterializedSkillRef> skills;
  friend bool operator==(const MaterializeSkillsResponse&, const MaterializeSkillsResponse&) = default;
};
KALVEX_RECORD(MaterializeSkillsResponse);

}  // namespace kalvex::api
