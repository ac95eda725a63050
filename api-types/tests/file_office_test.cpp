#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api-types/file.hpp"
#include "api-types/office.hpp"
#include "record_checks.hpp"

namespace kalvex::api::file_office_test {

using Kind = JsonReadError::Kind;
using record_checks::read_failure;
using record_checks::expect_enum_texts;

TEST(FileOfficeRecords, EnumTexts) {
  expect_enum_texts<FileChangeOperation>({"create", "modify", "delete"});
  expect_enum_texts<SnapshotMode>({"git-repo", "snapshot"});
  expect_enum_texts<PreviewContentType>({"markdown", "diff", "code", "html", "pdf", "ppt", "word", "excel", "image", "url"});
  expect_enum_texts<ConversionTarget>({"markdown", "excel-json", "ppt-json"});
  expect_enum_texts<PreviewState>({"starting", "ready", "error"});
  for (const char* wrong : {"excel_json", "Excel-json", "json"}) EXPECT_FALSE(enum_from_text<ConversionTarget>(wrong));
  for (const char* wrong : {"git_repo", "Snapshot"}) EXPECT_FALSE(enum_from_text<SnapshotMode>(wrong));
}

TEST(FileOfficeRecords, FileRequestBodies) {
  for (const char* op : {R"("rename")", R"("Create")", R"("")", "null", "0"}) {
    const std::string body = std::string(R"({"workspace":"/w","file_path":"a","operation":)") + op + "}";
    EXPECT_EQ(read_failure<SnapshotDiscardRequest>(body).path, "$.operation") << body;
  }
  auto discard = from_json_text<SnapshotDiscardRequest>(R"({"workspace":"/w","file_path":"a","operation":"delete"})");
  ASSERT_TRUE(discard);
  EXPECT_EQ(discard->operation, FileChangeOperation::Delete);

  EXPECT_EQ(read_failure<ZipRequest>(R"({"path":"/o.zip"})").path, "$.files");
  auto zip = from_json_text<ZipRequest>(R"({"path":"/o.zip","request_id":null,"files":[{"name":"a.txt"}]})");
  ASSERT_TRUE(zip);
  EXPECT_EQ(zip->request_id, std::nullopt);
  ASSERT_EQ(zip->files.size(), 1u);
  EXPECT_EQ(zip->files[0], (ZipFileEntry{"a.txt", std::nullopt, std::nullopt}));
  EXPECT_EQ(read_failure<ZipRequest>(R"({"path":"p","files":[{"name":"a","content":1}]})").path,
            "$.files[0].content");

  auto copy = from_json_text<CopyFilesRequest>(R"({"file_paths":["/a","/b"],"workspace":"/w"})");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->source_root, std::nullopt);
  EXPECT_EQ(read_failure<CopyFilesRequest>(R"({"workspace":"/w"})").path, "$.file_paths");
  EXPECT_EQ(read_failure<WriteFileRequest>(R"({"path":"p","data":"x","data":"y"})").kind, Kind::DuplicateKey);
  EXPECT_EQ(read_failure<RenameRequest>(R"({"path":"p","newName":"n"})").path, "$.new_name");
  EXPECT_EQ(read_failure<GetFilesByDirRequest>(R"({"dir":"d"})").path, "$.root");

  const QueryParams browse{{"path", "/home"}, {"show_files", "true"}};
  auto q = from_query<BrowseDirectoryQuery>(browse);
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, (BrowseDirectoryQuery{"/home", "true"}));
  auto none = from_query<BrowseDirectoryQuery>(QueryParams{});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, BrowseDirectoryQuery{});
}

TEST(FileOfficeRecords, FileAnswers) {
  BrowseDirectoryResponse b{"/", std::nullopt, {{"home", "/home", true, false, std::nullopt, 5}}, false, false,
                            true};
  EXPECT_EQ(to_json_text(b),
            R"({"currentPath":"/","items":[{"name":"home","path":"/home","isDirectory":true,"isFile":false,)"
            R"("modified":5}],"canGoUp":false,"truncated":false,"isRoot":true})");
  BrowseDirectoryResponse sub{"/home", "/", {{"a.txt", "/home/a.txt", false, true, 18446744073709551615u, -1}},
                              true, true, std::nullopt};
  EXPECT_EQ(to_json_text(sub),
            R"({"currentPath":"/home","parentPath":"/","items":[{"name":"a.txt","path":"/home/a.txt",)"
            R"("isDirectory":false,"isFile":true,"size":18446744073709551615,"modified":-1}],"canGoUp":true,)"
            R"("truncated":true})");

  DirOrFileResponse file{"a", "/w/d/a", "d/a", false, true, std::nullopt};
  DirOrFileResponse empty_dir{"e", "/w/e", "e", true, false, std::vector<DirOrFileResponse>{}};
  DirOrFileResponse dir{"d", "/w/d", "d", true, false, std::vector<DirOrFileResponse>{file}};
  EXPECT_EQ(to_json_text(std::vector<DirOrFileResponse>{dir, empty_dir}),
            R"([{"name":"d","full_path":"/w/d","relative_path":"d","is_dir":true,"is_file":false,"children":[)"
            R"({"name":"a","full_path":"/w/d/a","relative_path":"d/a","is_dir":false,"is_file":true}]},)"
            R"({"name":"e","full_path":"/w/e","relative_path":"e","is_dir":true,"is_file":false,"children":[]}])");

  EXPECT_EQ(to_json_text(SnapshotInfoResponse{SnapshotMode::Snapshot, std::nullopt}),
            R"({"mode":"snapshot","branch":null})");
  EXPECT_EQ(to_json_text(SnapshotInfoResponse{SnapshotMode::GitRepo, "main"}), R"({"mode":"git-repo","branch":"main"})");
  EXPECT_EQ(to_json_text(SnapshotCompareResponse{{{"/w/a", "a", FileChangeOperation::Create}}, {}}),
            R"({"staged":[{"file_path":"/w/a","relative_path":"a","operation":"create"}],"unstaged":[]})");
  EXPECT_EQ(to_json_text(FileMetadataResponse{"a", "/a", 3, "file", 7, std::nullopt}),
            R"({"name":"a","path":"/a","size":3,"type":"file","last_modified":7})");
  EXPECT_EQ(to_json_text(CopyFilesResponse{{"/a"}, {}}), R"({"copied_files":["/a"],"failed_files":[]})");
  EXPECT_EQ(to_json_text(WorkspaceFlatFileResponse{"a", "/w/a", "a"}),
            R"({"name":"a","full_path":"/w/a","relative_path":"a"})");
  EXPECT_EQ(to_json_text(RenameResponse{"/w/b"}), R"({"new_path":"/w/b"})");
}

