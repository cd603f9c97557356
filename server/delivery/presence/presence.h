#pragma once

// Where the user can be reached: one presence entry per channel (its state,
// the times of the last inbound and outbound message and heartbeat, and
// since when it is connected), moved between "active", "connected", "away"
// and "offline" by events and timers, each change published as
// "presence.changed", and the changed entries written to channel_presence
// once per flush interval so a restarted server starts from the last known
// presence. A channel the tracker does not know counts as offline.
//
// Tracker is safe from any thread: one read/write lock guards the entries;
// events are published and timers armed after it is released. Timer
// expiries run on the Timers' thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/runtime/clock.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"

namespace ostrel::db {
class Pool;
}  // namespace ostrel::db
namespace ostrel::events {
class Bus;
}  // namespace ostrel::events

namespace ostrel::delivery::presence {

using TimePoint = std::chrono::system_clock::time_point;

using State = std::string;
inline constexpr std::string_view kActive = "active";
inline constexpr std::string_view kConnected = "connected";
inline constexpr std::string_view kAway = "away";
inline constexpr std::string_view kOffline = "offline";

// Active, connected and away are reachable; offline and any other text not.
bool IsReachable(std::string_view state);

using Direction = std::string_view;
inline constexpr Direction kInbound = "inbound";
inline constexpr Direction kOutbound = "outbound";

struct ChannelPresence {
  std::string channel_name;
  State state{kOffline};
  std::optional<TimePoint> last_inbound_at;
  std::optional<TimePoint> last_outbound_at;
  std::optional<TimePoint> last_heartbeat_at;
  std::optional<TimePoint> connected_since;
  std::map<std::string, std::string> metadata;  // carried through, never filled here
  bool operator==(const ChannelPresence&) const = default;
};

// {"channel_name", "state", "last_inbound_at", "last_outbound_at",
// "last_heartbeat_at", "connected_since", "metadata"}, absent times and an
// empty metadata table left out.
nlohmann::ordered_json ToJson(const ChannelPresence& p);

// Where the tracker keeps its entries between runs.
class Store {
 public:
  virtual ~Store() = default;
  // Writes every entry, all or none.
  [[nodiscard]] virtual Status Flush(const Context& ctx, const std::vector<ChannelPresence>& entries) = 0;
  [[nodiscard]] virtual Result<std::vector<ChannelPresence>> Load(const Context& ctx) = 0;
};

// Store over channel_presence. A list of one is one upsert; a longer one is
// written in one transaction. A stored state outside the four loads as
// offline.
class PgStore final : public Store {
 public:
  explicit PgStore(db::Pool& pool) : pool_(pool) {}  // `pool` must outlive the store
  [[nodiscard]] Status Flush(const Context& ctx, const std::vector<ChannelPresence>& entries) override;
  [[nodiscard]] Result<std::vector<ChannelPresence>> Load(const Context& ctx) override;

 private:
  db::Pool& pool_;
};

// One-shot timers. Safe from any thread.
class Timers {
 public:
  using Id = uint64_t;
  virtual ~Timers() = default;
  // Runs `fn` once, `delay` from now, on a thread of the timers'.
  virtual Id After(std::chrono::nanoseconds delay, std::function<void()> fn) = 0;
  // Drops a timer that has not fired; one that fired or is firing is left.
  virtual void Cancel(Id id) = 0;
};

// Timers on one thread of its own, against the steady clock. Destruction
// drops what has not fired and joins the thread.
class ThreadTimers final : public Timers {
 public:
  ThreadTimers();
  ThreadTimers(const ThreadTimers&) = delete;
  ThreadTimers& operator=(const ThreadTimers&) = delete;
  ~ThreadTimers() override;
  Id After(std::chrono::nanoseconds delay, std::function<void()> fn) override;
  void Cancel(Id id) override;

 private:
  void Loop(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any wake_;
  Id next_id_ = 1;  // guarded by mu_
  std::multimap<std::chrono::steady_clock::time_point, std::pair<Id, std::function<void()>>> due_;  // guarded by mu_
  std::jthread thread_;  // last
};

class Tracker {
 public:
  struct Options {
    // Inbound silence after which an active channel is away; <= 0 gives 5 min.
    std::chrono::nanoseconds active_timeout = std::chrono::minutes(5);
    // Time a connected channel stays connected without a message before it
    // is away; <= 0 switches the timer off.
    std::chrono::nanoseconds connected_timeout = std::chrono::minutes(30);
    // Heartbeat silence after which a channel is offline; <= 0 switches it off.
    std::chrono::nanoseconds heartbeat_timeout = std::chrono::seconds(60);
    // Period of the store writes; <= 0 gives 60 s.
    std::chrono::nanoseconds flush_interval = std::chrono::seconds(60);

