#pragma once

// WsConn is one WebSocket client connection (ws:// or wss://) over Boost.Beast,
// driven by an Asio event loop on a thread of its own. The blocking calls
// below hand their work to that loop and wait for it, each bounded by a
// context or a time limit. wss verifies the relay's certificate and host
// name against the system trust store (SSL_CERT_FILE and SSL_CERT_DIR are
// honoured). No subprotocol, no compression; every message written is text.
//
// At most one Read, one Write and one Close may run at a time, from any
// threads; the connection's owner keeps it alive until they have returned.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace ostrel::relay::tunnel {

struct DialOptions {
  // The whole dial: resolving, TCP, TLS and the upgrade.
  std::chrono::milliseconds dial_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::seconds keepalive_period{5};
  std::chrono::milliseconds tls_timeout{std::chrono::seconds(10)};
  // Longest message Read accepts; a longer one fails the connection.
  uint64_t read_limit = 10 * 1024 * 1024;
};

// Carried by the error of a dial whose upgrade the server refused with an
// HTTP answer.
struct UpgradeRefusedDetail final : ErrorDetail {
  UpgradeRefusedDetail(int s, std::string b) : status(s), body(std::move(b)) {}
  int status;
  std::string body;  // at most the first 1,024 bytes
};

// Carried by the error of a Read that ended because the peer closed the
// connection with a close frame.
struct PeerClosedDetail final : ErrorDetail {
  PeerClosedDetail(int c, std::string r) : code(c), reason(std::move(r)) {}
  int code;
  std::string reason;
};

class WsConn {
 public:
  // Dials `url`. Errors: the context's, a malformed URL, resolve, connect,
  // TLS or upgrade failures (a refused upgrade carries an
  // UpgradeRefusedDetail), "dial timeout".
  [[nodiscard]] static Result<std::unique_ptr<WsConn>> Dial(const Context& ctx,
                                                            const std::string& url,
                                                            const DialOptions& options);

  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;
  // Drops the connection at once (no close handshake) and joins its thread.
  ~WsConn();

  // The next message. When `ctx` ends first, the context's error is returned
  // and the read stays pending: the next Read gets its message. Other errors
  // end the connection (a peer's close carries PeerClosedDetail).
  [[nodiscard]] Result<std::string> Read(const Context& ctx);

  // Writes one text message within `limit`; a write that runs out of time
  // drops the connection.
  [[nodiscard]] Status Write(std::string_view text, std::chrono::milliseconds limit);

  // Sends a close frame with `code` and `reason` (cut to 123 bytes) and waits
  // up to `limit` for the peer's close, then drops the connection.
  void Close(uint16_t code, std::string_view reason,
             std::chrono::milliseconds limit = std::chrono::seconds(5));

  struct Impl;

 private:
  explicit WsConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The parts of a ws:// or wss:// URL.
struct WsUrl {
  std::string scheme;  // "ws" or "wss"
  std::string host;    // without brackets for IPv6
  std::string port;    // empty when the URL has none
  std::string target;  // path and query, at least "/"
};
[[nodiscard]] Result<WsUrl> ParseWsUrl(std::string_view url);

}  // namespace ostrel::relay::tunnel
