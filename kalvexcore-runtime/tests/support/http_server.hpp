#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for download tests: fixed answers,
// bodies sent in parts, pauses and stalls, and a record of every request.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kalvex_test {

struct HttpResponse {
  int status = 200;
  std::string body;
  std::size_t part_size = 1 << 20;
  bool content_length = true;
  std::chrono::milliseconds delay_before{0};
  std::optional<std::size_t> stall_after;  // stop sending after this many bytes until the server stops
};

struct HttpRequestRecord {
  std::string path;
  std::string user_agent;
};

class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const std::string& path)>;
  explicit HttpServer(Handler handler);
  ~HttpServer();
  std::string base() const;
  std::vector<HttpRequestRecord> requests() const;
  std::size_t count(const std::string& path) const;

 private:
  void accept_loop();
  void serve(int fd);
  bool wait_stopped(std::chrono::milliseconds d);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<HttpRequestRecord> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace kalvex_test
