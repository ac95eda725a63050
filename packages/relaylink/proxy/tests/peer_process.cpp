#include "peer_process.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "kalvex-testing/run_coroutine.hpp"

namespace relaylink::testing {

namespace asio = boost::asio;
namespace spawn = kalvexcore_runtime::spawn;

PeerProcess::PeerProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& env, bool with_stdin) {
  spawn::Builder b(program);
  b.args(std::span<const std::string>(args));
  for (const auto& [k, v] : env) b.env(k, v);
  b.stdin_mode(with_stdin ? spawn::Stdio::Piped : spawn::Stdio::Null);
  b.stdout_mode(spawn::Stdio::Piped);
  b.stderr_mode(spawn::Stdio::Inherit);
  auto child = std::move(b).spawn(ctx_.get_executor());
  if (!child) throw std::runtime_error("could not start " + program + ": " + child.error().message());
  child_.emplace(std::move(*child));
  out_ = child_->take_stdout();
  if (with_stdin) in_ = child_->take_stdin();
}

PeerProcess::~PeerProcess() {
  if (child_ && !exited_) child_->kill_tree();
  out_.reset();
  in_.reset();
  if (child_ && !exited_) wait_exit(std::chrono::seconds(5));
  child_.reset();
}

std::optional<std::string> PeerProcess::read_line(std::chrono::milliseconds limit) {
  if (!out_) return std::nullopt;
  std::optional<std::string> line;
  bool done = false;
  asio::co_spawn(
      ctx_,
      [&]() -> asio::awaitable<void> {
        auto [ec, n] = co_await asio::async_read_until(*out_, buf_, '\n', asio::as_tuple(asio::use_awaitable));
        done = true;
        if (ec && n == 0) co_return;
        std::string text(asio::buffers_begin(buf_.data()), asio::buffers_begin(buf_.data()) + n);
        buf_.consume(n);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        line = std::move(text);
      },
      asio::detached);
  ctx_.restart();
  ctx_.run_for(limit);
  if (!done) {
    out_->cancel();
    ctx_.restart();
    ctx_.run_for(std::chrono::seconds(1));
  }
  if (line) transcript_ += *line + "\n";
  return line;
}

std::optional<std::string> PeerProcess::wait_for(const std::string& prefix, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = read_line(left);
    if (!line) return std::nullopt;
    if (line->starts_with(prefix)) return line;
  }
}

void PeerProcess::write_stdin(const std::string& text) {
  if (!in_) return;
  boost::system::error_code ec;
  asio::write(*in_, asio::buffer(text), ec);
}

int PeerProcess::wait_exit(std::chrono::milliseconds limit) {
  if (!child_) return -1;
  int code = -1;
  bool done = false;
  asio::co_spawn(
      ctx_,
      [&]() -> asio::awaitable<void> {
        auto st = co_await child_->wait();
        done = true;
        if (st && st->code()) code = *st->code();
      },
      asio::detached);
  ctx_.restart();
  ctx_.run_for(limit);
  if (done) {
    exited_ = true;
  } else {
    child_->kill_tree();
    ctx_.restart();
    ctx_.run_for(std::chrono::seconds(5));
    exited_ = true;
  }
  return code;
}

std::vector<std::pair<std::string, std::string>> node_env() {
  return {{"NODE_PATH", std::string(KALVEX_BINARY_DIR) + "/node-tests/node_modules"}};
}

bool ensure_node_packages() {
  const std::string cmd = "'" + std::string(KALVEX_SOURCE_DIR) + "/scripts/node-test-deps.sh' '" +
                          std::string(KALVEX_BINARY_DIR) + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

void make_certificates(const std::filesystem::path& dir) {
  const std::string d = dir.string();
  const std::string script =
      "set -e; cd '" + d + "'; exec 2>/dev/null; "
      "ca() { openssl req -x509 -newkey rsa:2048 -nodes -keyout $1.key -out $1.pem -days 2 -subj /CN=$1 "
      "  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign; }; "
      "leaf() { openssl req -newkey rsa:2048 -nodes -keyout $1.key -out $1.csr -subj /CN=$1; "
      "  printf \"$3\" > $1.cnf; "
      "  openssl x509 -req -in $1.csr -CA $2.pem -CAkey $2.key -CAcreateserial -out $1.pem -days 2 -extfile $1.cnf; }; "
      "ca ca; ca foreign-ca; "
      "leaf relay ca 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\nbasicConstraints=CA:FALSE\\n'; "
      "leaf client ca 'extendedKeyUsage=clientAuth\\nbasicConstraints=CA:FALSE\\n'; "
      "leaf wrongname ca 'subjectAltName=DNS:elsewhere.invalid\\nextendedKeyUsage=serverAuth\\nbasicConstraints=CA:FALSE\\n'; "
      "leaf foreign foreign-ca 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nextendedKeyUsage=serverAuth,clientAuth\\nbasicConstraints=CA:FALSE\\n'; "
      "openssl rsa -in client.key -traditional -out client-rsa.key";
  if (std::system(script.c_str()) != 0)
    throw std::runtime_error("openssl failed to make the test certificates");
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace relaylink::testing