TEST(FileOfficeRecords, PreviewHistory) {
  auto only_type = from_json_text<PreviewHistoryTargetDto>(R"({"content_type":"excel"})");
  ASSERT_TRUE(only_type);
  PreviewHistoryTargetDto expected;
  expected.content_type = PreviewContentType::Excel;
  EXPECT_EQ(*only_type, expected);
  EXPECT_EQ(read_failure<PreviewHistoryTargetDto>(R"({"file_path":"/a"})").path, "$.content_type");
  EXPECT_EQ(read_failure<SaveSnapshotRequest>(R"({"target":{"content_type":"docx"},"content":""})").path,
            "$.target.content_type");
  EXPECT_EQ(read_failure<GetSnapshotContentRequest>(R"({"target":{"content_type":"word"}})").path, "$.snapshot_id");

  // The index file holds a JSON array of entries, read back with the same rules.
  const std::vector<PreviewSnapshotInfoDto> index{
      {"s1", "First", 10, 42, PreviewContentType::Markdown, std::nullopt, std::nullopt},
      {"s2", "Second", 11, 0, PreviewContentType::Word, "a.docx", "/w/a.docx"}};
  const std::string text = to_json_text(index);
  EXPECT_EQ(text,
            R"([{"id":"s1","label":"First","created_at":10,"size":42,"content_type":"markdown"},)"
            R"({"id":"s2","label":"Second","created_at":11,"size":0,"content_type":"word","file_name":"a.docx",)"
            R"("file_path":"/w/a.docx"}])");
  auto back = from_json_text<std::vector<PreviewSnapshotInfoDto>>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, index);
  EXPECT_EQ(read_failure<std::vector<PreviewSnapshotInfoDto>>(
                R"([{"id":"s","label":"l","created_at":1,"size":-1,"content_type":"pdf"}])")
                .path,
            "$[0].size");

  EXPECT_EQ(to_json_text(SnapshotContentResponse{index[0], "# hi"}),
            R"({"snapshot":{"id":"s1","label":"First","created_at":10,"size":42,"content_type":"markdown"},)"
            R"("content":"# hi"})");
  EXPECT_EQ(to_json_text(PreviewUrlResponse{"http://127.0.0.1:1/p", std::nullopt}), R"({"url":"http://127.0.0.1:1/p"})");
}

TEST(FileOfficeRecords, ConversionAndWorkbook) {
  auto req = from_json_text<DocumentConversionRequest>(R"({"file_path":"/a.xlsx","to":"excel-json"})");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->to, ConversionTarget::ExcelJson);
  EXPECT_EQ(read_failure<DocumentConversionRequest>(R"({"file_path":"/a","to":"pdf"})").kind, Kind::InvalidValue);

  ExcelSheetData sheet;
  sheet.name = "S";
  sheet.data = {{json(1), json("x"), json(nullptr)}, {}};
  sheet.merges = std::vector<ExcelMergeRange>{{{0, 0}, {1, 2}}};
  sheet.images = std::vector<ExcelSheetImage>{{3, 4, "data:image/png;base64,AA", std::nullopt, std::nullopt,
                                               std::nullopt}};
  ExcelWorkbookData book{{sheet}};
  EXPECT_EQ(to_json_text(book),
            R"({"sheets":[{"name":"S","data":[[1,"x",null],[]],"merges":[{"s":{"r":0,"c":0},"e":{"r":1,"c":2}}],)"
            R"("images":[{"row":3,"col":4,"src":"data:image/png;base64,AA","width":null,"height":null}]}]})");
  ExcelSheetImage sized{0, 1, "i.png", 640, 480, "chart"};
  EXPECT_EQ(to_json_text(sized), R"({"row":0,"col":1,"src":"i.png","width":640,"height":480,"alt":"chart"})");
  EXPECT_EQ(to_json_text(ExcelSheetData{"Empty", {}, std::nullopt, std::nullopt}), R"({"name":"Empty","data":[]})");

  DocumentConversionResponse ok{"excel-json", {true, to_json_value(book), std::nullopt}};
  EXPECT_EQ(to_json_text(ok).substr(0, 52), R"({"to":"excel-json","result":{"success":true,"data":{)");
  DocumentConversionResponse failed{"ppt-json", {false, std::nullopt, "unsupported file"}};
  EXPECT_EQ(to_json_text(failed), R"({"to":"ppt-json","result":{"success":false,"error":"unsupported file"}})");
}

}  // namespace kalvex::api::file_office_test
