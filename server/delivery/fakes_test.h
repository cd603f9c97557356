#pragma once

// In-memory stand-ins the delivery tests share: a channel that records what
// it is asked to send and fails on request, preferences held in memory, an
// outbox writer that keeps the rows it was given, and timers a test fires by
// moving a fake clock.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/channel/account.h"
#include "server/channel/channel.h"
#include "server/channel/mem_accounts_test.h"
#include "server/delivery/delivery.h"
#include "server/delivery/outbox/outbox.h"
#include "server/delivery/preferences/preferences.h"
#include "server/delivery/presence/presence.h"
#include "testing/fake_clock.h"

namespace ostrel::delivery::testfakes {

// A channel that records each send and answers receipts "m1", "m2", ...;
// `fail_sends` sends fail first (a negative count fails them all).
class RecordingChannel final : public channel::ThreadingChannel {
 public:
  struct Sent {
    std::string recipient;
    std::string thread;  // what SendInThread was given; empty for Send
    channel::OutboundMessage message;
  };

  explicit RecordingChannel(std::string name, channel::Capabilities caps = {.text = true})
      : name_(std::move(name)), caps_(caps) {}

  channel::Capabilities Capabilities() const override { return caps_; }
  channel::HealthStatus Health() const override { return {.connected = true}; }
  std::string Name() const override { return name_; }
  Result<std::optional<channel::DeliveryReceipt>> Send(const Context&, std::string_view recipient,
                                                       const channel::OutboundMessage& message) override {
    return Record(Sent{std::string(recipient), "", message});
  }
  Result<std::optional<channel::DeliveryReceipt>> SendInThread(const Context&, std::string_view recipient,
                                                               std::string_view thread,
                                                               const channel::OutboundMessage& message) override {
    return Record(Sent{std::string(recipient), std::string(thread), message});
  }
  Status SendTyping(const Context&, std::string_view recipient) override {
    std::lock_guard lock{mu_};
    typing_.push_back(std::string(recipient));
    return OkStatus();
  }
  Status Start(const Context& ctx, channel::EnvelopeHandler) override {
    ctx.Wait();
    return OkStatus();
  }
  Status Stop(const Context&) override { return OkStatus(); }

  void FailSends(int n) {
    std::lock_guard lock{mu_};
    fail_sends_ = n;
  }
  // Every send takes this long, as a slow platform's does.
  void SetSendDelay(std::chrono::milliseconds d) {
    std::lock_guard lock{mu_};
    delay_ = d;
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock{mu_};
    return sent_;
  }
  std::vector<std::string> typing() const {
    std::lock_guard lock{mu_};
    return typing_;
  }
  int attempts() const {
    std::lock_guard lock{mu_};
    return attempts_;
  }

 private:
  Result<std::optional<channel::DeliveryReceipt>> Record(Sent s) {
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock{mu_};
      delay = delay_;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::lock_guard lock{mu_};
    ++attempts_;
    if (fail_sends_ != 0) {
      if (fail_sends_ > 0) --fail_sends_;
      return Fail(name_ + ": send refused");
    }
    sent_.push_back(std::move(s));
    return std::optional<channel::DeliveryReceipt>(
        channel::DeliveryReceipt{.message_id = "m" + std::to_string(sent_.size()), .channel = name_});
  }

  const std::string name_;
  const channel::Capabilities caps_;
  mutable std::mutex mu_;
  std::vector<Sent> sent_;          // guarded by mu_
  std::vector<std::string> typing_;  // guarded by mu_
  int fail_sends_ = 0;              // guarded by mu_
  int attempts_ = 0;                // guarded by mu_
  std::chrono::milliseconds delay_{0};  // guarded by mu_
};

// Preferences in memory; `fail` makes Get return the defaults with an error.
class MemoryPreferences final : public preferences::Store {
 public:
  explicit MemoryPreferences(preferences::UserPreferences prefs = preferences::DefaultPreferences())
      : prefs_(std::move(prefs)) {}
  std::pair<preferences::UserPreferences, std::optional<Error>> Get(const Context&) override {
    std::lock_guard lock{mu_};
    if (fail_) return {preferences::DefaultPreferences(), Error("preferences unavailable")};
    return {prefs_, std::nullopt};
  }
  Status Save(const Context&, const preferences::UserPreferences& prefs) override {
    std::lock_guard lock{mu_};
    prefs_ = prefs;
    return OkStatus();
  }
  void SetFail(bool fail) {
    std::lock_guard lock{mu_};
    fail_ = fail;
  }

