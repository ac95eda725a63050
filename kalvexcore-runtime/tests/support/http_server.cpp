#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace kalvex_test {

HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 64);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  acceptor_.join();
  for (auto& t : workers_) t.join();
  ::close(listen_fd_);
}

std::string HttpServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<HttpRequestRecord> HttpServer::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::size_t HttpServer::count(const std::string& path) const {
  std::lock_guard lk(mu_);
  return static_cast<std::size_t>(
      std::count_if(requests_.begin(), requests_.end(), [&](const HttpRequestRecord& r) { return r.path == path; }));
}

bool HttpServer::wait_stopped(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [this] { return stopping_; });
}

void HttpServer::accept_loop() {
  while (true) {
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lk(mu_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpServer::serve(int fd) {
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    req.append(buf, static_cast<size_t>(n));
  }
  HttpRequestRecord rec;
  const auto sp1 = req.find(' ');
  const auto sp2 = req.find(' ', sp1 + 1);
  rec.path = req.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string lower = req;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (const auto ua = lower.find("\r\nuser-agent:"); ua != std::string::npos) {
    const auto start = req.find_first_not_of(' ', ua + 13);
    rec.user_agent = req.substr(start, req.find("\r\n", start) - start);
  }
  {
    std::lock_guard lk(mu_);
    requests_.push_back(rec);
  }
  const HttpResponse resp = handler_(rec.path);
  if (resp.delay_before.count() > 0 && wait_stopped(resp.delay_before)) {
    ::close(fd);
    return;
  }
  std::string head = "HTTP/1.1 " + std::to_string(resp.status) + (resp.status < 400 ? " OK" : " Error") + "\r\n";
  if (resp.content_length) head += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  const auto send_all = [&](const char* p, size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  };
  if (send_all(head.data(), head.size())) {
    size_t off = 0;
    while (off < resp.body.size()) {
      if (resp.stall_after && off >= *resp.stall_after) {
        wait_stopped(std::chrono::hours(1));
        break;
      }
      size_t n = std::min(resp.part_size, resp.body.size() - off);
      if (resp.stall_after) n = std::min(n, *resp.stall_after - off > 0 ? *resp.stall_after - off : n);
      if (!send_all(resp.body.data() + off, n)) break;
      off += n;
      if (off < resp.body.size()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace kalvex_test
