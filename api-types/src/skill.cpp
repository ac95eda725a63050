#include "api-types/skill.hpp"

namespace kalvex::api {

KALVEX_RECORD_FIELDS(ReadSkillInfoRequest) { f.field(&R::skill_path, "skill_path"); }

KALVEX_RECORD_FIELDS(ImportSkillRequest) { f.field(&R::skill_path, "skill_path"); }

KALVEX_RECORD_FIELDS(ExportSkillRequest) {
  f.field(&R::skill_path, "skill_path");
  f.field(&R::target_dir, "target_dir");
}

KALVEX_RECORD_FIELDS(ScanForSkillsRequest) { f.field(&R::folder_path, "folder_path"); }

KALVEX_RECORD_FIELDS(ReadBuiltinResourceRequest) { f.field(&R::file_name, "file_name"); }

KALVEX_RECORD_FIELDS(MaterializeSkillsRequest) {
  f.field(&R::conversation_id, "conversation_id");
  f.field(&R::skills, "skills").alias("enabled_skills").optional();
}

KALVEX_RECORD_FIELDS(ReadAssistantRuleRequest) {
  f.field(&R::assistant_id, "assistant_id");
  f.field(&R::locale, "locale");
}

KALVEX_RECORD_FIELDS(WriteAssistantRuleRequest) {
  f.field(&R::assistant_id, "assistant_id");
  f.field(&R::content, "content");
  f.field(&R::locale, "locale");
}

KALVEX_RECORD_FIELDS(AddExternalPathRequest) {
  f.field(&R::name, "name");
  f.field(&R::path, "path");
}

KALVEX_RECORD_FIELDS(RemoveExternalPathRequest) { f.field(&R::path, "path"); }

KALVEX_RECORD_FIELDS(SkillListItemResponse) {
  f.field(&R::name, "name");
  f.field(&R::description, "description");
  f.field(&R::location, "location");
  f.field(&R::relative_location, "relative_location");
  f.field(&R::is_auto_inject, "is_auto_inject");
  f.field(&R::is_custom, "is_custom");
  f.field(&R::source, "source");
}

KALVEX_RECORD_FIELDS(ReadSkillInfoResponse) {
  f.field(&R::name, "name");
  f.field(&R::description, "description");
}

KALVEX_RECORD_FIELDS(ImportSkillFailureResponse) {
  f.field(&R::source_name, "source_name");
  f.field(&R::code, "code");
  f.field(&R::error_path, "error_path");
  f.field(&R::actual_bytes, "actual_bytes");
  f.field(&R::limit_bytes, "limit_bytes");
  f.field(&R::line, "line");
  f.field(&R::column, "column");
}

KALVEX_RECORD_FIELDS(ImportSkillResponse) {
  f.field(&R::skill_name, "skill_name");
  f.field(&R::skill_names, "skill_names").defaulted().omit_when_empty();
  f.field(&R::failed, "failed").defaulted().omit_when_empty();
}

KALVEX_RECORD_FIELDS(SkillImportRecordResponse) {
  f.field(&R::id, "id");
  f.field(&R::operation_id, "operation_id");
  f.field(&R::source_label, "source_label");
  f.field(&R::source_path, "source_path");
  f.field(&R::source_name, "source_name");
  f.field(&R::skill_id, "skill_id");
  f.field(&R::skill_name, "skill_name");
  f.field(&R::status, "status");
  f.field(&R::error_code, "error_code");
  f.field(&R::error_path, "error_path");
  f.field(&R::actual_bytes, "actual_bytes");
  f.field(&R::limit_bytes, "limit_bytes");
  f.field(&R::line, "line");
  f.field(&R::column, "column");
  f.field(&R::created_at, "created_at");
}

KALVEX_RECORD_FIELDS(SkillImportLimitsResponse) {
  f.field(&R::max_file_bytes, "max_file_bytes");
  f.field(&R::max_total_bytes, "max_total_bytes");
}

KALVEX_RECORD_FIELDS(SkillPathsResponse) {
  f.field(&R::user_skills_dir, "user_skills_dir");
  f.field(&R::builtin_skills_dir, "builtin_skills_dir");
}

KALVEX_RECORD_FIELDS(ScannedSkillResponse) {
  f.field(&R::name, "name");
  f.field(&R::description, "description");
  f.field(&R::path, "path");
}

KALVEX_RECORD_FIELDS(ExternalSkillSourceResponse) {
  f.field(&R::name, "name");
  f.field(&R::path, "path");
  f.field(&R::source, "source");
  f.field(&R::skill_count, "skill_count");
  f.field(&R::skills, "skills");
}

KALVEX_RECORD_FIELDS(NamedPathResponse) {
  f.field(&R::name, "name");
  f.field(&R::path, "path");
}

KALVEX_RECORD_FIELDS(ScanForSkillsResponse) { f.field(&R::skills, "skills"); }

KALVEX_RECORD_FIELDS(MaterializedSkillRef) {
  f.field(&R::name, "name");
  f.field(&R::source_path, "source_path");
}

KALVEX_RECORD_FIELDS(MaterializeSkillsResponse) { f.field(&R::skills, "skills"); }

}  // namespace kalvex::api
