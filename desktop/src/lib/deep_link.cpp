/*
 * Turns an opened URL into a sign-in callback and runs its completion. The parser cuts the URL
 * apart with string views, in an order where each cut relies on the one before, and decodes the
 * query only after splitting it. The handler parses on the calling thread, then passes the decoded
 * values to a coroutine on the runtime, which looks up the AppState, awaits the completion and
 * emits an event if that fails.
 */
#include "desktop/src/lib/deep_link.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "desktop/src/utils/json_time.h"
#include "desktop/src/utils/logging.h"

namespace ostrel::desktop {
namespace {

log::Logger log_() { return utils::logging::logger("ostrel_io_desktop_lib"); }

// Both limits apply to the decoded value, so "%41" counts as one byte, and a code of exactly 512
// bytes still passes.
constexpr size_t kMaxCode = 512;
constexpr size_t kMaxState = 128;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded: "+" is a space, "%XX" a byte; a "%"
// not followed by two hex digits stays as it is.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // The input is read once, so decoded bytes are not decoded again: "%2B" gives 2 * 16 + 11 =
    // 43, a literal "+", not a space. The bound `i + 2 < s.size()` keeps a cut-off "%4" at the end
    // as plain text.
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool acceptable(const std::string& value, size_t limit) {
  if (value.size() > limit) return false;
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Where `char` is signed, bytes from 128 up would be negative and pass for control characters;
    // the cast keeps UTF-8 text acceptable.
    const auto b = static_cast<unsigned char>(c);
    return b < 32 || b == 127;
  });
}

}  // namespace

std::optional<AuthCallback> parse_auth_callback(std::string_view url) {
  // scheme ":" ["//" host] path ["?" query] ["#" fragment]
  const size_t colon = url.find(':');
  // Without a colon the scheme is empty and refused below, so `colon + 1` is not computed from
  // npos.
  std::string scheme(colon == std::string_view::npos ? std::string_view() : url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "ostrel") {
    log_().Warn("Ignoring deep link with unexpected scheme: " + scheme);
    return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 1);
  // The fragment goes first, so that a "?" inside it is not taken for the start of the query.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view query;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view host;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    host = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  const std::string_view path = rest;
  if (host != "auth" || path != "/callback") {
    log_().Warn("Ignoring unknown deep link path: " + scheme + "://" + std::string(host) + std::string(path));
    return std::nullopt;
  }

  std::optional<std::string> code, state;
  while (!query.empty()) {
    // Splitting comes before decoding, so "code=a%26b" yields the code "a&b" instead of two pairs.
    // Each pass removes at least one character, which ends the loop.
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first "=" separates, so "code=a=b" gives "a=b". A later bare "code" overwrites an
    // earlier value with an empty one, and the link is refused.
    const size_t eq = pair.find('=');
    const std::string name = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    if (name == "code") code = std::move(value);
    else if (name == "state") state = std::move(value);
  }
  if (!code || code->empty()) {
    log_().Warn("Deep link missing 'code' parameter");
    return std::nullopt;
  }
  if (!state || state->empty()) {
    log_().Warn("Deep link missing 'state' parameter");
    return std::nullopt;
  }
  if (!acceptable(*code, kMaxCode) || !acceptable(*state, kMaxState)) {
    log_().Warn("Deep link params contain invalid characters or exceed length limit");
    return std::nullopt;
  }
  return AuthCallback{std::move(*code), std::move(*state)};
}

DeepLinkHandler::DeepLinkHandler(host::Host& host, utils::Runtime& runtime,
                                 std::function<std::shared_ptr<AppState>()> app_state, CompleteSignIn complete,
                                 std::function<void()> show_and_focus)
    : host_(host),
      runtime_(runtime),
      app_state_(std::move(app_state)),
      complete_(std::move(complete)),
      show_and_focus_(std::move(show_and_focus)) {}

void DeepLinkHandler::handle_urls(const std::vector<std::string>& urls) {
  for (const std::string& url : urls) handle_deep_link_url(url);
}

void DeepLinkHandler::handle_deep_link_url(std::string_view url) {
  std::optional<AuthCallback> callback = parse_auth_callback(url);
  if (!callback) return;
  log_().Info("Received auth deep link callback");
  // The values are moved into the coroutine's own parameters, because `callback` is gone once this
  // method returns while the task may still run.
  runtime_.spawn(complete(std::move(callback->code), std::move(callback->state)));
  // The window comes forward while the completion runs.
  if (show_and_focus_) show_and_focus_();
}

utils::Task<void> DeepLinkHandler::complete(std::string code, std::string state) {
  // Looked up when the task runs, as it is null until setup has placed it. The local pointer keeps
  // the AppState alive across the `co_await`, since `complete_` gets only a reference.
  std::shared_ptr<AppState> app = app_state_();
  if (!app) {
    log_().Error("AppState not available for auth callback");
    co_return;
  }
  error::AppResult<void> done = co_await complete_(*app, std::move(code), std::move(state));
  if (done) {
    log_().Info("Auth callback completed successfully");
    co_return;
  }
  log_().Error("Auth callback failed: " + done.error().message());
  // The payload is dumped with the `replace` handler, so invalid UTF-8 in the message is
  // substituted instead of throwing.
  nlohmann::ordered_json payload;
  payload["error"] = done.error().user_message();
  payload["timestamp"] = utils::json_time::now();
  // A failed emission is ignored: the failure is already in the log.
  (void)host_.emit("auth:error", payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace ostrel::desktop
