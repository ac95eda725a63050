#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <mutex>
#include <set>

#include "kalvex-mcp/transports.hpp"
#include "kalvex-process/runner.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-runtime/async_mutex.hpp"
#include "kalvexcore-runtime/spawn.hpp"

namespace kalvex_mcp {

namespace asio = boost::asio;
namespace spawn = kalvexcore_runtime::spawn;

struct StdioTransport::State {
  kalvexcore_runtime::AsyncMutex stdin_lock;
  kalvexcore_runtime::AsyncMutex stdout_lock;
  kalvexcore_runtime::AsyncMutex child_lock;
  asio::posix::stream_descriptor in;
  asio::posix::stream_descriptor out;
  std::optional<spawn::Child> child;
  std::string read_buf;  // bytes read past the last line handed out (stdout lock)
  // Answers read for another request that is still waiting (stdout lock).
  std::map<std::uint64_t, JsonRpcResponse> stash;
  std::mutex waiting_mu;
  std::multiset<std::uint64_t> waiting;

  State(asio::posix::stream_descriptor i, asio::posix::stream_descriptor o, spawn::Child c)
      : in(std::move(i)), out(std::move(o)), child(std::move(c)) {}
};

McpResult<std::shared_ptr<StdioTransport>> StdioTransport::spawn(const asio::any_io_executor& ex,
                                                                 const std::string& command,
                                                                 const std::vector<std::string>& args,
                                                                 const std::map<std::string, std::string>& env) {
  spawn::Builder b(command);
  b.args(std::span<const std::string>(args));
  for (const auto& [k, v] : env) b.env(k, v);
  kalvex_process::strip_server_secrets(b);
  b.stdin_mode(spawn::Stdio::Piped).stdout_mode(spawn::Stdio::Piped).stderr_mode(spawn::Stdio::Inherit);
  auto child = std::move(b).spawn(ex);
  if (!child) return std::unexpected(McpError::transport("Failed to spawn '" + command + "': " + child.error().message()));
  auto in = child->take_stdin();
  if (!in) return std::unexpected(McpError::transport("Failed to capture child stdin"));
  auto out = child->take_stdout();
  if (!out) return std::unexpected(McpError::transport("Failed to capture child stdout"));
  auto st = std::make_unique<State>(std::move(*in), std::move(*out), std::move(*child));
  return std::shared_ptr<StdioTransport>(new StdioTransport(std::move(st)));
}

StdioTransport::StdioTransport(std::unique_ptr<State> st) : st_(std::move(st)) {}

// Dropping the child handle kills the server's whole group and reaps it.
StdioTransport::~StdioTransport() = default;

asio::awaitable<McpResult<void>> StdioTransport::send(const JsonRpcRequest& message) {
  std::string line = message.to_text();
  line += '\n';
  auto guard = co_await st_->stdin_lock.lock();
  auto [ec, n] = co_await asio::async_write(st_->in, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return std::unexpected(McpError::transport("Write to stdin failed: " + ec.message()));
  co_return McpResult<void>{};
}

asio::awaitable<McpResult<void>> StdioTransport::notify(JsonRpcRequest message) { co_return co_await send(message); }

asio::awaitable<McpResult<JsonRpcResponse>> StdioTransport::request(JsonRpcRequest message) {
  if (!message.id) co_return std::unexpected(McpError::transport("Request must have an id"));
  const std::uint64_t id = *message.id;
  State& st = *st_;
  {
    std::lock_guard lock(st.waiting_mu);
    st.waiting.insert(id);
  }
  struct Unregister {
    State& st;
    std::uint64_t id;
    ~Unregister() {
      std::lock_guard lock(st.waiting_mu);
      if (auto it = st.waiting.find(id); it != st.waiting.end()) st.waiting.erase(it);
    }
  } unregister{st, id};

  if (auto sent = co_await send(message); !sent) co_return std::unexpected(std::move(sent.error()));

  auto guard = co_await st.stdout_lock.lock();
  for (;;) {
    if (auto it = st.stash.find(id); it != st.stash.end()) {
      JsonRpcResponse answer = std::move(it->second);
      st.stash.erase(it);
      co_return error_answer_to_error(std::move(answer));
    }
    auto [ec, n] = co_await asio::async_read_until(st.out, asio::dynamic_buffer(st.read_buf), '\n',
                                                   asio::as_tuple(asio::use_awaitable));
    std::string line;
    if (ec == asio::error::eof) {
      if (st.read_buf.empty()) co_return std::unexpected(McpError::transport("Child process stdout closed"));
      line = std::move(st.read_buf);  // a last line without line feed
      st.read_buf.clear();
    } else if (ec) {
      co_return std::unexpected(McpError::transport("Read from stdout failed: " + ec.message()));
    } else {
      line = st.read_buf.substr(0, n);
      st.read_buf.erase(0, n);
    }
    if (!kalvex::text::is_utf8(line)) {
      co_return std::unexpected(McpError::transport("Read from stdout failed: stream did not contain valid UTF-8"));
    }
    const std::string_view trimmed = kalvex::text::trim(line);
    if (trimmed.empty()) continue;
    auto answer = read_response(trimmed);
    if (!answer) {
      co_return std::unexpected(McpError::transport("Failed to parse JSON-RPC response: " + answer.error() +
                                                    " \xE2\x80\x94 raw: " + std::string(trimmed)));
    }
    if (answer->is_server_message() || !answer->id) continue;
    if (*answer->id == id) co_return error_answer_to_error(std::move(*answer));
    bool awaited = false;
    {
      std::lock_guard lock(st.waiting_mu);
      awaited = st.waiting.contains(*answer->id);
    }
    if (awaited) st.stash.insert_or_assign(*answer->id, std::move(*answer));
  }
}

asio::awaitable<McpResult<void>> StdioTransport::close() {
  auto guard = co_await st_->child_lock.lock();
  if (st_->child) {
    if (!st_->child->kill_tree()) (void)co_await st_->child->wait();
  }
  co_return McpResult<void>{};
}

}  // namespace kalvex_mcp
