#pragma once

// In-memory doubles for adapter tests: NullAccountStore is a store that
// holds nothing, the base of doubles that keep only what their test reads;
// MemAccounts keeps the account rows an adapter reads and writes (and the
// states it writes, in order); Inbox collects the envelopes an adapter hands
// on. Safe from any thread.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/channel/account.h"
#include "server/channel/channel.h"
#include "server/channel/inbound.h"

namespace ostrel::channel::testing {

// A store that holds nothing: every write succeeds and changes nothing,
// Get finds no account, the lists are empty and SetDefaultRecipient is false.
class NullAccountStore : public AccountStore {
 public:
  void Close() override {}
  Status Create(const Context&, const Account&) override { return OkStatus(); }
  Status Delete(const Context&, std::string_view) override { return OkStatus(); }
  Status FlushStats(const Context&, std::string_view, int64_t, int64_t, int64_t) override { return OkStatus(); }
  Result<std::optional<Account>> Get(const Context&, std::string_view) override { return std::optional<Account>(); }
  Result<std::vector<Account>> List(const Context&) override { return std::vector<Account>(); }
  Result<std::vector<Account>> ListByType(const Context&, std::string_view) override {
    return std::vector<Account>();
  }
  void OnChange(AccountChangeCallback) override {}
  Result<bool> SetDefaultRecipient(const Context&, std::string_view, std::string_view) override { return false; }
  Status Update(const Context&, const Account&) override { return OkStatus(); }
  Status SetWebhookSecret(const Context&, std::string_view, std::string_view) override { return OkStatus(); }
  Status UpdateState(const Context&, std::string_view, std::string_view, std::string_view) override {
    return OkStatus();
  }
};

// The account rows an adapter reads and writes, in memory.
class MemAccounts final : public NullAccountStore {
 public:
  Status Create(const Context&, const Account& a) override {
    std::lock_guard lock{mu_};
    rows_[a.id] = a;
    return OkStatus();
  }
  Status Delete(const Context&, std::string_view id) override {
    std::lock_guard lock{mu_};
    rows_.erase(std::string(id));
    return OkStatus();
  }
  Result<std::optional<Account>> Get(const Context&, std::string_view id) override {
    std::lock_guard lock{mu_};
    auto it = rows_.find(std::string(id));
    if (it == rows_.end()) return std::optional<Account>();
    return std::optional<Account>(it->second);
  }
  // Just before the next Update or SetWebhookSecret, `change` is applied to
  // the row, as a writer that commits first would.
  void ChangeBeforeNextWrite(std::function<void(Account&)> change) {
    std::lock_guard lock{mu_};
    before_write_ = std::move(change);
  }
  Status Update(const Context&, const Account& a) override {
    std::lock_guard lock{mu_};
    ChangeFirst(a.id);
    rows_[a.id] = a;
    return OkStatus();
  }
  Status SetWebhookSecret(const Context&, std::string_view id, std::string_view secret) override {
    std::lock_guard lock{mu_};
    ChangeFirst(std::string(id));
    if (auto it = rows_.find(std::string(id)); it != rows_.end()) it->second.webhook_secret = secret;
    return OkStatus();
  }
  Status UpdateState(const Context&, std::string_view id, std::string_view state, std::string_view msg) override {
    std::lock_guard lock{mu_};
    states_.push_back(std::string(state) + (msg.empty() ? "" : ": " + std::string(msg)));
    rows_[std::string(id)].state = state;
    return OkStatus();
  }
  std::vector<std::string> states() const {
    std::lock_guard lock{mu_};
    return states_;
  }

 private:
  void ChangeFirst(const std::string& id) {
    auto it = rows_.find(id);
    if (it != rows_.end() && before_write_) std::exchange(before_write_, nullptr)(it->second);
  }

