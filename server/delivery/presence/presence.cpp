/*
 * Keeps one in-memory entry per channel and moves it between states on messages, heartbeats,
 * connects and timer expiries. Outside events go through Update, which changes the entry under mu_
 * and collects timer operations; Apply then carries those out and publishes a state change with
 * the lock released. Expiries come back through OnTimer, where a generation number tells a live
 * timer from a replaced one. Changed entries carry a dirty mark and a version, which let Flush
 * write copies to the store without holding the lock. Start loads the stored entries and begins
 * periodic flushing; Stop ends the loop and flushes once more.
 */
#include "server/delivery/presence/presence.h"

#include <algorithm>
#include <utility>

#include "lib/runtime/gotext.h"
#include "lib/runtime/periodic.h"
#include "server/db/micros.h"
#include "server/db/pool.h"
#include "server/db/statement.h"
#include "server/events/bus.h"

namespace ostrel::delivery::presence {
namespace {

// $1 to $7 follow the order in UpsertParams, so the two must change together. A conflict replaces
// the whole row: a time the entry lacks overwrites the stored one with NULL. updated_at comes from
// the database's clock, not the tracker's.
constexpr const char* kUpsert =
    "INSERT INTO channel_presence (channel_name, state, last_inbound_at, last_outbound_at, last_heartbeat_at, "
    "connected_since, metadata, updated_at) VALUES ($1, $2, " OSTREL_DB_FROM_US("$3") ", " OSTREL_DB_FROM_US("$4")
    ", " OSTREL_DB_FROM_US("$5") ", " OSTREL_DB_FROM_US("$6") ", $7::jsonb, NOW()) ON CONFLICT (channel_name) DO "
    "UPDATE SET state = EXCLUDED.state, last_inbound_at = EXCLUDED.last_inbound_at, last_outbound_at = "
    "EXCLUDED.last_outbound_at, last_heartbeat_at = EXCLUDED.last_heartbeat_at, connected_since = "
    "EXCLUDED.connected_since, metadata = EXCLUDED.metadata, updated_at = NOW()";

// An absent time stays nullopt, which pqxx sends as NULL.
std::optional<int64_t> Micros(const std::optional<TimePoint>& t) {
  if (!t) return std::nullopt;
  return db::ToMicros(*t);
}

std::optional<TimePoint> Time(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return db::FromMicros(f.as<int64_t>());
}

pqxx::params UpsertParams(const ChannelPresence& p) {
  // An empty table is written as JSON null, as the stored form has always
  // read it back as "no metadata".
  std::string metadata = "null";
  if (!p.metadata.empty()) metadata = nlohmann::json(p.metadata).dump();
  return pqxx::params{p.channel_name,          p.state,
                      Micros(p.last_inbound_at), Micros(p.last_outbound_at),
                      Micros(p.last_heartbeat_at), Micros(p.connected_since),
                      metadata};
}

// The latest of the three message and heartbeat times.
std::optional<TimePoint> LastActivity(const ChannelPresence& p) {
  std::optional<TimePoint> last;
  // connected_since is not looked at, so a channel that has only connected counts as having no
  // activity.
  for (const auto& t : {p.last_inbound_at, p.last_outbound_at, p.last_heartbeat_at}) {
    if (t && (!last || *t > *last)) last = t;
  }
  return last;
}

void PutTime(nlohmann::ordered_json& j, const char* key, const std::optional<TimePoint>& t) {
  if (t) j[key] = FormatRFC3339Nano(*t);
}

}  // namespace

bool IsReachable(std::string_view state) { return state == kActive || state == kConnected || state == kAway; }

nlohmann::ordered_json ToJson(const ChannelPresence& p) {
  nlohmann::ordered_json j;
  j["channel_name"] = p.channel_name;
  j["state"] = p.state;
  PutTime(j, "last_inbound_at", p.last_inbound_at);
  PutTime(j, "last_outbound_at", p.last_outbound_at);
  PutTime(j, "last_heartbeat_at", p.last_heartbeat_at);
  PutTime(j, "connected_since", p.connected_since);
  if (!p.metadata.empty()) j["metadata"] = p.metadata;
  return j;
}

// ---- PgStore ----

Status PgStore::Flush(const Context& ctx, const std::vector<ChannelPresence>& entries) {
  if (entries.empty()) return OkStatus();
  // A single INSERT is atomic by itself, so one entry needs no explicit transaction.
  if (entries.size() == 1) {
    Result<pqxx::result> done = db::ExecOne(ctx, pool_, kUpsert, UpsertParams(entries[0]), "");
    if (!done) return Fail(done.error());
    return OkStatus();
  }
  Result<db::WorkTx> work = db::WorkTx::Begin(ctx, pool_, "presence flush");
  if (!work) return Fail(work.error());
  try {
    // If an upsert or the commit throws, the transaction is destroyed uncommitted and pqxx rolls
    // back the earlier rows, which keeps the all-or-none rule of Store.
    for (const ChannelPresence& p : entries) work->tx().exec(kUpsert, UpsertParams(p));
    work->tx().commit();
  } catch (const std::exception& e) {
    return Fail(work->lease().ToError(e));
  }
  return OkStatus();
}

Result<std::vector<ChannelPresence>> PgStore::Load(const Context& ctx) {
  Result<pqxx::result> rows = db::ExecOne(
      ctx, pool_,
      "SELECT channel_name, state, " OSTREL_DB_EPOCH_US("last_inbound_at") ", " OSTREL_DB_EPOCH_US(
          "last_outbound_at") ", " OSTREL_DB_EPOCH_US("last_heartbeat_at") ", " OSTREL_DB_EPOCH_US("connected_since")
      ", metadata::text FROM channel_presence",
      pqxx::params{}, "");
  if (!rows) return Fail(rows.error());
  return db::ScanRows<ChannelPresence>(*rows, [](const pqxx::row& r) {
    ChannelPresence p;
    p.channel_name = r[0].as<std::string>();
    p.state = r[1].as<std::string>();
    // The tracker's transitions compare against the four known states. Text such as "dozing" would
    // be neither offline nor away, so SetConnected and RecordHeartbeat would leave the channel
    // stuck in it.
    if (p.state != kActive && p.state != kConnected && p.state != kAway) p.state = std::string(kOffline);
    p.last_inbound_at = Time(r[2]);
    p.last_outbound_at = Time(r[3]);
    p.last_heartbeat_at = Time(r[4]);
    p.connected_since = Time(r[5]);
    if (!r[6].is_null()) {
      // With exceptions off, malformed text gives a discarded value that is not an object, so it
      // loads as no metadata, just as JSON null does. Values that are not strings are skipped,
      // because the map holds only strings.
      nlohmann::json j = nlohmann::json::parse(r[6].as<std::string>(), nullptr, false);
      if (j.is_object()) {
        for (const auto& [k, v] : j.items()) {
          if (v.is_string()) p.metadata[k] = v.get<std::string>();
        }
      }
    }
    return p;
  });
}

// ---- ThreadTimers ----

ThreadTimers::ThreadTimers() : thread_([this](std::stop_token stop) { Loop(stop); }) {}

// The join waits for a callback that is already running. Callbacks still in due_ are destroyed
// without being run.
ThreadTimers::~ThreadTimers() {
  thread_.request_stop();
  wake_.notify_all();
  thread_.join();
}

Timers::Id ThreadTimers::After(std::chrono::nanoseconds delay, std::function<void()> fn) {
  std::lock_guard lock{mu_};
  const Id id = next_id_++;
  // A multimap, because two timers may fall due at the same instant; equal keys keep the order
  // they were added in.
  due_.emplace(std::chrono::steady_clock::now() + delay, std::pair{id, std::move(fn)});
  // The new timer may be due before the one Loop is sleeping towards, so Loop has to look again.
  wake_.notify_all();
  return id;
}

// Searches linearly, as due_ is ordered by time and not by id. Loop erases a timer before running
// it, so the id of a fired timer is not found and nothing happens.
void ThreadTimers::Cancel(Id id) {
  std::lock_guard lock{mu_};
  for (auto it = due_.begin(); it != due_.end(); ++it) {
    if (it->second.first == id) {
      due_.erase(it);
      return;
    }
  }
}

void ThreadTimers::Loop(std::stop_token stop) {
  std::unique_lock lock{mu_};
  while (!stop.stop_requested()) {
    if (due_.empty()) {
      wake_.wait(lock, stop, [&] { return !due_.empty(); });
      continue;
    }
    // A copy, since the entry may be erased by Cancel while the wait has the lock released.
    const auto next = due_.begin()->first;
    if (std::chrono::steady_clock::now() < next) {
      // Wakes early only for a stop or for a timer due before `next`. While sleeping towards +5
      // min, a new timer at +20 ms makes the predicate true and the loop starts over with the
      // nearer time. If the first timer is cancelled, the sleep may run on to `next`, after which
      // the loop reads due_ afresh.
      wake_.wait_until(lock, stop, next, [&] { return !due_.empty() && due_.begin()->first < next; });
      continue;
    }
    // Taken out of due_ before the lock is released, so it cannot run twice. `fn` runs unlocked
    // because it may call After or Cancel, which take mu_; OnTimer does so through Apply.
    std::function<void()> fn = std::move(due_.begin()->second.second);
    due_.erase(due_.begin());
    lock.unlock();
    fn();
    lock.lock();
  }
}

// ---- Tracker ----

Tracker::Tracker(Options options)
    : options_([&] {
        // Done before options_ is initialised, since that member is const. Only these two get a
        // default for zero or less; for connected_timeout and heartbeat_timeout such a value means
        // "off" and must be kept.
        if (options.active_timeout <= std::chrono::nanoseconds::zero()) options.active_timeout = std::chrono::minutes(5);
        if (options.flush_interval <= std::chrono::nanoseconds::zero()) options.flush_interval = std::chrono::seconds(60);
        return options;
      }()),
      log_(options_.logger.Component("presence-tracker")),
      own_timers_(options_.timers == nullptr ? std::make_unique<ThreadTimers>() : nullptr),
      timers_(options_.timers != nullptr ? options_.timers : own_timers_.get()) {}

// The flush loop is joined first, as it reads channels_ and the store. Then stopped_ and the
// cleared slots turn any late expiry into a no-op before the timers are cancelled. The flush loop
// never takes loop_mu_, so joining it under that lock cannot deadlock.
Tracker::~Tracker() {
  {
    std::lock_guard lock{loop_mu_};
    if (cancel_) cancel_();
    if (flush_loop_.joinable()) flush_loop_.join();
  }
  std::vector<Timers::Id> cancel;
  {
    std::unique_lock lock{mu_};
    stopped_ = true;
    for (auto& [name, e] : channels_) {
      for (Armed& a : e.timers) {
        if (a.generation != 0) cancel.push_back(a.id);
        a = Armed{};
      }
    }
  }
  // Called with mu_ released: callbacks take mu_ themselves, so the tracker never holds it while
  // calling into the timers.
  for (Timers::Id id : cancel) timers_->Cancel(id);
  own_timers_.reset();  // joins its thread before the entries go
}

void Tracker::Start(const Context& ctx) {
  std::lock_guard lock{loop_mu_};
  if (started_) return;
  started_ = true;
  if (options_.store != nullptr) {
    // The load runs without mu_, so readers and events are not held up by the store.
    Result<std::vector<ChannelPresence>> loaded = options_.store->Load(ctx);
    if (!loaded) {
      log_.Warn("failed to load presence from store; starting fresh", {{"error", loaded.error()}});
    } else {
      std::unique_lock entries{mu_};
      for (ChannelPresence& p : *loaded) {
        std::string name = p.channel_name;
        // The name is copied first because `p` is moved from here. The entry starts clean, at
        // version 0 and with no timers, so it is not written back and keeps its restored state
        // until an event arrives.
        channels_[name] = Entry{.presence = std::move(p)};
      }
    }
  }
  auto [loop_ctx, cancel] = WithCancel(ctx);
  cancel_ = std::move(cancel);
  // The thread owns its copy of loop_ctx; the inner lambda refers to that copy, which lives as
  // long as the loop runs.
  flush_loop_ = std::jthread([this, loop_ctx] {
    RunPeriodic(loop_ctx, options_.flush_interval, [this, &loop_ctx] {
      if (options_.store == nullptr) return;
      // A failure is only logged. The entries keep their dirty marks, so the next interval tries
      // them again.
      if (Status st = Flush(loop_ctx); !st) log_.Warn("presence flush failed", {{"error", st.error()}});
    });
  });
}

void Tracker::Stop(const Context& ctx) {
  {
    std::lock_guard lock{loop_mu_};
    if (!started_ || stop_done_) return;
    stop_done_ = true;
    if (cancel_) cancel_();
    // The loop must be finished before the final flush below; otherwise an older copy it was still
    // writing could land after the newer one.
    if (flush_loop_.joinable()) flush_loop_.join();
  }
  std::vector<Timers::Id> cancel;
  {
    std::unique_lock lock{mu_};
    for (auto& [name, e] : channels_) {
      for (Armed& a : e.timers) {
        if (a.generation != 0) cancel.push_back(a.id);
        a = Armed{};
      }
    }
  }
  for (Timers::Id id : cancel) timers_->Cancel(id);
  if (options_.store != nullptr) {
    // Uses the caller's context, because the loop's own has just been cancelled.
    if (Status st = Flush(ctx); !st) log_.Warn("final presence flush failed", {{"error", st.error()}});
  }
}

// Requires mu_ held exclusively, as it may insert. The reference stays valid across later inserts,
// since map nodes do not move. A new entry starts offline, the default of ChannelPresence.
Tracker::Entry& Tracker::EntryLocked(std::string_view channel) {
  auto it = channels_.find(channel);
  if (it == channels_.end()) {
    Entry e;
    e.presence.channel_name = std::string(channel);
    it = channels_.emplace(std::string(channel), std::move(e)).first;
  }
  return it->second;
}

// Only reserves a generation and queues the work; the real timer is created in Apply, after mu_ is
// released. The counter is shared by all channels and kinds and is incremented before use, so the
// first value is 1 and 0 keeps meaning "not armed".
void Tracker::ArmLocked(Entry& e, TimerKind kind, std::chrono::nanoseconds delay, TimerOps& ops) {
  DropLocked(e, kind, ops);
  Armed& a = e.timers[static_cast<int>(kind)];
  a.generation = ++generation_;
  ops.arm.push_back({e.presence.channel_name, kind, a.generation, delay});
}

void Tracker::DropLocked(Entry& e, TimerKind kind, TimerOps& ops) {
  Armed& a = e.timers[static_cast<int>(kind)];
  // An armed slot whose id is still 0 belongs to a timer that Apply has not noted yet. There is
  // nothing to cancel here; clearing the generation makes Apply find it stale and cancel it
  // itself.
  if (a.generation != 0 && a.id != 0) ops.cancel.push_back(a.id);
  a = Armed{};
}

// Must be called without mu_, which it takes again for each new timer. Suppose one thread arms
// generation 7 and, before its id is noted, another re-arms the slot as 8: the first finds 8 in
// the slot, treats its own timer as stale and cancels it. The same path covers a timer that fires
// before its id is noted, where the cancel does nothing.
void Tracker::Apply(TimerOps ops, std::optional<Change> change) {
  for (Timers::Id id : ops.cancel) timers_->Cancel(id);
  for (const TimerOps::Arm& arm : ops.arm) {
    const Timers::Id id = timers_->After(
        arm.delay, [this, channel = arm.channel, kind = arm.kind, gen = arm.generation] { OnTimer(channel, kind, gen); });
    // The timer's id is noted only while its generation is still the armed
    // one; a timer replaced in between is cancelled instead.
    bool stale = false;
    {
      std::unique_lock lock{mu_};
      auto it = channels_.find(arm.channel);
      if (it != channels_.end() && it->second.timers[static_cast<int>(arm.kind)].generation == arm.generation) {
        it->second.timers[static_cast<int>(arm.kind)].id = id;
      } else {
        stale = true;
      }
    }
    if (stale) timers_->Cancel(id);
  }
  // An event that only refreshed a time, such as a second inbound message on an active channel,
  // publishes nothing.
  if (change && change->from != change->to) Publish(*change);
}

void Tracker::Publish(const Change& change) {
  if (options_.bus == nullptr) return;
  options_.bus->Publish(Context::Background(),
                        events::Event{.type = events::kPresenceChanged,
                                      .payload = events::PresenceChangedPayload{.channel_name = change.channel,
                                                                                .old_state = change.from,
                                                                                .new_state = change.to}});
}

template <typename F>
void Tracker::Update(std::string_view channel, bool create, F&& change_entry) {
  TimerOps ops;
  Change change{std::string(channel), {}, {}};
  {
    std::unique_lock lock{mu_};
    Entry* e = nullptr;
    if (create) {
      e = &EntryLocked(channel);
    } else if (auto it = channels_.find(channel); it != channels_.end()) {
      e = &it->second;
    } else {
      return;
    }
    change.from = e->presence.state;
    // Set on every call, even when the state stays the same, because times may have changed. The
    // version lets a running Flush notice the change.
    e->dirty = true;
    ++e->version;
    // Runs with mu_ held exclusively, so the callback must edit the entry and `ops` directly and
    // not call the tracker's public methods, which would lock mu_ again.
    change_entry(*e, ops);
    change.to = e->presence.state;
  }
  Apply(std::move(ops), change);
}

void Tracker::RecordActivity(std::string_view channel, Direction direction, TimePoint at) {
  Update(channel, true, [&](Entry& e, TimerOps& ops) {
    if (direction == kInbound) {
      e.presence.last_inbound_at = at;
      e.presence.state = std::string(kActive);
      // The delay counts from when the timer is armed, not from `at`; a message reported late
      // still gets the full timeout.
      ArmLocked(e, TimerKind::kActivity, options_.active_timeout, ops);
      // From here the activity timer decides when the channel goes away. A connected timer left
      // running could only fire into a state it no longer applies to.
      DropLocked(e, TimerKind::kConnected, ops);
    } else if (direction == kOutbound) {
      e.presence.last_outbound_at = at;
    }
  });
}

void Tracker::RecordHeartbeat(std::string_view channel, TimePoint at) {
  Update(channel, true, [&](Entry& e, TimerOps& ops) {
    e.presence.last_heartbeat_at = at;
    // Active and away channels keep their state; for them a heartbeat only updates the time and
    // postpones going offline.
    if (e.presence.state == kOffline) {
      e.presence.state = std::string(kConnected);
      e.presence.connected_since = at;
    }
    if (options_.heartbeat_timeout > std::chrono::nanoseconds::zero()) {
      ArmLocked(e, TimerKind::kHeartbeat, options_.heartbeat_timeout, ops);
    }
  });
}

void Tracker::SetConnected(std::string_view channel) {
  Update(channel, true, [&](Entry& e, TimerOps& ops) {
    // Must come before the state changes below. A channel returning from away keeps its earlier
    // connected_since, as it was never offline in between.
    if (e.presence.state == kOffline) e.presence.connected_since = options_.clock->Now();
    // An already connected channel does not re-arm its timer, so repeated calls cannot hold off
    // "away": connected at minute 0 and again at minute 20, it still goes away at minute 30.
    if (e.presence.state == kOffline || e.presence.state == kAway) {
      e.presence.state = std::string(kConnected);
      if (options_.connected_timeout > std::chrono::nanoseconds::zero()) {
        ArmLocked(e, TimerKind::kConnected, options_.connected_timeout, ops);
      }
    }
  });
}

void Tracker::SetOffline(std::string_view channel) {
  Update(channel, false, [&](Entry& e, TimerOps& ops) {
    e.presence.state = std::string(kOffline);
    // The message and heartbeat times and the metadata stay; only the connection start is cleared.
    e.presence.connected_since.reset();
    for (TimerKind k : {TimerKind::kActivity, TimerKind::kConnected, TimerKind::kHeartbeat}) DropLocked(e, k, ops);
  });
}

void Tracker::OnTimer(const std::string& channel, TimerKind kind, uint64_t generation) {
  TimerOps ops;
  Change change{channel, {}, {}};
  {
    std::unique_lock lock{mu_};
    if (stopped_) return;
    auto it = channels_.find(channel);
    if (it == channels_.end()) return;
    Entry& e = it->second;
    Armed& armed = e.timers[static_cast<int>(kind)];
    // A timer replaced or stopped since it was armed does nothing.
    if (armed.generation != generation) return;
    // The slot is emptied first because this timer is spent. That leaves the heartbeat case only
    // the other two to drop.
    armed = Armed{};
    change.from = e.presence.state;
    switch (kind) {
      case TimerKind::kActivity:
        if (e.presence.state == kActive) e.presence.state = std::string(kAway);
        break;
      case TimerKind::kConnected:
        if (e.presence.state == kConnected) e.presence.state = std::string(kAway);
        break;
      case TimerKind::kHeartbeat:
        if (e.presence.state != kOffline) {
          e.presence.state = std::string(kOffline);
          e.presence.connected_since.reset();
          for (TimerKind k : {TimerKind::kActivity, TimerKind::kConnected}) DropLocked(e, k, ops);
        }
        break;
    }
    change.to = e.presence.state;
    // Unlike Update, an expiry that moves nothing leaves the entry unmarked, so it causes no
    // write.
    if (change.from != change.to) {
      e.dirty = true;
      ++e.version;
    }
  }
  Apply(std::move(ops), change);
}

ChannelPresence Tracker::Get(std::string_view channel) const {
  std::shared_lock lock{mu_};
  auto it = channels_.find(channel);
  if (it == channels_.end()) return ChannelPresence{.channel_name = std::string(channel)};
  return it->second.presence;
}

std::vector<ChannelPresence> Tracker::All() const {
  std::shared_lock lock{mu_};
  std::vector<ChannelPresence> out;
  out.reserve(channels_.size());
  for (const auto& [name, e] : channels_) out.push_back(e.presence);
  return out;
}

std::vector<ChannelPresence> Tracker::ActiveChannels() const {
  std::vector<ChannelPresence> out;
  {
    std::shared_lock lock{mu_};
    for (const auto& [name, e] : channels_) {
      if (IsReachable(e.presence.state)) out.push_back(e.presence);
    }
  }
  // Sorts copies, so mu_ is already released. Entries with an activity time come before those
  // without; two without compare as equal, and the stable sort then leaves them in name order, the
  // order of the map.
  std::stable_sort(out.begin(), out.end(), [](const ChannelPresence& a, const ChannelPresence& b) {
    const std::optional<TimePoint> la = LastActivity(a);
    const std::optional<TimePoint> lb = LastActivity(b);
    if (la && lb) return *la > *lb;
    return la.has_value() && !lb.has_value();
  });
  return out;
}

Status Tracker::Flush(const Context& ctx) {
  if (options_.store == nullptr) return OkStatus();
  std::vector<ChannelPresence> dirty;
  std::vector<uint64_t> versions;
  {
    // A shared lock is enough to copy. The store is then called with no lock held, so a slow write
    // does not block events.
    std::shared_lock lock{mu_};
    for (const auto& [name, e] : channels_) {
      if (!e.dirty) continue;
      dirty.push_back(e.presence);
      versions.push_back(e.version);
    }
  }
  if (dirty.empty()) return OkStatus();
  // On failure no mark is cleared, so the same entries are picked up by the next flush in their
  // then current form.
  if (Status st = options_.store->Flush(ctx, dirty); !st) return st;
  std::unique_lock lock{mu_};
  for (size_t i = 0; i < dirty.size(); ++i) {
    auto it = channels_.find(dirty[i].channel_name);
    // A channel changed while the copy was written keeps its mark.
    if (it != channels_.end() && it->second.version == versions[i]) it->second.dirty = false;
  }
  return OkStatus();
}

}  // namespace ostrel::delivery::presence
