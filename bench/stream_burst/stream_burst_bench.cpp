// A stream's deltas from the vendor's write to a /ws client's receive,
// through the built server in local mode with a built-in-engine conversation:
// - paced at one delta a millisecond: the latency of each delta, p50 and p99,
//   against the same bytes written with the same pacing into a pipe and read
//   straight from it in the same run (goal: p99 <= 5 ms);
// - a burst of 2,000 deltas in one write: the deltas the client received
//   divided by those sent (goal 1.0);
// - a /ws client that reads nothing while bursts stream: the server's
//   resident memory before it came, while it is stuck, and once the server
//   has closed it (what it held should be given back).
// The vendor is a thread of this process serving chat completions over
// loopback; the client is a plain WebSocket reader on a thread of its own.
// Both read one steady clock, so the latencies need no clock alignment.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../support/bench_server.hpp"
#include "kalvexcore-common/json.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kalvex::json;

constexpr int kPaced = 1000;
constexpr int kBurst = 2000;
constexpr int kRounds = 3;

// Delta `i`: 20 bytes, its index readable back from the text.
std::string delta(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "d%06d-abcdefghijk ", i);
  return buf;
}

std::string sse_delta(int i) {
  return "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":"
         "{\"content\":\"" + delta(i) + "\"},\"finish_reason\":null}]}\n\n";
}

const std::string kSseEnd =
    "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{},"
    "\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":3}}\n\ndata: [DONE]\n\n";

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) {
      const ssize_t w = ::write(fd, bytes.data(), bytes.size());
      if (w <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(w));
      continue;
    }
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Receive stamps per delta index, first seen wins.
struct Stamps {
  explicit Stamps(int n) : at(static_cast<std::size_t>(n)) {}
  std::vector<Clock::time_point> at;
  std::vector<bool> seen = std::vector<bool>(at.size());
  int count = 0;
  // Every "d<6 digits>-" in `text`.
  void mark(std::string_view text, Clock::time_point when) {
    for (std::size_t p = text.find('d'); p != std::string_view::npos && p + 8 <= text.size(); p = text.find('d', p + 1)) {
      if (text[p + 7] != '-') continue;
      int i = 0;
      bool digits = true;
      for (std::size_t k = p + 1; k < p + 7; ++k) {
        if (text[k] < '0' || text[k] > '9') digits = false;
        i = i * 10 + (text[k] - '0');
      }
      if (!digits || i >= static_cast<int>(at.size()) || seen[static_cast<std::size_t>(i)]) continue;
      seen[static_cast<std::size_t>(i)] = true;
      at[static_cast<std::size_t>(i)] = when;
      ++count;
    }
  }
};

// Writes the deltas paced (one every millisecond) or all at once, stamping
// each write.
void write_deltas(int fd, int n, bool paced, std::vector<Clock::time_point>& sent, bool chunked) {
  auto frame = [chunked](const std::string& bytes) {
    if (!chunked) return bytes;
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return size + bytes + "\r\n";
  };
  sent.assign(static_cast<std::size_t>(n), {});
  if (!paced) {
    std::string all;
    for (int i = 0; i < n; ++i) all += sse_delta(i);
    const auto now = Clock::now();
    for (auto& s : sent) s = now;
    write_all(fd, frame(all));
  } else {
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(i));
      sent[static_cast<std::size_t>(i)] = Clock::now();
      write_all(fd, frame(sse_delta(i)));
    }
  }
  write_all(fd, frame(kSseEnd));
  if (chunked) write_all(fd, "0\r\n\r\n");
}

// The vendor: one chat completions stream per request, as `mode` says.
class Vendor {
 public:
  Vendor() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Vendor() {
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

  // What the next request gets.
  void next(int n, bool paced) {
    std::lock_guard lock(mu_);
    n_ = n;
    paced_ = paced;
  }
  std::vector<Clock::time_point> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string req;
      char buf[8192];
      std::size_t need = std::string::npos;
      while (need == std::string::npos || req.size() < need) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
        const auto end = req.find("\r\n\r\n");
        if (end == std::string::npos || need != std::string::npos) continue;
        std::size_t length = 0;
        std::string lower = req.substr(0, end);
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (const auto cl = lower.find("content-length:"); cl != std::string::npos) length = std::stoul(lower.substr(cl + 15));
        need = end + 4 + length;
      }
      int n;
      bool paced;
      {
        std::lock_guard lock(mu_);
        n = n_;
        paced = paced_;
      }
      write_all(fd, "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n"
                    "connection: close\r\n\r\n");
      std::vector<Clock::time_point> sent;
      write_deltas(fd, n, paced, sent, true);
      {
        std::lock_guard lock(mu_);
        sent_ = std::move(sent);
      }
      ::shutdown(fd, SHUT_WR);
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      ::close(fd);
    }
  }

  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  int n_ = 1;
  bool paced_ = true;
  std::vector<Clock::time_point> sent_;
};

