#pragma once

// Client is the one outbound HTTP client of the system, over libcurl. A
// Client is built once with its Options and shared: it is safe from any
// thread, and concurrent calls run in parallel, each on the calling thread
// (the client starts no threads). Idle connections are kept between calls and
// reused.
//
//   http::Client client({.timeout = std::chrono::seconds(30)});
//   Result<http::Response> r = client.Do(ctx, {.method = "POST", .url = url,
//                                              .headers = {{"Content-Type", "application/json"}},
//                                              .body = payload});
//
// Any HTTP status is a response, not an error: 404 and 500 come back with
// their headers and body. Errors are reserved for exchanges that did not
// complete: an invalid request, a failed connection, a timeout, a broken
// transfer, an oversized body, or the caller's Context ending (then the error
// is, or wraps, the context's own: kErrCanceled or kErrDeadlineExceeded).
// Error texts name the method and the origin (scheme, host, port) of the URL;
// never its path or query, which may carry credentials.
//
// Stream() returns once the status and headers are in and leaves the body to
// be read piece by piece as it arrives, for server-sent events, downloads and
// callers that need to tell a failure before the answer from one while
// reading it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "lib/http/headers.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace ostrel::http {

namespace internal {
struct ClientState;
class Transfer;
}  // namespace internal

// The request could not be sent as given: a URL that does not parse or is
// not http(s), a malformed method, a header name or value with characters
// HTTP does not allow (line breaks among them). Nothing was sent.
inline constexpr Sentinel kErrInvalidRequest{"invalid request"};
// No connection was made: the host name does not resolve, the connection was
// refused ("connection refused" in the text) or the host is unreachable.
// Nothing was sent.
inline constexpr Sentinel kErrConnect{"connect failed"};
// The TLS handshake failed, certificate verification included.
inline constexpr Sentinel kErrTls{"tls handshake failed"};
// A time limit of the client ran out: the connect timeout, the overall
// timeout or the idle timeout of Options. The text says which and how long
// ("idle timeout: no data received for 5s").
inline constexpr Sentinel kErrTimeout{"timeout"};
// The response body is longer than Options::max_body_bytes.
inline constexpr Sentinel kErrBodyTooLarge{"response body too large"};
// The connection broke or the server's answer was malformed: a reset
// ("connection reset by peer"), an answer that ended early ("unexpected
// EOF"), no answer at all ("EOF"), too many redirects.
inline constexpr Sentinel kErrTransport{"transport error"};

// Carried by errors that libcurl reported (find it with
// `err.As<http::CurlErrorDetail>()`): libcurl's result code and the
// operating system's errno of the failing socket call, 0 when none.
struct CurlErrorDetail final : ErrorDetail {
  CurlErrorDetail(int code, int os_errno) : curl_code(code), os_errno(os_errno) {}
  int curl_code;
  int os_errno;
};

struct Request {
  // An HTTP token: "GET", "POST", "PUT", "DELETE", "HEAD", ...
  std::string method = "GET";
  // An absolute http:// or https:// URL.
  std::string url;
  // Sent as given, in order; a field with an empty value is sent empty. A
  // "Host" field replaces the host taken from the URL. The client frames the
  // body itself: "Content-Length" and "Transfer-Encoding" fields given here
  // are not sent.
  Headers headers;
  // Sent when non-empty; POST, PUT and PATCH send it even when empty (with a
  // length of 0).
  std::string body;
  // "host:port" (an IPv4 literal host): the connection goes to that address
  // whatever host and port the URL names, and only over IPv4. Empty: the
  // URL's own address.
  std::string connect_to;
};

struct Response {
  int status = 0;
  // As received, the final response's only (no interim or redirect answers).
  Headers headers;
  std::string body;
};

// The answer of Client::Stream: status and headers, and the body read as it
// arrives. Move-only; one thread at a time. Destroying it, or Close(), ends
// the transfer: a body not read to its end is abandoned and its connection
// closed. It may outlive the Client that opened it.
class ResponseStream {
 public:
  ResponseStream(ResponseStream&& other) noexcept;
  ResponseStream& operator=(ResponseStream&& other) noexcept;
  ResponseStream(const ResponseStream&) = delete;
  ResponseStream& operator=(const ResponseStream&) = delete;
  ~ResponseStream();

