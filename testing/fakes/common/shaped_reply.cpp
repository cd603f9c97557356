#include "testing/fakes/common/shaped_reply.h"

#include <algorithm>
#include <memory>

#include "lib/runtime/text.h"

namespace ostrel::testing {
namespace {

// Long enough for any test; the fake's stop ends the wait.
constexpr std::chrono::minutes kStallLimit{10};

struct ShapedBody {
  std::vector<std::string> writes;
  size_t next = 0;  // the next write
  size_t sent = 0;  // body bytes written so far
};

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldAscii(k, name)) return v;
  }
  return "";
}

nlohmann::json RecordedRequest::Json() const {
  nlohmann::json v = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  return v.is_discarded() ? nlohmann::json() : v;
}

RecordedRequest RecordRequest(const httplib::Request& req) {
  RecordedRequest out{.method = req.method, .path = req.path, .body = req.body, .remote_port = req.remote_port};
  for (const auto& [k, v] : req.params) out.query.emplace(k, v);
  for (const auto& [k, v] : req.headers) out.headers.emplace_back(k, v);
  return out;
}

namespace {

// Ends a chunked body, after the transport's end delay.
void EndStream(const HttpServer& http, httplib::DataSink& sink, const ReplyTransport& transport) {
  if (transport.end_delay.count() > 0) (void)http.WaitForStop(transport.end_delay);
  sink.done();
}

}  // namespace

bool SendShaped(const HttpServer& http, httplib::Response& res, int status, std::string content_type,
                std::vector<std::string> pieces, bool stream, const ReplyTransport& transport) {
  if (transport.stall_before_headers) {
    (void)http.WaitForStop(kStallLimit);
    return false;
  }
  auto body = std::make_shared<ShapedBody>();
  size_t total = 0;
  for (const std::string& p : pieces) total += p.size();
  if (transport.write_bytes == 0) {
    body->writes = std::move(pieces);
  } else {
    std::string all;
    all.reserve(total);
    for (const std::string& p : pieces) all += p;
    for (size_t at = 0; at < all.size(); at += transport.write_bytes) {
      body->writes.push_back(all.substr(at, transport.write_bytes));
    }
  }
  std::erase_if(body->writes, [](const std::string& w) { return w.empty(); });

  // One write per call; false ends the response without its proper end (the
  // connection is closed), which is how cuts and stalls show to the client.
  // A body of known length ends by its length; only a chunked one is ended
  // with done() (the sink has no done() for the former).
  auto write_next = [&http, body, transport, stream](httplib::DataSink& sink) -> bool {
    if (body->next > 0 && transport.write_delay.count() > 0 && http.WaitForStop(transport.write_delay)) {
      return false;
    }
    if (body->next == body->writes.size()) {
      if (stream) EndStream(http, sink, transport);
      return true;
    }
    const std::string& piece = body->writes[body->next++];
    std::optional<size_t> limit;
    bool stall = false;
    if (transport.cut_after_bytes) limit = transport.cut_after_bytes;
    if (transport.stall_after_bytes && (!limit || *transport.stall_after_bytes < *limit)) {
      limit = transport.stall_after_bytes;
      stall = true;
    }
    if (limit && body->sent + piece.size() >= *limit) {
      const size_t keep = *limit - std::min(*limit, body->sent);
      if (keep > 0) sink.write(piece.data(), keep);
      body->sent += keep;
      if (stall) (void)http.WaitForStop(kStallLimit);
      return false;
    }
    sink.write(piece.data(), piece.size());
    body->sent += piece.size();
    if (stream && body->next == body->writes.size()) EndStream(http, sink, transport);
    return true;
  };

  res.status = status;
  if (stream) {
    res.set_chunked_content_provider(std::move(content_type),
                                     [write_next](size_t, httplib::DataSink& sink) { return write_next(sink); });
  } else {
    res.set_content_provider(total, std::move(content_type),
                             [write_next](size_t, size_t, httplib::DataSink& sink) { return write_next(sink); });
  }
  return true;
}

std::vector<std::string> SplitChars(const std::string& text, size_t n) {
  if (n == 0 || text.empty()) return {text};
  std::vector<std::string> out;
  std::string piece;
  size_t chars = 0;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    piece.append(text, i, len);
    i += len;
    if (++chars == n) {
      out.push_back(std::move(piece));
      piece.clear();
      chars = 0;
    }
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

}  // namespace ostrel::testing