  mutable std::mutex mu_;
  std::map<std::string, Account> rows_;
  std::vector<std::string> states_;
  std::function<void(Account&)> before_write_;
};

// Envelopes the adapter hands on.
class Inbox {
 public:
  EnvelopeHandler Handler() {
    return [this](const Context&, const Envelope& e) {
      std::lock_guard lock{mu_};
      envelopes_.push_back(e);
      return OkStatus();
    };
  }
  std::vector<Envelope> envelopes() const {
    std::lock_guard lock{mu_};
    return envelopes_;
  }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const Envelope& e : envelopes()) out.push_back(e.id);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Envelope> envelopes_;
};

// Collects the bodies of the envelopes an adapter hands on and holds each
// worker inside its handler until Release(): a test fills the adapter's
// queue with it.
class HeldInbox {
 public:
  EnvelopeHandler Handler() {
    return [this](const Context&, const Envelope& e) {
      std::unique_lock lock{mu_};
      bodies_.push_back(e.body);
      cv_.wait(lock, [&] { return released_; });
      return OkStatus();
    };
  }
  std::vector<std::string> bodies() const {
    std::lock_guard lock{mu_};
    return bodies_;
  }
  void Release() {
    {
      std::lock_guard lock{mu_};
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<std::string> bodies_;
};

// An InboundLog in memory. Updates added with Orphan are those a server
// that has gone left unanswered; Fail makes every call fail until cleared.
class MemInbound final : public InboundLog {
 public:
  Result<bool> Record(const Context&, std::string_view channel, std::string_view id, std::string_view body) override {
    std::lock_guard lock{mu_};
    if (failing_) return Fail(Error("connection refused"));
    const auto [it, added] = rows_.try_emplace(Key(channel, id), Row{std::string(body)});
    return added;
  }
  Status Forget(const Context&, std::string_view channel, std::string_view id) override {
    std::lock_guard lock{mu_};
    if (failing_) return Fail(Error("connection refused"));
    auto it = rows_.find(Key(channel, id));
    if (it != rows_.end() && !it->second.answered) rows_.erase(it);
    return OkStatus();
  }
  Status Release(const Context&, std::string_view channel, std::string_view id) override {
    std::lock_guard lock{mu_};
    if (failing_) return Fail(Error("connection refused"));
    if (auto it = rows_.find(Key(channel, id)); it != rows_.end() && !it->second.answered) it->second.orphan = true;
    return OkStatus();
  }
  Status Settle(const Context&, std::string_view channel, std::string_view id) override {
    std::lock_guard lock{mu_};
    if (failing_) return Fail(Error("connection refused"));
    if (auto it = rows_.find(Key(channel, id)); it != rows_.end()) it->second.answered = true;
    return OkStatus();
  }
  Result<std::vector<InboundUpdate>> TakeOver(const Context&, std::string_view channel) override {
    std::lock_guard lock{mu_};
    if (failing_) return Fail(Error("connection refused"));
    std::vector<InboundUpdate> out;
    for (auto& [key, row] : rows_) {
      if (!row.orphan || row.answered || !key.starts_with(std::string(channel) + "/")) continue;
      row.orphan = false;
      out.push_back({key.substr(channel.size() + 1), row.body});
    }
    return out;
  }

  void Orphan(std::string_view channel, std::string_view id, std::string body) {
    std::lock_guard lock{mu_};
    rows_[Key(channel, id)] = Row{std::move(body), /*answered=*/false, /*orphan=*/true};
  }
  void SetFailing(bool failing) {
    std::lock_guard lock{mu_};
    failing_ = failing;
  }
  // "stored", "answered", "released" (unanswered and free to be taken
  // over), or "" for an update not stored.
  std::string State(std::string_view channel, std::string_view id) const {
    std::lock_guard lock{mu_};
    auto it = rows_.find(Key(channel, id));
    if (it == rows_.end()) return "";
    return it->second.answered ? "answered" : it->second.orphan ? "released" : "stored";
  }

 private:
  struct Row {
    std::string body;
    bool answered = false;
    bool orphan = false;
  };
  static std::string Key(std::string_view channel, std::string_view id) {
    return std::string(channel) + "/" + std::string(id);
  }
  mutable std::mutex mu_;
  std::map<std::string, Row> rows_;  // guarded by mu_
  bool failing_ = false;             // guarded by mu_
};

}  // namespace ostrel::channel::testing
