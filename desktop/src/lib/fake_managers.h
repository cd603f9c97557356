/*
 * Stands in for the managers, shell parts, secret store and sign-in completion that the desktop
 * code calls. The manager and shell fakes write to a Journal they hold by reference, so one list
 * shows the order of calls across them, and the Journal must outlive them. Outcomes are chosen
 * through public fields, which a test sets before the code under test makes the call.
 * fake_factories packs the managers into the ManagerFactories that setup expects, while the test
 * keeps its own pointers to them. MemorySecretStore and RecordingSignIn write no journal and keep
 * their own state under a mutex.
 */
#pragma once

// In-memory managers, shell parts and secret store for tests and the setup
// probe program: every call is appended to one shared journal, and each
// outcome can be chosen. Never linked into the application.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/lib/deep_link.h"
#include "desktop/src/lib/managers.h"
#include "desktop/src/state/secret_store.h"

namespace ostrel::desktop {

// The calls made, in order, as "server.start", "relay.stop app_shutdown", ...
class Journal {
 public:
  // Tasks on different threads may add at once; the order of the entries is the order in which
  // they got the lock.
  void add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // Matches whole entries: "relay.stop" is not found when the journal holds "relay.stop
  // app_shutdown".
  bool contains(std::string_view entry) const {
    std::lock_guard lock(mu_);
    for (const auto& e : entries_) {
      if (e == entry) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

class FakeServerManager final : public ServerManager {
 public:
  explicit FakeServerManager(Journal& journal) : journal_(journal) {}
  // While set, every start fails with this error; the call is journaled all the same. stop_error
  // does the same for stop.
  std::optional<error::AppError> start_error;
  std::optional<error::AppError> stop_error;
  bool sidecar = false;
  // How long stop waits after its journal entry, for tests of a slow shutdown.
  std::chrono::milliseconds stop_takes{0};

  utils::Task<error::AppResult<void>> start() override {
    journal_.add("server.start");
    if (start_error) co_return error::app_fail(*start_error);
    co_return error::AppResult<void>{};
  }
  // Fails on every call, whatever start_error holds.
  utils::Task<error::AppResult<void>> restart() override {
    journal_.add("server.restart");
    co_return error::app_fail(error::app_errors::MaxRestartsExceeded{3});
  }
  // The entry is written before the wait, so a test sees that the stop began even if its caller
  // gives up waiting. stop_for_exit is not overridden; the base class forwards it here, and it too
  // shows up as "server.stop".
  utils::Task<error::AppResult<void>> stop() override {
    journal_.add("server.stop");
    if (stop_takes.count() > 0) co_await utils::Runtime::sleep(stop_takes);
    if (stop_error) co_return error::app_fail(*stop_error);
    co_return error::AppResult<void>{};
  }
  // Answers from the field and leaves no journal entry.
  bool sidecar_binary_exists() override { return sidecar; }

 private:
  Journal& journal_;
};

class FakeAuthManager final : public AuthManager {
 public:
  explicit FakeAuthManager(Journal& journal) : journal_(journal) {}
  void start_polling() override { journal_.add("auth.start_polling"); }
  utils::Task<void> on_state_changed(std::function<void()> callback) override {
    journal_.add("auth.on_state_changed");
    // The lock is released when the coroutine returns, and nothing is awaited while it is held.
    std::lock_guard lock(mu_);
    callbacks_.push_back(std::move(callback));
    co_return;
  }
  utils::Task<void> restore_session() override {
    journal_.add("auth.restore_session");
    co_return;
  }
  utils::Task<void> stop_all_tasks() override {
    journal_.add("auth.stop_all_tasks");
    co_return;
  }
  // Calls every registered callback, as an account state change does.
  void change_state() {
    // The callbacks run on a copy, without the lock. A callback that registers another one would
    // otherwise deadlock on mu_; the new one is first called at the next change.
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(mu_);
      callbacks = callbacks_;
    }
    for (auto& c : callbacks) c();
  }

 private:
  Journal& journal_;
  std::mutex mu_;
  std::vector<std::function<void()>> callbacks_;
};

class FakeRelayManager final : public RelayManager {
 public:
  explicit FakeRelayManager(Journal& journal) : journal_(journal) {}
  std::chrono::milliseconds stop_takes{0};

  utils::Task<void> evaluate_and_reconcile() override {
    journal_.add("relay.evaluate");
    co_return;
  }
  // Port 8080 is journaled as "relay.port 8080", so a test can check the number as well as the
  // call.
  utils::Task<void> on_server_port_changed(uint16_t port) override {
    journal_.add("relay.port " + std::to_string(port));
    co_return;
  }
  // The reason is part of the entry, and the entry comes before the wait.
  utils::Task<void> stop(std::string reason) override {
    journal_.add("relay.stop " + reason);
    if (stop_takes.count() > 0) co_await utils::Runtime::sleep(stop_takes);
  }

 private:
  Journal& journal_;
};

class FakeShellParts final : public ShellParts {
 public:
  explicit FakeShellParts(Journal& journal) : journal_(journal) {}
  // While set, create_tray fails with this text. The app menu has no such switch and succeeds
  // every time.
  std::optional<std::string> tray_error;

  Status create_tray() override {
    journal_.add("shell.tray");
    if (tray_error) return Fail(*tray_error);
    return OkStatus();
  }
  void register_deep_link_handler() override { journal_.add("shell.deep_links"); }
  Status create_app_menu() override {
    journal_.add("shell.app_menu");
    return OkStatus();
  }
  void size_main_window() override { journal_.add("shell.size"); }

 private:
  Journal& journal_;
};

// A keyring in memory; `unreachable` makes every call fail as a missing
// Secret Service does.
class MemorySecretStore final : public state::SecretStore {
 public:
  bool unreachable = false;

  // Has three outcomes: an error when unreachable, success with an empty optional when nothing is
  // stored, and success with the value. Callers can thus tell a missing secret from a missing
  // keyring.
  Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mu_);
    if (unreachable) return Fail(Error::FromSentinel(state::kErrCannotAccess, "no Secret Service"));
    auto it = items_.find(key(service, account));
    if (it == items_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  // Replaces a value already stored under the same service and account.
  Status set(std::string_view service, std::string_view account, std::string_view value) override {
    std::lock_guard lock(mu_);
    if (unreachable) return Fail(Error::FromSentinel(state::kErrCannotAccess, "no Secret Service"));
    items_[key(service, account)] = std::string(value);
    return OkStatus();
  }
  // Removing an entry that does not exist succeeds too.
  Status remove(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mu_);
    if (unreachable) return Fail(Error::FromSentinel(state::kErrCannotAccess, "no Secret Service"));
    items_.erase(key(service, account));
    return OkStatus();
  }

 private:
  // The line feed keeps the two parts apart: "ab" with "c" gives a different key from "a" with
  // "bc". This holds as long as the service name contains no line feed.
  static std::string key(std::string_view service, std::string_view account) {
    return std::string(service) + "\n" + std::string(account);
  }
  std::mutex mu_;
  std::map<std::string, std::string> items_;  // guarded by mu_
};

// Factories handing out the given fakes (shared with the test), recording
// health checks in the journal.
inline ManagerFactories fake_factories(std::shared_ptr<FakeServerManager> server,
                                       std::shared_ptr<FakeAuthManager> auth,
                                       std::shared_ptr<FakeRelayManager> relay, Journal& journal,
                                       bool healthy = true) {
  // The manager factories return the same object on every call, so the test's pointers refer to
  // the managers that setup uses.
  ManagerFactories f;
  f.server = [server](host::Host&) -> std::shared_ptr<ServerManager> { return server; };
  f.auth = [auth](host::Host&, utils::BuildMode) -> std::shared_ptr<AuthManager> { return auth; };
  f.relay = [relay](host::Host&, std::shared_ptr<AuthManager>, std::shared_ptr<ServerManager>,
                    utils::BuildMode) -> std::shared_ptr<RelayManager> { return relay; };
  // The coroutine reads its captures from this function object, which must therefore stay alive
  // until the task has ended, as must the journal.
  f.check_server_health = [&journal, healthy](uint16_t port) -> utils::Task<error::AppResult<void>> {
    journal.add("health " + std::to_string(port));
    if (!healthy) co_return error::app_fail(error::app_errors::HealthCheckFailed{"connection refused"});
    co_return error::AppResult<void>{};
  };
  return f;
}

// The account manager's completion of a browser sign-in as far as the
// callback goes: one pending sign-in, taken by a callback with its state and
// discarded by one with another; the codes of completed sign-ins are kept.
class RecordingSignIn {
 public:
  // Without a pending state even the first callback fails with InvalidAuthState.
  explicit RecordingSignIn(std::optional<std::string> pending) : pending_(std::move(pending)) {}
  // Requires: the RecordingSignIn outlives every call of the completion.
  CompleteSignIn completion() {
    return [this](AppState&, std::string code, std::string state) -> utils::Task<error::AppResult<void>> {
      // Held for the whole body, which awaits nothing, so two callbacks at once cannot both take
      // the pending sign-in.
      std::lock_guard lock(mu_);
      if (!pending_) co_return error::app_fail(error::app_errors::InvalidAuthState{"pending_auth", "none"});
      // Compared before the reset, which empties pending_. The reset comes before the mismatch
      // return, so with "right" pending a callback with "wrong" fails, and a later one with
      // "right" finds nothing.
      const bool match = *pending_ == state;
      pending_.reset();
      if (!match) co_return error::app_fail(error::app_errors::AuthCodeExchangeFailed{"CSRF state mismatch"});
      completed_.push_back(code);
      co_return error::AppResult<void>{};
    };
  }
  std::vector<std::string> completed() {
    std::lock_guard lock(mu_);
    return completed_;
  }

 private:
  std::mutex mu_;
  std::optional<std::string> pending_;  // guarded by mu_
  std::vector<std::string> completed_;  // guarded by mu_
};

}  // namespace ostrel::desktop
