/*
 * Answers one REQUEST frame with the bytes of one RESPONSE frame by calling the local server.
 * ProxyRequest goes through stages: check the path, decode the body, build the request with
 * filtered headers, read the answer up to a limit, join repeated headers, encode the frame. A
 * stage that fails returns at once through MarshalErrorResponse, so the caller gets an ordinary
 * frame and not an error value. Between calls the client keeps just its logger, its constant
 * options and the HTTP client built from them.
 */
#include "relay/agent/proxy/proxy.h"

#include <map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/runtime/base64.h"
#include "lib/runtime/json.h"
#include "lib/runtime/text.h"

namespace ostrel::relay::proxy {
namespace {

bool IsTokenChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

http::Client::Options HttpOptions(const Options& o) {
  http::Client::Options h;
  h.timeout = o.timeout;
  h.connect_timeout = o.timeout;
  // A redirect goes back through the tunnel with its status and Location. Following it here would
  // fetch a path that IsForwardablePath has not checked.
  h.follow_redirects = false;
  h.use_environment_proxy = false;  // the local server is never reached through a proxy
  h.max_idle_connections = o.max_idle_connections;
  h.idle_connection_lifetime = o.idle_connection_lifetime;
  return h;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  // Only the start and a dash make the next letter upper case: "X-CUSTOM-id" becomes
  // "X-Custom-Id", but "x_y" becomes "X_y".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

bool IsForwardablePath(std::string_view path) {
  // The trailing slash is part of the prefix and case matters, so "/webhook" and "/Webhook/x" are
  // refused.
  if (!path.starts_with("/webhook/")) return false;
  // The query and a fragment do not take part in routing.
  const size_t end = path.find_first_of("?#");
  const std::string_view route = path.substr(0, end);
  if (route.find('\\') != std::string_view::npos) return false;
  // Lower case makes "%2E" and "%2e" one case. The escapes are refused because a server that
  // decodes them before routing would see a dot, slash or backslash that the segment test below
  // cannot see.
  const std::string lower = AsciiLower(route);
  for (std::string_view encoded : {"%2e", "%2f", "%5c"}) {
    if (lower.find(encoded) != std::string::npos) return false;
  }
  size_t start = 0;
  // "/webhook/x/.." splits into "", "webhook", "x" and "..", and the last refuses it. Only a whole
  // segment counts, so "c..d" passes. The <= lets the loop also visit the empty segment after a
  // trailing slash.
  while (start <= route.size()) {
    size_t slash = route.find('/', start);
    if (slash == std::string_view::npos) slash = route.size();
    const std::string_view segment = route.substr(start, slash - start);
    if (segment == "." || segment == "..") return false;
    start = slash + 1;
  }
  return true;
}

std::string MarshalErrorResponse(uint64_t stream_id, int status, std::string_view message) {
  const std::string body = json::MarshalGo(nlohmann::json{{"error", std::string(message)}});
  return protocol::MarshalResponse(stream_id, status, {{"Content-Type", "application/json"}},
                                   EncodeBase64(body));
}

// options_ is declared before http_, so it is filled in by the time HttpOptions reads it.
Client::Client(const log::Logger& logger, Options options)
    : log_(logger.Component("proxy-client")), options_(options), http_(HttpOptions(options_)) {}

std::string Client::ProxyRequest(const Context& ctx, const protocol::RequestFrame& frame,
                                 int port) {
  const uint64_t id = frame.stream_id;
  if (!IsForwardablePath(frame.path)) {
    log_.Debug("refused path", {{"stream_id", static_cast<int64_t>(id)}});
    return MarshalErrorResponse(id, 404, kMsgNotFound);
  }

  http::Request req;
  if (!frame.body.empty()) {
    Result<std::string> body = DecodeBase64(frame.body);
    if (!body) return MarshalErrorResponse(id, 502, kMsgDecodeBody);
    req.body = std::move(*body);
  }
  req.method = frame.method.empty() ? "GET" : frame.method;
  // Built from its parts: the host and port are ours, the path was checked.
  const std::string authority = "127.0.0.1:" + std::to_string(port);
  // The checked path begins with "/", which ends the authority, so an "@" further on is only path
  // text and cannot name another host.
  req.url = "http://" + authority + frame.path;
  req.connect_to = authority;

  for (const auto& [name, value] : frame.headers) {
    if (protocol::IsHopByHopHeader(name) || protocol::IsExcludedHeader(name)) continue;
    // The local server always sees the host it serves, never the public one.
    if (EqualFoldAscii(name, "host")) continue;
    req.headers.Set(CanonicalHeaderKey(name), value);
  }

  Result<http::ResponseStream> stream = http_.Stream(ctx, req);
  if (!stream) {
    // A request that cannot be formed, such as one with the method "BAD METHOD", has its own text.
    // Every other failure to get an answer shares the "unavailable" one.
    if (Is(stream.error(), http::kErrInvalidRequest)) {
      return MarshalErrorResponse(id, 502, kMsgBuildRequest);
    }
    log_.Debug("local request failed", {{"error", stream.error()}, {"path", frame.path}});
    return MarshalErrorResponse(id, 502, kMsgUnavailable);
  }
  // Asking for one byte more than the limit tells an answer of exactly 7340032 bytes (the default)
  // from a longer one without reading the rest.
  Result<std::string> body = stream->ReadAtMost(ctx, options_.max_body_bytes + 1);
  // Closed before the result is examined, so neither return below leaves the stream open. The
  // status and headers are still read from it afterwards.
  stream->Close();
  if (!body) return MarshalErrorResponse(id, 502, kMsgReadBody);
  if (body->size() > options_.max_body_bytes) {
    return MarshalErrorResponse(id, 502, kMsgBodyTooLarge);
  }

  // Values per canonical name, in the order they came.
  std::map<std::string, std::vector<std::string>> grouped;
  for (const http::Headers::Field& f : stream->headers()) {
    if (protocol::IsHopByHopHeader(f.name) || protocol::IsExcludedHeader(f.name)) continue;
    grouped[CanonicalHeaderKey(f.name)].push_back(f.value);
  }
  protocol::HeaderMap headers;
  for (auto& [name, values] : grouped) {
    // A cookie may hold a comma, as in its Expires date, so a comma could not separate cookies
    // again; they are joined with CR LF.
    const std::string_view sep = EqualFoldAscii(name, "set-cookie") ? "\r\n" : ", ";
    std::string joined;
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) joined.append(sep);
      joined.append(values[i]);
    }
    headers[name] = std::move(joined);
  }
  std::string encoded;
  if (!body->empty()) {
    encoded = EncodeBase64(*body);
    // Counts the raw body, not its base64 text: "answer" gives 6 although it encodes to 8
    // characters. With an empty body this line does not run.
    headers["Content-Length"] = std::to_string(body->size());
  }
  std::string out =
      protocol::MarshalResponse(id, stream->status(), std::move(headers), std::move(encoded));
  // Base64 adds a third, so a body within its own limit can still make too long a frame: 7340032
  // bytes become 9786712 characters before any header is counted.
  if (out.size() > options_.max_frame_bytes) {
    return MarshalErrorResponse(id, 502, kMsgFrameTooLarge);
  }
  return out;
}

}  // namespace ostrel::relay::proxy