// A /ws client: the upgrade, then text frames (the server's are unmasked and
// never fragmented), each "message.stream" content stamped on arrival.
class WsReader {
 public:
  explicit WsReader(std::uint16_t port) {
    fd_ = kalvex::bench::connect_loopback(port);
    if (fd_ < 0) throw std::runtime_error("cannot connect to /ws");
    write_all(fd_, "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    while (buffer_.find("\r\n\r\n") == std::string::npos) fill();
    if (buffer_.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("no upgrade: " + buffer_.substr(0, 40));
    buffer_.erase(0, buffer_.find("\r\n\r\n") + 4);
    thread_ = std::thread([this] { read(); });
  }
  ~WsReader() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  // Starts a turn's count of `n` deltas.
  void expect(int n) {
    std::lock_guard lock(mu_);
    stamps_ = Stamps(n);
    events_ = 0;
    completed_ = false;
    finished_ = false;
  }
  // Waits for the turn's "turn.completed"; false past the limit.
  bool wait_completed(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return completed_; });
  }
  Stamps stamps() {
    std::lock_guard lock(mu_);
    return stamps_;
  }
  int content_events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }

 private:
  bool fill() {
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  void read() {
    for (;;) {
      while (buffer_.size() < 2)
        if (!fill()) return;
      const auto opcode = static_cast<unsigned char>(buffer_[0]) & 0x0f;
      std::uint64_t len = static_cast<unsigned char>(buffer_[1]) & 0x7f;
      std::size_t head = 2;
      if (len == 126) head = 4;
      if (len == 127) head = 10;
      while (buffer_.size() < head)
        if (!fill()) return;
      if (len >= 126) {
        len = 0;
        for (std::size_t k = 2; k < head; ++k) len = (len << 8) | static_cast<unsigned char>(buffer_[k]);
      }
      while (buffer_.size() < head + len)
        if (!fill()) return;
      const auto when = Clock::now();
      if (opcode == 8) return;
      if (opcode == 1) handle(std::string_view(buffer_).substr(head, len), when);
      buffer_.erase(0, head + len);
    }
  }
  void handle(std::string_view frame, Clock::time_point when) {
    const auto m = json::parse(frame, nullptr, false);
    if (!m.is_object()) return;
    const std::string name = m.value("name", "");
    const json& d = m["data"];
    std::lock_guard lock(mu_);
    if (name == "message.stream" && d.value("type", "") == "content" && !d.contains("replace")) {
      ++events_;
      stamps_.mark(d["data"].value("content", ""), when);
    } else if (name == "message.stream" && d.value("type", "") == "finish") {
      finished_ = true;
    } else if (name == "turn.completed") {
      completed_ = true;
      cv_.notify_all();
    }
  }

  int fd_ = -1;
  std::string buffer_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  Stamps stamps_{0};
  int events_ = 0;
  bool completed_ = false;
  bool finished_ = false;
};

// Latencies in ms of the deltas received.
std::vector<double> latencies(const std::vector<Clock::time_point>& sent, const Stamps& got) {
  std::vector<double> out;
  for (std::size_t i = 0; i < sent.size() && i < got.at.size(); ++i)
    if (got.seen[i]) out.push_back(std::chrono::duration<double, std::milli>(got.at[i] - sent[i]).count());
  std::sort(out.begin(), out.end());
  return out;
}

double pct(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return -1;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

// The same paced bytes through a pipe: write on one thread, read on another.
std::vector<double> pipe_round() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  Stamps got(kPaced);
  std::thread reader([&] {
    std::string pending;
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
      const auto when = Clock::now();
      pending.append(buf, static_cast<std::size_t>(n));
      // Whole events only, as a decoder hands them on.
      const auto end = pending.rfind("\n\n");
      if (end == std::string::npos) continue;
      got.mark(std::string_view(pending).substr(0, end), when);
      pending.erase(0, end + 2);
    }
  });
  std::vector<Clock::time_point> sent;
  write_deltas(fds[1], kPaced, true, sent, false);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  return latencies(sent, got);
}

