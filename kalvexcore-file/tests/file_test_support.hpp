#pragma once
// What the file package's tests share: a broadcaster that records, and the
// /api/fs group behind a real server on loopback with scratch roots.
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http_test_support.hpp"
#include "kalvex-testing/fixtures.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-file/routes.hpp"
#include "support/turn_capture.hpp"

namespace kalvexcore_file::test {

// The conversation tests' recording broadcaster; take() hands over what it
// holds and starts afresh.
class RecordingBroadcaster {
 public:
  std::shared_ptr<kalvexcore_conversation::testing::CapturingBroadcaster> sink =
      std::make_shared<kalvexcore_conversation::testing::CapturingBroadcaster>();
  std::vector<kalvex::realtime::WebSocketMessage> take() { return sink->take(); }
};

// A workspace root, a second allowed root, a folder outside both and a private
// temporary directory, with the routes served on loopback.
struct FileServer {
  kalvex::testkit::TempDir tmp;
  std::filesystem::path root = tmp / "root";
  std::filesystem::path outside = tmp / "outside";
  std::filesystem::path temp = tmp / "tmp";
  std::shared_ptr<RecordingBroadcaster> events = std::make_shared<RecordingBroadcaster>();
  std::shared_ptr<FileRouterState> state;
  std::unique_ptr<kalvex::http::test::TestServer> server;

  explicit FileServer(FileServiceOptions options = {}) {
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(outside);
    std::filesystem::create_directories(temp);
    options.temp_dir = temp;
    state = std::make_shared<FileRouterState>();
    state->allowed_roots = {root};
    state->file_service = std::make_shared<FileService>(events->sink, state->allowed_roots, std::move(options));
    state->watch_service = FileWatchService::create(events->sink).value();
    state->snapshot_service = std::make_shared<SnapshotService>(temp);
    Roots browse_roots{tmp.path()};
    state->browse_roots = BrowseRoots([browse_roots] { return browse_roots; });
    server = std::make_unique<kalvex::http::test::TestServer>(routes::file_routes(state));
  }
  ~FileServer() { server->stop(); }

  struct Answer {
    long status = 0;
    kalvex::json body;
    std::string text;
  };
  Answer post(const std::string& path, const kalvex::json& body) const {
    auto r = kalvex::http::test::http("POST", server->url(path), {"Content-Type: application/json"}, body.dump());
    Answer a{r.status, kalvex::json::parse(r.body, nullptr, false), r.body};
    return a;
  }
  Answer get(const std::string& path_and_query) const {
    auto r = kalvex::http::test::http("GET", server->url(path_and_query));
    return {r.status, kalvex::json::parse(r.body, nullptr, false), r.body};
  }
};

// Runs a shell command; its standard output, and the exit status in `status`.
inline std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int rc = ::pclose(p);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

inline std::string quote(const std::filesystem::path& p) { return "'" + p.native() + "'"; }

}  // namespace kalvexcore_file::test
