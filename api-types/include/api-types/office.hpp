#pragma once
// Records of the office routes: live previews of Word, Excel and PowerPoint
// files, the preview history and document conversion. The history entries are
// also kept as a JSON array of `PreviewSnapshotInfoDto` in the history's index
// file and read back with the same rules.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kalvexcore-common/record.hpp"

namespace kalvex::api {

// The kind of content a preview or preview-history entry holds.
enum class PreviewContentType { Markdown, Diff, Code, Html, Pdf, Ppt, Word, Excel, Image, Url };
KALVEX_ENUM(PreviewContentType, "markdown", "diff", "code", "html", "pdf", "ppt", "word", "excel", "image", "url");

// The output format of a document conversion.
enum class ConversionTarget { Markdown, ExcelJson, PptJson };
KALVEX_ENUM(ConversionTarget, "markdown", "excel-json", "ppt-json");

// State of a running live preview, as carried by the preview status events.
enum class PreviewState { Starting, Ready, Error };
KALVEX_ENUM(PreviewState, "starting", "ready", "error");

// Request bodies

struct StartPreviewRequest {
  std::string file_path;
  std::optional<std::string> workspace;
  friend bool operator==(const StartPreviewRequest&, const StartPreviewRequest&) = default;
};
KALVEX_RECORD(StartPreviewRequest);

struct StopPreviewRequest {
  std::string file_path;
  friend bool operator==(const StopPreviewRequest&, const StopPreviewRequest&) = default;
};
KALVEX_RECORD(StopPreviewRequest);

// Names the thing whose preview history is meant.
struct PreviewHistoryTargetDto {
  PreviewContentType content_type = PreviewContentType::Markdown;
  std::optional<std::string> file_path;
  std::optional<std::string> workspace;
  std::optional<std::string> file_name;
  std::optional<std::string> title;
  std::optional<std::string> language;
  std::optional<std::string> conversation_id;
  friend bool operator==(const PreviewHistoryTargetDto&, const PreviewHistoryTargetDto&) = default;
};
KALVEX_RECORD(PreviewHistoryTargetDto);

struct ListSnapshotsRequest {
  PreviewHistoryTargetDto target;
  friend bool operator==(const ListSnapshotsRequest&, const ListSnapshotsRequest&) = default;
};
KALVEX_RECORD(ListSnapshotsRequest);

struct SaveSnapshotRequest {
  PreviewHistoryTargetDto target;
  std::string content;
  friend bool operator==(const SaveSnapshotRequest&, const SaveSnapshotRequest&) = default;
};
KALVEX_RECORD(SaveSnapshotRequest);

struct GetSnapshotContentRequest {
  PreviewHistoryTargetDto target;
  std::string snapshot_id;
  friend bool operator==(const GetSnapshotContentRequest&, const GetSnapshotContentRequest&) = default;
};
KALVEX_RECORD(GetSnapshotContentRequest);

struct DocumentConversionRequest {
  std::string file_path;
  ConversionTarget to = ConversionTarget::Markdown;
  std::optional<std::string> workspace;
  friend bool operator==(const DocumentConversionRequest&, const DocumentConversionRequest&) = default;
};
KALVEX_RECORD(DocumentConversionRequest);

// Answers

// One saved preview-history entry.
struct PreviewSnapshotInfoDto {
  std::string id;
  std::string label;
  std::int64_t created_at = 0;
  std::uint64_t size = 0;  // bytes
  PreviewContentType content_type = PreviewContentType::Markdown;
  std::optional<std::string> file_name;
  std::optional<std::string> file_path;
  friend bool operator==(const PreviewSnapshotInfoDto&, const PreviewSnapshotInfoDto&) = default;
};
KALVEX_RECORD(PreviewSnapshotInfoDto);

struct SnapshotContentResponse {
  PreviewSnapshotInfoDto snapshot;
  std::string content;
  friend bool operator==(const SnapshotContentResponse&, const SnapshotContentResponse&) = default;
};
KALVEX_RECORD(SnapshotContentResponse);

struct PreviewUrlResponse {
  std::string url;
  std::optional<std::string> error;
  friend bool operator==(const PreviewUrlResponse&, const PreviewUrlResponse&) = default;
};
KALVEX_RECORD(PreviewUrlResponse);

// `data` holds an `ExcelWorkbookData` value for the "excel-json" target.
struct ConversionResultDto {
  bool success = false;
  std::optional<json> data;
  std::optional<std::string> error;
  friend bool operator==(const ConversionResultDto&, const ConversionResultDto&) = default;
};
KALVEX_RECORD(ConversionResultDto);

struct DocumentConversionResponse {
  std::string to;  // the requested target text
  ConversionResultDto result;
  friend bool operator==(const DocumentConversionResponse&, const DocumentConversionResponse&) = default;
};
KALVEX_RECORD(DocumentConversionResponse);

struct CellCoord {
  std::uint32_t r = 0;  // row
  std::uint32_t c = 0;  // column
  friend bool operator==(const CellCoord&, const CellCoord&) = default;
};
KALVEX_RECORD(CellCoord);

// A merged range, from its first cell `s` to its last cell `e`.
struct ExcelMergeRange {
  CellCoord s;
  CellCoord e;
  friend bool operator==(const ExcelMergeRange&, const ExcelMergeRange&) = default;
};
KALVEX_RECORD(ExcelMergeRange);

// `width` and `height` are written as null when unknown.
struct ExcelSheetImage {
  std::uint32_t row = 0;
  std::uint32_t col = 0;
  std::string src;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> alt;
  friend bool operator==(const ExcelSheetImage&, const ExcelSheetImage&) = default;
};
KALVEX_RECORD(ExcelSheetImage);

struct ExcelSheetData {
  std::string name;
  std::vector<std::vector<json>> data;  // rows of cell values
  std::optional<std::vector<ExcelMergeRange>> merges;
  std::optional<std::vector<ExcelSheetImage>> images;
  friend bool operator==(const ExcelSheetData&, const ExcelSheetData&) = default;
};
KALVEX_RECORD(ExcelSheetData);

struct ExcelWorkbookData {
  std::vector<ExcelSheetData> sheets;
  friend bool operator==(const ExcelWorkbookData&, const ExcelWorkbookData&) = default;
};
KALVEX_RECORD(ExcelWorkbookData);

}  // namespace kalvex::api
