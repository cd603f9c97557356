#pragma once

// Deep links of the "ostrel" scheme. The only link acted on is the return of
// the browser sign-in, "ostrel://auth/callback?code=…&state=…": its query is
// form-decoded (the last of repeated names counts) and the decoded "code"
// (at most 512 bytes) and "state" (at most 128 bytes) must be non-empty and
// free of ASCII control characters. Everything else is ignored with one
// warning, never logging the values. An accepted link starts the completion
// as a task of its own and brings the main window forward; a failed
// completion is logged and reported to the page as "auth:error" with the
// error's user sentence.
//
// Thread contract: `handle_deep_link_url` runs on the thread delivering the
// URLs and never waits; the completion runs on the runtime. The host, the
// runtime and the sources must outlive the handler's tasks.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/error/app_error.h"
#include "desktop/src/host/host.h"
#include "desktop/src/lib/app.h"
#include "desktop/src/utils/runtime.h"

namespace ostrel::desktop {

// The decoded parameters of an accepted sign-in callback.
struct AuthCallback {
  std::string code;
  std::string state;
  bool operator==(const AuthCallback&) const = default;
};

// The checks of `handle_deep_link_url`: the parameters of a valid callback,
// or nullopt after logging why the link is ignored.
std::optional<AuthCallback> parse_auth_callback(std::string_view url);

// Completes the sign-in that waits for this callback: checks `state`
// against the pending sign-in and exchanges `code` (the account manager's
// `handle_auth_callback`).
using CompleteSignIn =
    std::function<utils::Task<error::AppResult<void>>(AppState& app, std::string code, std::string state)>;

class DeepLinkHandler {
 public:
  // `show_and_focus` brings the main window forward.
  DeepLinkHandler(host::Host& host, utils::Runtime& runtime, std::function<std::shared_ptr<AppState>()> app_state,
                  CompleteSignIn complete, std::function<void()> show_and_focus);
  DeepLinkHandler(const DeepLinkHandler&) = delete;
  DeepLinkHandler& operator=(const DeepLinkHandler&) = delete;

  // One notification of opened URLs: each, in order.
  void handle_urls(const std::vector<std::string>& urls);
  void handle_deep_link_url(std::string_view url);

 private:
  utils::Task<void> complete(std::string code, std::string state);

  host::Host& host_;
  utils::Runtime& runtime_;
  std::function<std::shared_ptr<AppState>()> app_state_;
  CompleteSignIn complete_;
  std::function<void()> show_and_focus_;
};

}  // namespace ostrel::desktop
