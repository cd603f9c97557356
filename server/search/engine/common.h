#pragma once

// The part every search engine client shares: one HTTP exchange with a time
// limit and a bounded body read, the mapping of transport failures and
// provider statuses onto the search error kinds, up to three attempts with
// growing waits, and the health record the router reads.
//
// Health: three searches in a row that fail mark the client unhealthy; a 429
// marks it rate limited. Either mark is lifted for the router's eyes
// `cooldown` after it was made, so the next search through the client is a
// probe: its success clears the record, its failure marks it again. A 400 is
// the caller's fault, so it is neither retried nor counted against health.
//
// The API key never leaves the client: every error text, health record and
// logged body passes through Mask, which writes each occurrence as "••••".
//
// Thread contract: safe from any thread; no lock is held during an exchange
// or a wait.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/client.h"
#include "lib/runtime/clock.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/search/search.h"

namespace ostrel::search::engine {

// Settings every client takes; each client fills in its own defaults.
struct ClientOptions {
  std::string base_url;                     // scheme, host and port in front of the paths
  std::chrono::milliseconds timeout{30000};  // one whole HTTP request
  size_t max_body_bytes = 2 * 1024 * 1024;  // longer bodies are cut here
  std::chrono::milliseconds wait_unit{500};  // 1 unit before attempt 2, 2 before attempt 3
  std::chrono::seconds cooldown{60};        // a mark is lifted this long after it was made
  Clock* clock = &RealClock();              // health times; must outlive the client
};

// What a provider-specific classifier makes of a non-200 answer.
using StatusClassifier = std::function<Error(int status, const std::string& body)>;

// Carried by the error of a 400 answer: not retried, not counted.
struct BadRequestDetail final : ErrorDetail {};

class ClientCore {
 public:
  ClientCore(std::string name, std::string api_key, log::Logger logger, ClientOptions options);

  const std::string& name() const { return name_; }
  const ClientOptions& options() const { return options_; }
  const log::Logger& log() const { return log_; }

  // `text` with every occurrence of the API key replaced by "••••".
  std::string Mask(std::string_view text) const;
  Error Mask(const Error& err) const;

  // One exchange: sends `req` (User-Agent "Ostrel/1.0" added), reads at most
  // max_body_bytes and returns the body of a 200 answer. Any other status is
  // logged at debug level with `debug_message` and handed to `classify`.
  [[nodiscard]] Result<std::string> Exchange(const Context& ctx, http::Request req,
                                             std::string_view debug_message,
                                             const StatusClassifier& classify) const;

  // A 200 answer's body as a JSON object, held to max_body_bytes and the
  // nesting of any outside JSON; fails "parse response: invalid JSON" for
  // anything else, or with the bound it is over.
  [[nodiscard]] Result<nlohmann::json> ParseAnswer(std::string_view body) const;

  // Up to three calls of `attempt`, retrying the retryable failures with a
  // warning `retry_message`. A context that ends during a wait ends the
  // attempts with its error.
  template <typename T>
  [[nodiscard]] Result<T> Attempts(const Context& ctx, std::string_view retry_message,
                                   const std::function<Result<T>()>& attempt) const {
    std::optional<Error> last;
    for (int i = 1; i <= 3; ++i) {
      if (i > 1) {
        if (auto s = SleepFor(ctx, options_.wait_unit * (i - 1)); !s) return Fail(s.error());
      }
      Result<T> r = attempt();
      if (r) return r;
      last = r.error();
      if (!ShouldRetry(*last)) return Fail(*last);
      log_.Warn(retry_message, {{"error", last->message()}, {"attempt", i}});
    }
    return Fail(*last);
  }

  // Health bookkeeping.
  void RecordError(const Error& err);
  void RecordSuccess();
  void MarkRateLimited();
  // Starts the count of the day's successful requests again at 0.
  void ResetRequestsToday();
  // The record as the router should see it: a mark older than the cool-down
  // reads as lifted.
  EngineHealth Health() const;

  // The standard mapping of a non-200 status; `message` is the provider's
  // message ("" when none).
  Error MapStatus(int status, std::string_view message);

  // True for failures worth another attempt.
  static bool ShouldRetry(const Error& err);
  static bool IsBadRequest(const Error& err) { return err.As<BadRequestDetail>() != nullptr; }

 private:
  std::string name_;
  std::string api_key_;
  log::Logger log_;
  ClientOptions options_;
  std::shared_ptr<http::Client> http_;

  mutable std::shared_mutex mu_;
  EngineHealth health_;  // guarded by mu_
  int error_count_ = 0;  // guarded by mu_
};

// The host of `url` without port or IPv6 brackets, case kept; "" when the
// text has no scheme and host.
std::string ExtractHost(std::string_view url);

// Readers of the members of an engine's answer. A member of another type
// than the engine documents means the answer's format changed: they throw
// DecodeError naming it, and the search fails as "parse response: <what>"
// instead of going on with empty titles and links. An absent or null member
// is no error (a string reads as "", a container as nullptr).
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
std::string StringMember(const nlohmann::json& object, std::string_view key);
const nlohmann::json* ArrayMember(const nlohmann::json& object, std::string_view key);
const nlohmann::json* ObjectMember(const nlohmann::json& object, std::string_view key);
// The elements of an array member, each of which must be an object.
std::vector<const nlohmann::json*> ObjectsOf(const nlohmann::json& object, std::string_view key);
// For error bodies, whose shapes vary: "" for an absent or non-string member.
std::string LenientString(const nlohmann::json& object, std::string_view key);

// True when the text holds "timeout", "connection refused", "EOF" or
// "reset by peer", as written.
bool IsTemporaryError(const Error& err);

// Form encoding of the pairs in key order, as a query string ("a=1&b=x+y").
std::string EncodeQuery(const std::map<std::string, std::string>& params);

// `err` with a 400's marker: the given text, the kind kept reachable.
Error BadRequest(std::string message);

}  // namespace ostrel::search::engine