// Resident memory of a process in kB.
long rss_kb(pid_t pid) {
  const std::string status = kalvex::bench::read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// A /ws client that upgrades and then never reads: a small receive buffer,
// so the server's side of it fills soon.
int stuck_client(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
  write_all(fd, "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
  if (head.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("no upgrade for the stuck client");
  return fd;
}

// Reads what the server still sends the stuck client until it closes the
// connection; false when it is still open after `limit`.
bool drain_until_closed(int fd, std::chrono::seconds limit) {
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto until = Clock::now() + limit;
  char buf[65536];
  while (Clock::now() < until) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
  }
  return false;
}

}  // namespace

int main() {
  std::random_device rd;
  const fs::path root = fs::temp_directory_path() / ("kalvexcore-stream-burst-" + std::to_string(rd()));
  const fs::path data = root / "data";
  const fs::path home = root / "home";
  const fs::path workspace = root / "workspace";
  fs::create_directories(data);
  fs::create_directories(home);
  fs::create_directories(workspace);
  Vendor vendor;
  {
    kalvex::bench::Server server(KALVEX_SERVER_BINARY, data,
                                 {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                  "KALVEX_MEMORY_DIR=" + (home / "memory").string(), "SHELL=/bin/sh"});
    const auto port = server.port();
    kalvex::bench::wait_serving(port, "/api/conversations");
    const auto provider = kalvex::bench::call(
        port, "POST", "/api/providers",
        json{{"platform", "openai"}, {"name", "bench"}, {"base_url", "http://127.0.0.1:" + std::to_string(vendor.port()) + "/v1"},
             {"api_key", "sk-bench"}, {"models", {"gpt-4o"}}}
            .dump());
    if (provider.status != 201) throw std::runtime_error("provider: " + provider.body);
    const std::string provider_id = json::parse(provider.body)["data"]["id"];
    const auto created = kalvex::bench::call(
        port, "POST", "/api/conversations",
        json{{"type", "kalvexng"}, {"name", "bench"}, {"model", {{"provider_id", provider_id}, {"model", "gpt-4o"}}},
             {"extra", {{"workspace", workspace.string()}, {"session_mode", "yolo"}}}}
            .dump());
    if (created.status != 201) throw std::runtime_error("conversation: " + created.body);
    const std::string c = json::parse(created.body)["data"]["id"];
    WsReader ws(port);

    // One turn of `n` deltas; false when it did not complete.
    auto turn = [&](int n, bool paced) {
      vendor.next(n, paced);
      ws.expect(n);
      for (;;) {
        const auto sent = kalvex::bench::call(port, "POST", "/api/conversations/" + c + "/messages", R"({"content":"go"})");
        if (sent.status == 202) break;
        if (sent.status != 409) throw std::runtime_error("send: " + sent.body);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return ws.wait_completed(std::chrono::seconds(60));
    };

    turn(20, false);  // builds the agent; not counted
    std::vector<double> server_ms;
    std::vector<double> pipe_ms;
    int paced_events = 0;
    double delivered = 0;
    int bursts_finished = 0;
    for (int r = 0; r < kRounds; ++r) {
      if (!turn(kPaced, true)) std::printf("paced turn %d did not complete\n", r);
      const auto lat = latencies(vendor.sent(), ws.stamps());
      server_ms.insert(server_ms.end(), lat.begin(), lat.end());
      paced_events += ws.content_events();
      const auto p = pipe_round();
      pipe_ms.insert(pipe_ms.end(), p.begin(), p.end());

      if (!turn(kBurst, false)) std::printf("burst turn %d did not complete\n", r);
      delivered += static_cast<double>(ws.stamps().count) / kBurst;
      bursts_finished += ws.finished();
    }
    // Stuck clients, one after another: the server closes each after its
    // grace (5 s by default) while bursts keep it behind. The allocator may
    // keep what the first one cost; a leak shows as growth with each one.
    constexpr int kStuck = 3;
    long rss_before = rss_kb(server.pid());
    long rss_stuck[kStuck] = {};
    long rss_after[kStuck] = {};
    bool stuck_closed[kStuck] = {};
    for (int k = 0; k < kStuck; ++k) {
      const int stuck = stuck_client(port);
      const auto stuck_since = Clock::now();
      while (Clock::now() - stuck_since < std::chrono::seconds(8)) {
        if (!turn(kBurst, false)) std::printf("burst turn beside the stuck client did not complete\n");
        rss_stuck[k] = std::max(rss_stuck[k], rss_kb(server.pid()));
      }
      stuck_closed[k] = drain_until_closed(stuck, std::chrono::seconds(60));
      ::close(stuck);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      rss_after[k] = rss_kb(server.pid());
    }

    std::sort(server_ms.begin(), server_ms.end());
    std::sort(pipe_ms.begin(), pipe_ms.end());
    std::printf("paced, 1 delta/ms, %d deltas x %d rounds:\n", kPaced, kRounds);
    std::printf("  vendor -> /ws client: p50 %.3f ms, p99 %.3f ms (goal p99 <= 5 ms), %zu of %d received, %.2f deltas per event\n",
                pct(server_ms, 0.5), pct(server_ms, 0.99), server_ms.size(), kPaced * kRounds,
                paced_events ? static_cast<double>(server_ms.size()) / paced_events : 0.0);
    std::printf("  pipe:                 p50 %.3f ms, p99 %.3f ms\n", pct(pipe_ms, 0.5), pct(pipe_ms, 0.99));
    std::printf("burst, %d deltas in one write x %d rounds: delivered/sent %.3f (goal 1.0), finish seen %d of %d\n",
                kBurst, kRounds, delivered / kRounds, bursts_finished, kRounds);
    std::printf("stuck clients beside bursts: server RSS %ld kB before\n", rss_before);
    for (int k = 0; k < kStuck; ++k)
      std::printf("  client %d: at most %ld kB while stuck, %ld kB after its close (%+ld kB)%s\n", k + 1, rss_stuck[k],
                  rss_after[k], rss_after[k] - rss_before, stuck_closed[k] ? "" : "; it was NOT closed");
  }
  fs::remove_all(root);
  return 0;
}
