#include "api-types/office.hpp"

namespace kalvex::api {

KALVEX_RECORD_FIELDS(StartPreviewRequest) {
  f.field(&R::file_path, "file_path");
  f.field(&R::workspace, "workspace");
}

KALVEX_RECORD_FIELDS(StopPreviewRequest) { f.field(&R::file_path, "file_path"); }

KALVEX_RECORD_FIELDS(PreviewHistoryTargetDto) {
  f.field(&R::content_type, "content_type");
  f.field(&R::file_path, "file_path");
  f.field(&R::workspace, "workspace");
  f.field(&R::file_name, "file_name");
  f.field(&R::title, "title");
  f.field(&R::language, "language");
  f.field(&R::conversation_id, "conversation_id");
}

KALVEX_RECORD_FIELDS(ListSnapshotsRequest) { f.field(&R::target, "target"); }

KALVEX_RECORD_FIELDS(SaveSnapshotRequest) {
  f.field(&R::target, "target");
  f.field(&R::content, "content");
}

KALVEX_RECORD_FIELDS(GetSnapshotContentRequest) {
  f.field(&R::target, "target");
  f.field(&R::snapshot_id, "snapshot_id");
}

KALVEX_RECORD_FIELDS(DocumentConversionRequest) {
  f.field(&R::file_path, "file_path");
  f.field(&R::to, "to");
  f.field(&R::workspace, "workspace");
}

KALVEX_RECORD_FIELDS(PreviewSnapshotInfoDto) {
  f.field(&R::id, "id");
  f.field(&R::label, "label");
  f.field(&R::created_at, "created_at");
  f.field(&R::size, "size");
  f.field(&R::content_type, "content_type");
  f.field(&R::file_name, "file_name");
  f.field(&R::file_path, "file_path");
}

KALVEX_RECORD_FIELDS(SnapshotContentResponse) {
  f.field(&R::snapshot, "snapshot");
  f.field(&R::content, "content");
}

KALVEX_RECORD_FIELDS(PreviewUrlResponse) {
  f.field(&R::url, "url");
  f.field(&R::error, "error");
}

KALVEX_RECORD_FIELDS(ConversionResultDto) {
  f.field(&R::success, "success");
  f.field(&R::data, "data");
  f.field(&R::error, "error");
}

KALVEX_RECORD_FIELDS(DocumentConversionResponse) {
  f.field(&R::to, "to");
  f.field(&R::result, "result");
}

KALVEX_RECORD_FIELDS(CellCoord) {
  f.field(&R::r, "r");
  f.field(&R::c, "c");
}

KALVEX_RECORD_FIELDS(ExcelMergeRange) {
  f.field(&R::s, "s");
  f.field(&R::e, "e");
}

KALVEX_RECORD_FIELDS(ExcelSheetImage) {
  f.field(&R::row, "row");
  f.field(&R::col, "col");
  f.field(&R::src, "src");
  f.field(&R::width, "width").null_when_absent();
  f.field(&R::height, "height").null_when_absent();
  f.field(&R::alt, "alt");
}

KALVEX_RECORD_FIELDS(ExcelSheetData) {
  f.field(&R::name, "name");
  f.field(&R::data, "data");
  f.field(&R::merges, "merges");
  f.field(&R::images, "images");
}

KALVEX_RECORD_FIELDS(ExcelWorkbookData) { f.field(&R::sheets, "sheets"); }

}  // namespace kalvex::api