 private:
  std::mutex mu_;
  preferences::UserPreferences prefs_;  // guarded by mu_
  bool fail_ = false;                   // guarded by mu_
};

// The rows handed to the writer, each with the state it was written in. Like
// the table, it refuses a category outside the seven and a taken key;
// FailAfter(n) refuses every insert after the first n.
class MemoryOutbox final : public outbox::Writer {
 public:
  struct Row {
    std::string state;
    OutboundDelivery delivery;
  };
  Status Insert(const Context&, const OutboundDelivery& d) override { return Add("pending", d); }
  Status InsertAll(const Context&, const std::vector<OutboundDelivery>& ds) override {
    std::lock_guard lock{mu_};
    const size_t before = rows_.size();
    for (const OutboundDelivery& d : ds) {
      if (Status st = AddLocked("pending", d); !st) {
        rows_.resize(before);  // none of them, like the rolled-back transaction
        return st;
      }
    }
    return OkStatus();
  }
  Status InsertHeldQuietHours(const Context&, TimePoint until, const OutboundDelivery& d) override {
    OutboundDelivery held = d;
    held.scheduled_for = until;
    return Add("held_quiet_hours", held);
  }
  Status InsertHeldForDigest(const Context&, const OutboundDelivery& d) override {
    return Add("held_for_digest", d);
  }
  std::vector<Row> rows() const {
    std::lock_guard lock{mu_};
    return rows_;
  }
  void FailAfter(int n) {
    std::lock_guard lock{mu_};
    fail_after_ = n;
  }

 private:
  Status Add(std::string state, const OutboundDelivery& d) {
    std::lock_guard lock{mu_};
    return AddLocked(std::move(state), d);
  }
  Status AddLocked(std::string state, const OutboundDelivery& d) {
    if (!LookupCategory(d.category)) return Fail("violates check constraint on category");
    if (fail_after_ >= 0 && static_cast<int>(rows_.size()) >= fail_after_) return Fail("database down");
    for (const Row& r : rows_) {
      if (r.delivery.idempotency_key == d.idempotency_key) return Fail("duplicate key");
    }
    rows_.push_back(Row{std::move(state), d});
    return OkStatus();
  }

  mutable std::mutex mu_;
  std::vector<Row> rows_;  // guarded by mu_
  int fail_after_ = -1;    // guarded by mu_
};

// Timers that fire when the test moves time with Advance (which also moves
// the fake clock), on the test's thread.
class FakeTimers final : public presence::Timers {
 public:
  explicit FakeTimers(::ostrel::testing::FakeClock& clock) : clock_(clock) {}
  Id After(std::chrono::nanoseconds delay, std::function<void()> fn) override {
    std::lock_guard lock{mu_};
    const Id id = next_++;
    due_[id] = {clock_.Now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(delay), std::move(fn)};
    return id;
  }
  void Cancel(Id id) override {
    std::lock_guard lock{mu_};
    due_.erase(id);
  }
  // Moves the clock by `d`, firing what falls due in order of due time.
  void Advance(std::chrono::nanoseconds d) {
    const auto until = clock_.Now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock{mu_};
        auto next = std::min_element(due_.begin(), due_.end(),
                                     [](const auto& a, const auto& b) { return a.second.first < b.second.first; });
        if (next == due_.end() || next->second.first > until) break;
        clock_.Set(next->second.first);
        fn = std::move(next->second.second);
        due_.erase(next);
      }
      fn();
    }
    clock_.Set(until);
  }
  size_t pending() const {
    std::lock_guard lock{mu_};
    return due_.size();
  }

 private:
  ::ostrel::testing::FakeClock& clock_;
  mutable std::mutex mu_;
  Id next_ = 1;                                                                   // guarded by mu_
  std::map<Id, std::pair<std::chrono::system_clock::time_point, std::function<void()>>> due_;  // guarded by mu_
};

// Accounts by id with their default recipients; nothing else is used.
class MemoryAccounts final : public channel::testing::NullAccountStore {
 public:
  Result<std::optional<channel::Account>> Get(const Context&, std::string_view id) override {
    std::lock_guard lock{mu_};
    auto it = recipients_.find(std::string(id));
    if (it == recipients_.end()) return std::optional<channel::Account>();
    return std::optional<channel::Account>(channel::Account{.id = std::string(id), .default_recipient = it->second});
  }
  void Set(std::string id, std::string recipient) {
    std::lock_guard lock{mu_};
    recipients_[std::move(id)] = std::move(recipient);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> recipients_;  // guarded by mu_
};

}  // namespace ostrel::delivery::testfakes
