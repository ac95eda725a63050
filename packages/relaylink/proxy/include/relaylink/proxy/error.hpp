#pragma once
// Failures inside the tunnel package are values: an `Error` names its kind
// (what a caller branches on) and carries its text (what ends up in a log
// record or, through the C layer, in the last error).
#include <expected>
#include <string>
#include <utility>

namespace relaylink::proxy {

enum class ErrorKind {
  Io,           // the operating system or the peer failed the operation
  Eof,          // the other side ended the stream
  Closed,       // used after this side closed it
  Timeout,      // a deadline passed
  TlsTimeout,   // a TLS handshake ran out of its time limit (`timeoutError`)
  Cancelled,    // the dial's cancellation token fired
  Reset,        // a multiplexed stream was reset
  Protocol,     // the other side broke the framing
  Tls,          // handshake or certificate failure
  Quic,         // QUIC transport failure
  Json,         // a frame body the envelope reader cannot take
  Unsupported,  // "unsupported message type %s"
  TooLarge,     // a frame body over the ceiling
  GoAway,       // the other multiplexer refuses new streams
  Config,       // settings that cannot be used (bad PEM, bad address)
  Auth,         // a relay refused the authentication (`AuthError`; the text is the refusal)
};

struct Error {
  ErrorKind kind = ErrorKind::Io;
  std::string text;

  Error() = default;
  Error(ErrorKind k, std::string t) : kind(k), text(std::move(t)) {}

  const std::string& message() const { return text; }
  // A deadline of any kind passed (the handshake limit included).
  bool timeout() const { return kind == ErrorKind::Timeout || kind == ErrorKind::TlsTimeout; }
  // Worth trying again as it is.
  bool temporary() const { return timeout(); }

  // The error of a TLS handshake that ran out of time.
  static Error timeout_error() { return {ErrorKind::TlsTimeout, "tls: TLS dial timed out (handshake time limit reached)"}; }
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string text) { return std::unexpected(Error(kind, std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace relaylink::proxy
