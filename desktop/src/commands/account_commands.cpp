/*
 * Binds the account and relay command names to coroutines that look up their manager in the
 * AppState at each call, so a body holds no manager between calls. Text from the web UI is checked
 * first, then the manager is awaited and its error, if it has one, is passed on unchanged. Without
 * a manager, commands that need one fail with an Internal error, while state queries answer with a
 * signed-out or inactive default and sign-out and disconnect succeed.
 */
#include "desktop/src/commands/account_commands.h"

#include "desktop/src/auth/manager.h"
#include "desktop/src/lib/app.h"
#include "desktop/src/relay/manager.h"

namespace ostrel::desktop::commands {
namespace {

using nlohmann::json;
namespace ae = error::app_errors;
using AsyncResult = error::AppResult<CommandResult>;

// Null when there is no AppState yet, and also when its manager is absent or of another type, so
// callers test one pointer. The returned share keeps the manager alive while a body is suspended
// in co_await.
std::shared_ptr<auth::AuthManager> account(const CommandContext& ctx) {
  std::shared_ptr<AppState> app = ctx.app_state();
  return app ? std::dynamic_pointer_cast<auth::AuthManager>(app->auth_manager) : nullptr;
}

std::shared_ptr<relay::RelayManager> relay_of(const CommandContext& ctx) {
  std::shared_ptr<AppState> app = ctx.app_state();
  return app ? std::dynamic_pointer_cast<relay::RelayManager>(app->relay_manager) : nullptr;
}

error::AppError unavailable(std::string_view what) { return ae::Internal{std::string(what) + " not available"}; }

error::AppError invalid_parameters() { return ae::ConfigError{"Invalid auth parameters"}; }

}  // namespace

bool is_printable_within(std::string_view text, size_t max_bytes) {
  if (text.size() > max_bytes) return false;
  for (const char c : text) {
    // Where char is signed, the byte 0xC3 would compare as -61, below 0x20, and all non-ASCII text
    // would be refused.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

void install_account_commands(Dispatcher& d) {
  d.set_async_body("sign_in_start", [](const CommandContext& ctx, json args) -> utils::Task<AsyncResult> {
    // A missing key reads as null, and converting null or any other non-string to std::string
    // throws, so the body ends before it reaches the manager.
    const std::string challenge = args["codeChallenge"], state = args["authState"], verifier = args["codeVerifier"];
    for (const std::string* v : {&challenge, &state, &verifier}) {
      // All three values are checked before any is stored: one of 129 bytes refuses the whole call
      // and leaves the pending sign-in as it was.
      if (!is_printable_within(*v, 128)) co_return error::app_fail(invalid_parameters());
    }
    auto auth = account(ctx);
    if (!auth) co_return error::app_fail(unavailable("AuthManager"));
    auth->store_pending_auth(challenge, state, verifier);
    co_return json(nullptr);
  });
  d.set_async_body("complete_auth", [](const CommandContext& ctx, json args) -> utils::Task<AsyncResult> {
    const std::string code = args["code"], verifier = args["codeVerifier"];
    // The code may be up to 512 bytes long; the verifier keeps the 128 byte limit it has in
    // sign_in_start.
    if (!is_printable_within(code, 512) || !is_printable_within(verifier, 128)) {
      co_return error::app_fail(invalid_parameters());
    }
    auto auth = account(ctx);
    if (!auth) co_return error::app_fail(unavailable("AuthManager"));
    error::AppResult<auth::UserProfile> done = co_await auth->complete_auth(code, verifier);
    if (!done) co_return error::app_fail(done.error());
    // The profile is not part of the answer; get_auth_state returns it.
    co_return json(nullptr);
  });
  d.set_async_body("get_auth_state", [](const CommandContext& ctx, json) -> utils::Task<AsyncResult> {
    auto auth = account(ctx);
    // A default AuthState stands in for a missing manager and gives
    // {"status":"anonymous","user":null}, so this query does not fail.
    co_return CommandResult(auth ? auth->get_state().to_json() : auth::AuthState{}.to_json());
  });
  d.set_async_body("get_auth_status", [](const CommandContext& ctx, json) -> utils::Task<AsyncResult> {
    auto auth = account(ctx);
    co_return json(std::string(auth::json_name(auth ? auth->get_status() : auth::AuthStatus::kAnonymous)));
  });
  d.set_async_body("refresh_profile", [](const CommandContext& ctx, json) -> utils::Task<AsyncResult> {
    auto auth = account(ctx);
    if (!auth) co_return error::app_fail(unavailable("AuthManager"));
    error::AppResult<auth::UserProfile> profile = co_await auth->refresh_profile();
    if (!profile) co_return error::app_fail(profile.error());
    // Handed over as ordered_json: a plain json object sorts its keys and would put email before
    // id.
    co_return CommandResult(profile->to_json());
  });
  d.set_async_body("sign_out", [](const CommandContext& ctx, json) -> utils::Task<AsyncResult> {
    // The pointer lives until the end of the if statement, so it covers the whole wait. With no
    // manager there is nothing to end, and the answer is still null.
    if (auto auth = account(ctx)) co_await auth->sign_out();
    co_return json(nullptr);
  });
}

void install_relay_commands(Dispatcher& d) {
  d.set_async_body("connect_relay", [](const CommandContext& ctx, json) -> utils::Task<AsyncResult> {
    auto relay = relay_of(ctx);
    if (!relay) co_return error::app_fail(unavailable("RelayManager"));
    error::AppResult<void> connected = co_await relay->connect();
    if (!connected) co_return error::app_fail(connected.error());
    co_return json(nullptr);
  });
  d.set_async_body("disconnect_relay", [](const CommandContext& ctx, json) -> utils::Task<AsyncResult> {
    if (auto relay = relay_of(ctx)) co_await relay->disconnect();
    co_return json(nullptr);
  });
  d.set_async_body("retry_relay", [](const CommandContext& ctx, json) -> utils::Task<AsyncResult> {
    auto relay = relay_of(ctx);
    if (!relay) co_return error::app_fail(unavailable("RelayManager"));
    error::AppResult<void> retried = co_await relay->retry();
    if (!retried) co_return error::app_fail(retried.error());
    co_return json(nullptr);
  });
  d.set_async_body("get_relay_state", [](const CommandContext& ctx, json) -> utils::Task<AsyncResult> {
    auto relay = relay_of(ctx);
    co_return CommandResult(relay ? relay->get_state().to_json() : relay::RelayState{}.to_json());
  });
  d.set_async_body("get_relay_mode", [](const CommandContext& ctx, json) -> utils::Task<AsyncResult> {
    auto relay = relay_of(ctx);
    co_return json(std::string(relay::json_name(relay ? relay->get_mode() : relay::RelayMode::kManual)));
  });
  d.set_async_body("get_relay_uptime", [](const CommandContext& ctx, json) -> utils::Task<AsyncResult> {
    auto relay = relay_of(ctx);
    // Uptime has no default to fall back on, unlike the state and the mode, so a missing manager
    // is an error here.
    if (!relay) co_return error::app_fail(unavailable("RelayManager"));
    co_return CommandResult(relay->get_uptime().to_json());
  });
  d.set_async_body("get_relay_public_url", [](const CommandContext& ctx, json) -> utils::Task<AsyncResult> {
    auto relay = relay_of(ctx);
    // A missing manager and a relay without a public address give the same null answer.
    std::optional<std::string> url = relay ? relay->get_public_url() : std::nullopt;
    co_return url ? json(*url) : json(nullptr);
  });
}

}  // namespace ostrel::desktop::commands
