/*
 * Carries out the parts of a search that do not depend on the provider. Exchange sends a request,
 * caps the body read and turns transport failures and non-200 statuses into errors; ParseAnswer
 * then accepts only a JSON object. Exchange writes no health itself: a classifier may mark a rate
 * limit, and the client records success or failure once its attempts are over. That record sits
 * under mu_, and Health returns a copy with expired marks lifted. The free functions read members
 * of a parsed answer, encode queries and take hosts out of URLs.
 */
#include "server/search/engine/common.h"

#include <mutex>

#include "lib/runtime/json.h"

namespace ostrel::search::engine {
namespace {

constexpr std::string_view kMask = "••••";

}  // namespace

// Members initialise in the order the class declares them, so name_ is set before log_ reads it
// and options_ before http_ reads its timeout. Moving those fields in the class would break this.
ClientCore::ClientCore(std::string name, std::string api_key, log::Logger logger,
                       ClientOptions options)
    : name_(std::move(name)),
      api_key_(std::move(api_key)),
      log_(logger.With(log::Field("engine", name_))),
      options_(std::move(options)),
      // The proxy the environment names is used, as for every other
      // outside request of the server (the model download, the providers).
      http_(std::make_shared<http::Client>(http::Client::Options{
          .timeout = options_.timeout,
          .user_agent = "Ostrel/1.0",
      })) {
  health_.healthy = true;
  health_.last_check = options_.clock->Now();
}

namespace {

// The member, nullptr when absent or null.
const nlohmann::json* Member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

std::string StringMember(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* m = Member(object, key);
  if (m == nullptr) return "";
  if (!m->is_string()) throw DecodeError("\"" + std::string(key) + "\" is not a string");
  return m->get<std::string>();
}

const nlohmann::json* ArrayMember(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* m = Member(object, key);
  if (m != nullptr && !m->is_array()) throw DecodeError("\"" + std::string(key) + "\" is not an array");
  return m;
}

const nlohmann::json* ObjectMember(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* m = Member(object, key);
  if (m != nullptr && !m->is_object()) throw DecodeError("\"" + std::string(key) + "\" is not an object");
  return m;
}

// The pointers lead into `object`, so they hold only while it lives unchanged. One element of
// another type fails the whole list.
std::vector<const nlohmann::json*> ObjectsOf(const nlohmann::json& object, std::string_view key) {
  std::vector<const nlohmann::json*> out;
  const nlohmann::json* a = ArrayMember(object, key);
  if (a == nullptr) return out;
  for (const nlohmann::json& e : *a) {
    if (!e.is_object()) throw DecodeError("an element of \"" + std::string(key) + "\" is not an object");
    out.push_back(&e);
  }
  return out;
}

std::string LenientString(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* m = Member(object, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

std::string ClientCore::Mask(std::string_view text) const {
  std::string out(text);
  // An empty key would match at every position, and the loop below would insert masks without end.
  if (api_key_.empty()) return out;
  // Searching goes on behind the inserted mask, whose size() is 12 bytes as each bullet takes
  // three in UTF-8. With key "k3y", "k3yk3y" is hit at 0, then at 12.
  for (size_t at = out.find(api_key_); at != std::string::npos;
       at = out.find(api_key_, at + kMask.size())) {
    out.replace(at, api_key_.size(), kMask);
  }
  return out;
}

Error ClientCore::Mask(const Error& err) const {
  if (api_key_.empty() || err.message().find(api_key_) == std::string::npos) return err;
  // The masked text gets `err` as its cause, so Is() still finds the error's kind.
  return Error::WithCause(Mask(err.message()), err);
}

Result<nlohmann::json> ClientCore::ParseAnswer(std::string_view body) const {
  Result<nlohmann::json> j = ostrel::json::ParseBounded(body, {ostrel::json::kMaxOutsideDepth, options_.max_body_bytes});
  // Only a broken bound keeps its own error text. Text that does not parse and valid JSON that is
  // no object, such as "[1]", both become "invalid JSON".
  if (!j && ostrel::json::IsOverBounds(j.error())) return Fail(Wrap(j.error(), "parse response"));
  if (!j || !j->is_object()) return Fail(Wrap(Error("invalid JSON"), "parse response"));
  return j;
}

Result<std::string> ClientCore::Exchange(const Context& ctx, http::Request req,
                                         std::string_view debug_message,
                                         const StatusClassifier& classify) const {
  req.headers.Set("User-Agent", "Ostrel/1.0");
  Result<http::ResponseStream> stream = http_->Stream(ctx, req);
  if (!stream) return Fail(Mask(Wrap(stream.error(), "execute request")));
  Result<std::string> body = stream->ReadAtMost(ctx, options_.max_body_bytes);
  const int status = stream->status();
  stream->Close();
  // A failed read wins over the status: a 503 whose body breaks off is reported as "read response"
  // and never reaches `classify`.
  if (!body) return Fail(Mask(Wrap(body.error(), "read response")));
  if (status == 200) return body;
  const std::string shown = Mask(*body);
  log_.Debug(debug_message, {{"status_code", status}, {"response_body", shown}});
  // The classifier gets the body unmasked and may quote it, so its error is masked here.
  return Fail(Mask(classify(status, *body)));
}

bool ClientCore::ShouldRetry(const Error& err) {
  // This has to come first: a bad request also carries kErrEngineUnavailable as its kind, which
  // counts as retryable.
  if (IsBadRequest(err)) return false;
  return IsRetryable(err) || IsTemporaryError(err);
}

void ClientCore::RecordError(const Error& err) {
  if (IsBadRequest(err)) return;
  std::unique_lock lock(mu_);
  ++error_count_;
  health_.last_error = Mask(err.message());
  health_.error_count = error_count_;
  health_.last_check = options_.clock->Now();
  // The count is reset only by RecordSuccess, so after the third failure each further one marks
  // the client again.
  if (error_count_ >= 3) health_.healthy = false;
}

void ClientCore::RecordSuccess() {
  std::unique_lock lock(mu_);
  error_count_ = 0;
  health_.healthy = true;
  health_.last_error.clear();
  health_.error_count = 0;
  health_.rate_limited = false;
  health_.rate_limited_at.reset();
  health_.last_check = options_.clock->Now();
  ++health_.requests_today;
}

void ClientCore::MarkRateLimited() {
  std::unique_lock lock(mu_);
  health_.rate_limited = true;
  health_.rate_limited_at = options_.clock->Now();
}

void ClientCore::ResetRequestsToday() {
  std::unique_lock lock(mu_);
  health_.requests_today = 0;
}

EngineHealth ClientCore::Health() const {
  std::shared_lock lock(mu_);
  EngineHealth h = health_;
  const TimePoint now = options_.clock->Now();
  // The mark is lifted in the copy only. With a cool-down of 60 s and a third failure at second 0,
  // Health says unhealthy at 59 and healthy at 60; a failed probe then raises the stored count to
  // 4 and moves last_check, which starts the wait anew.
  if (!h.healthy && now - h.last_check >= options_.cooldown) h.healthy = true;
  if (h.rate_limited && h.rate_limited_at && now - *h.rate_limited_at >= options_.cooldown) {
    h.rate_limited = false;
  }
  return h;
}

Error ClientCore::MapStatus(int status, std::string_view message) {
  switch (status) {
    case 401:
      return kErrAuthFailed;
    case 429:
      MarkRateLimited();
      return kErrRateLimited;
    case 502:
    case 503:
    case 504:
      return kErrEngineUnavailable;
    case 400:
      return BadRequest(std::string(kErrEngineUnavailable.text()) + ": " +
                        (message.empty() ? std::string("bad request") : std::string(message)));
    default:
      return Error::FromSentinel(kErrEngineUnavailable,
                                 std::string(kErrEngineUnavailable.text()) + ": " +
                                     (message.empty() ? "status " + std::to_string(status)
                                                      : std::string(message)));
  }
}

Error BadRequest(std::string message) {
  const Error kind(kErrEngineUnavailable);
  // The detail's type is the marker IsBadRequest looks for; `kind` keeps Is(err,
  // kErrEngineUnavailable) true.
  return Error::WithDetail(std::move(message), std::make_shared<BadRequestDetail>(), &kind);
}

std::string ExtractHost(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return {};
  for (size_t i = 0; i < sep; ++i) {
    const char c = url[i];
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    if (!ok || (i == 0 && !std::isalpha(static_cast<unsigned char>(c)))) return {};
  }
  std::string_view rest = url.substr(sep + 3);
  // The authority is cut off before the search for '@', so one in the path or query is not taken
  // for the end of user info. The last '@' counts, which lets a password contain one.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    // For "[::1]:8080" the bracket closes at 4, so three characters from 1 give "::1". An unclosed
    // bracket gives "".
    return close == std::string_view::npos ? std::string() : std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

bool IsTemporaryError(const Error& err) {
  const std::string& m = err.message();
  for (std::string_view w : {"timeout", "connection refused", "EOF", "reset by peer"}) {
    if (m.find(w) != std::string::npos) return true;
  }
  return false;
}

std::string EncodeQuery(const std::map<std::string, std::string>& params) {
  auto escape = [](std::string_view s) {
    std::string out;
    // The byte must be unsigned: a negative char would be invalid for isalnum and would index
    // outside kHex. '&' is 0x26, so the digits are kHex[2] and kHex[6], "%26".
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        constexpr char kHex[] = "0123456789ABCDEF";
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out.push_back('&');
    out += escape(k) + "=" + escape(v);
  }
  return out;
}

}  // namespace ostrel::search::engine