  int status() const;
  const Headers& headers() const;

  // The next piece of the body, as soon as some bytes are there; "" once the
  // body has ended. Bytes that arrived before a failure are returned first,
  // then the failure (kErrTimeout, kErrTransport, kErrBodyTooLarge, ...),
  // and then the same failure again on every call. Ends early, with its
  // error, when `ctx` or the context the stream was opened with ends.
  [[nodiscard]] Result<std::string> Read(const Context& ctx);
  // The rest of the body, up to its end. Errors as Read.
  [[nodiscard]] Result<std::string> ReadAll(const Context& ctx);
  // The rest of the body, cut after `max_bytes` without error; the bytes
  // beyond stay unread (Close() drops them). Errors as Read.
  [[nodiscard]] Result<std::string> ReadAtMost(const Context& ctx, size_t max_bytes);

  // Ends the transfer now. Later reads return "" when the body had already
  // been read to its end, else an error. Idempotent.
  void Close();
  // Reads the rest of the body and drops it, so that its connection carries
  // the next exchange, when the body ends within `bound` and `max_bytes`;
  // otherwise, or when `ctx` ends first, ends the transfer as Close does.
  // For a reader done with a body whose end follows at once, as an event
  // stream's after its last event.
  void Finish(const Context& ctx, std::chrono::nanoseconds bound, size_t max_bytes);

 private:
  friend class Client;
  explicit ResponseStream(std::unique_ptr<internal::Transfer> transfer);
  std::unique_ptr<internal::Transfer> transfer_;
};

class Client {
 public:
  struct Options {
    // Limits. A zero duration or size means "no limit" (for the connect
    // timeout: libcurl's own 300 s).
    //
    // The whole exchange: connecting, sending, the headers and the whole
    // body (on a stream, the reads included).
    std::chrono::milliseconds timeout{0};
    // Name resolution and connecting (TCP and TLS) only.
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    // Longest time without receiving a byte (of headers or body) before the
    // exchange is given up; for streams that may stall.
    std::chrono::milliseconds idle_timeout{0};
    // Longest response body; a longer one fails with kErrBodyTooLarge.
    uint64_t max_body_bytes = 0;

    // Behaviour.
    //
    // Sent as User-Agent unless the request has its own.
    std::string user_agent = "Ostrel/1.0";
    // Follow 3xx answers that name a Location (at most max_redirects), or
    // return them as they came (the default).
    bool follow_redirects = false;
    int max_redirects = 10;
    // Use the proxy named by the environment (http_proxy, https_proxy,
    // no_proxy), as libcurl does; false connects directly, whatever the
    // environment says.
    bool use_environment_proxy = true;

    // Tuning: idle connections kept for reuse between calls, and how long an
    // idle connection may wait before it is closed instead of reused (zero:
    // libcurl's own 118 s).
    int max_idle_connections = 8;
    std::chrono::seconds idle_connection_lifetime{0};
  };

  explicit Client(Options options);
  Client() : Client(Options{}) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();  // streams still open keep what they need

  // Sends `request` and reads the whole answer. Any status is a Response.
  // Errors: kErrInvalidRequest, kErrConnect, kErrTls, kErrTimeout,
  // kErrBodyTooLarge, kErrTransport, and the context's kErrCanceled or
  // kErrDeadlineExceeded (wrapped) when `ctx` ends first; the transfer is
  // then aborted at once.
  [[nodiscard]] Result<Response> Do(const Context& ctx, const Request& request);

  // Sends `request` and returns when the final status and headers are in;
  // the body is left to the stream. `ctx` governs the whole transfer: when
  // it ends, so does the stream. Errors as Do, for the part before the
  // headers.
  [[nodiscard]] Result<ResponseStream> Stream(const Context& ctx, const Request& request);

  const Options& options() const;

 private:
  std::shared_ptr<internal::ClientState> state_;
};

}  // namespace ostrel::http
