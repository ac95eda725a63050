#include "http_test_support.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace kalvex::http::test {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string source_dir() {
#ifdef KALVEX_SOURCE_DIR
  return KALVEX_SOURCE_DIR;
#else
  return ".";
#endif
}

std::string binary_dir() {
  if (const char* env = std::getenv("KALVEX_BINARY_DIR"); env && *env) return env;
#ifdef KALVEX_BINARY_DIR
  return KALVEX_BINARY_DIR;
#else
  return ".";
#endif
}

}  // namespace

// --- TestServer ------------------------------------------------------------

TestServer::TestServer(RouteGroup routes, RouterOptions router_options, ServerOptions options, int threads,
                       std::string host) {
  auto router = Router::build(std::move(routes), std::move(router_options));
  if (!router) throw std::runtime_error(router.error());
  server_ = std::make_unique<Server>(ioc_.get_executor(), std::move(*router), options);
  auto bound = server_->listen(host, 0);
  if (!bound) throw std::runtime_error(bound.error());
  endpoint_ = *bound;
  server_->start();
  threads_.emplace(ioc_, threads);
}

TestServer::~TestServer() {
  try {
    stop();
  } catch (const testkit::CoroutineTimeout&) {
    // Reported as a failure already; the context is stopped below.
  }
  if (threads_) threads_->stop();
}

std::string TestServer::url(std::string_view path) const {
  return "http://" + host_port(endpoint_.address, endpoint_.port) + std::string(path);
}

std::chrono::milliseconds TestServer::stop() {
  if (stopped_) return {};
  stopped_ = true;
  const auto start = std::chrono::steady_clock::now();
  run(server_->shutdown());
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  threads_->join();
  return took;
}

// --- libcurl ---------------------------------------------------------------

std::optional<std::string> HttpResult::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return std::nullopt;
}

namespace {
size_t collect_body(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}
size_t collect_header(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(out);
  if (line.rfind("HTTP/", 0) == 0) headers->clear();  // a new response head (after 100 Continue)
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    headers->emplace_back(lower(line.substr(0, colon)), value);
  }
  return size * n;
}
}  // namespace

// At load time, on the main thread: curl_global_init is not thread-safe.
[[maybe_unused]] static const bool g_curl_inited = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

HttpResult http(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                const std::optional<std::string>& body) {
  HttpResult result;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
  const CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) result.error = curl_easy_strerror(rc);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return result;
}

// --- RawClient -------------------------------------------------------------

RawClient::RawClient(std::uint16_t port, const std::string& host) {
  const bool v6 = host.find(':') != std::string::npos;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int rc;
  if (v6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    ::inet_pton(AF_INET6, host.c_str(), &addr.sin6_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0) throw std::runtime_error("connect failed");
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(std::string_view data) {
  while (!data.empty()) {
    const auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawClient::fill() {
  char buf[16384];
  const auto n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  buffer_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> RawClient::read_line() {
  for (;;) {
    const auto pos = buffer_.find("\r\n");
    if (pos != std::string::npos) {
      std::string line = buffer_.substr(0, pos);
      buffer_.erase(0, pos + 2);
      return line;
    }
    if (!fill()) return std::nullopt;
  }
}

std::optional<RawClient::Response> RawClient::read_head() {
  auto status_line = read_line();
  if (!status_line || status_line->size() < 12) return std::nullopt;
  Response r;
  r.status = std::atoi(status_line->substr(9, 3).c_str());
  for (;;) {
    auto line = read_line();
    if (!line) return std::nullopt;
    if (line->empty()) break;
    const auto colon = line->find(':');
    if (colon == std::string::npos) continue;
    std::string value = line->substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers[lower(line->substr(0, colon))] = value;
  }
  return r;
}

std::optional<std::string> RawClient::read_chunk() {
  auto size_line = read_line();
  if (!size_line) return std::nullopt;
  const std::size_t size = std::stoul(*size_line, nullptr, 16);
  if (size == 0) {
    read_line();  // the blank line after the last chunk
    return std::nullopt;
  }
  while (buffer_.size() < size + 2)
    if (!fill()) return std::nullopt;
  std::string chunk = buffer_.substr(0, size);
  buffer_.erase(0, size + 2);
  return chunk;
}

std::optional<RawClient::Response> RawClient::read_response(bool head_only) {
  auto r = read_head();
  if (!r || head_only) return r;
  if (r->status == 204 || r->status == 304 || r->status < 200) return r;
  if (auto te = r->headers.find("transfer-encoding"); te != r->headers.end() && te->second == "chunked") {
    while (auto chunk = read_chunk()) r->body += *chunk;
    return r;
  }
  if (auto cl = r->headers.find("content-length"); cl != r->headers.end()) {
    const std::size_t size = std::stoul(cl->second);
    while (buffer_.size() < size)
      if (!fill()) return std::nullopt;
    r->body = buffer_.substr(0, size);
    buffer_.erase(0, size);
    return r;
  }
  while (fill()) {
  }
  r->body = std::move(buffer_);
  buffer_.clear();
  return r;
}

bool RawClient::wait_closed() {
  char buf[4096];
  for (;;) {
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

// --- Node ws client --------------------------------------------------------

std::optional<std::string> ensure_node_ws() {
  const std::string cmd = "'" + source_dir() + "/scripts/node-test-deps.sh' '" + binary_dir() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return "could not install the test packages of tests/node (npm ci failed)";
  return std::nullopt;
}

NodeWsClient::NodeWsClient(const std::string& url, const std::string& actions_json,
                           const std::vector<std::string>& protocols, const std::string& options_json) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  std::string script = source_dir() + "/kalvexcore-http/tests/ws_client.cjs";
  std::string protos;
  for (const auto& p : protocols) protos += (protos.empty() ? "" : "\n") + p;
  std::vector<std::string> args{"node", script, url, actions_json, protos, options_json};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("NODE_PATH=", 0) != 0) env_store.emplace_back(*e);
  env_store.push_back("NODE_PATH=" + binary_dir() + "/node-tests/node_modules");
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int rc = ::posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  out_ = pipefd[0];
  if (rc != 0) throw std::runtime_error("could not start node");
}

NodeWsClient::~NodeWsClient() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

std::optional<std::string> NodeWsClient::next_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;  // a signal, not the end of the client
    if (ready <= 0) return std::nullopt;
    char buf[4096];
    const auto n = ::read(out_, buf, sizeof buf);
    if (n <= 0) {
      eof_ = true;
      return std::nullopt;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> NodeWsClient::wait_for(std::string_view needle, std::chrono::milliseconds limit) {
  while (auto line = next_line(limit))
    if (line->find(needle) != std::string::npos) return line;
  return std::nullopt;
}

std::vector<std::string> NodeWsClient::finish() {
  std::vector<std::string> lines;
  while (auto line = next_line(std::chrono::seconds(20))) lines.push_back(*line);
  if (pid_ > 0) {
    if (!eof_) ::kill(pid_, SIGKILL);  // still running after the time limit
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  return lines;
}

}  // namespace kalvex::http::test