    Store* store = nullptr;       // optional: memory only
    events::Bus* bus = nullptr;   // optional: no events
    const Clock* clock = &RealClock();
    Timers* timers = nullptr;     // null: a ThreadTimers of the tracker's own
    log::Logger logger;           // component "presence-tracker" is added
  };

  // Collaborators in `options` must outlive the tracker.
  explicit Tracker(Options options);
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;
  ~Tracker();  // stops the flush loop and the timers; no final flush

  // Restores the stored entries (a failure is logged and the tracker starts
  // empty) and starts the flush loop under `ctx`. Once.
  void Start(const Context& ctx);
  // Ends the flush loop, drops every timer and writes what changed with
  // `ctx`. Requires: Start was called. A second call does nothing.
  void Stop(const Context& ctx);

  // Inbound: active from any state, the activity timer re-armed. Outbound:
  // the time only. Creates an offline entry for a new channel.
  void RecordActivity(std::string_view channel, Direction direction, TimePoint at);
  // An offline channel becomes connected; the heartbeat timer is re-armed.
  void RecordHeartbeat(std::string_view channel, TimePoint at);
  // Offline or away becomes connected (arming the connected timer); active
  // and connected stay as they are.
  void SetConnected(std::string_view channel);
  // Offline, all timers dropped. A channel without an entry is ignored.
  void SetOffline(std::string_view channel);

  // A copy; an unknown channel reads as offline (and stays unknown).
  ChannelPresence Get(std::string_view channel) const;
  // Copies of every entry by channel name.
  std::vector<ChannelPresence> All() const;
  // Copies of the reachable entries, latest activity (inbound, outbound or
  // heartbeat) first; entries without any come last.
  std::vector<ChannelPresence> ActiveChannels() const;

  // Writes the changed entries now; what the flush loop does every interval.
  [[nodiscard]] Status FlushForTest(const Context& ctx) { return Flush(ctx); }

 private:
  enum class TimerKind { kActivity, kConnected, kHeartbeat };
  struct Armed {
    Timers::Id id = 0;
    uint64_t generation = 0;  // 0: not armed
  };
  struct Entry {
    ChannelPresence presence;
    Armed timers[3];
    bool dirty = false;
    uint64_t version = 0;  // bumped by every change; a flush clears only what it wrote
  };
  struct Change {
    std::string channel;
    State from;
    State to;
  };
  struct TimerOps {
    std::vector<Timers::Id> cancel;
    struct Arm {
      std::string channel;
      TimerKind kind;
      uint64_t generation;
      std::chrono::nanoseconds delay;
    };
    std::vector<Arm> arm;
  };

  Entry& EntryLocked(std::string_view channel);
  void ArmLocked(Entry& e, TimerKind kind, std::chrono::nanoseconds delay, TimerOps& ops);
  void DropLocked(Entry& e, TimerKind kind, TimerOps& ops);
  void Apply(TimerOps ops, std::optional<Change> change);
  // Runs `change_entry(entry, ops)` on the channel's entry under the lock,
  // marked changed, then applies the timer operations and publishes the
  // state change. Without `create` a channel never seen is left alone.
  template <typename F>
  void Update(std::string_view channel, bool create, F&& change_entry);
  void OnTimer(const std::string& channel, TimerKind kind, uint64_t generation);
  void Publish(const Change& change);
  [[nodiscard]] Status Flush(const Context& ctx);

  const Options options_;
  const log::Logger log_;
  std::unique_ptr<ThreadTimers> own_timers_;
  Timers* timers_;

  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> channels_;  // guarded by mu_
  uint64_t generation_ = 0;                             // guarded by mu_
  bool stopped_ = false;                                // guarded by mu_

  std::mutex loop_mu_;
  CancelFunc cancel_;            // guarded by loop_mu_
  std::jthread flush_loop_;      // guarded by loop_mu_
  bool started_ = false;         // guarded by loop_mu_
  bool stop_done_ = false;       // guarded by loop_mu_
};

}  // namespace ostrel::delivery::presence
