#pragma once

// RunStore follows every agent run in the table `runs`, from acceptance to
// its outcome, and lets callers wait for a run to finish without polling: a
// trigger sends a notification on channel "run_completed" (the run ID) when a
// run enters a final status, and one background thread of the store listens
// for it and wakes the run's waiters.
//
// The writes return nothing: a failed write is logged with the run ID and
// kept, to be written again each time the listener (re)connects and every
// `recheck_interval` until it is stored (a run that ends while the database
// is away would otherwise stay "running" for good). Until then Get answers
// what was kept for a run the table does not hold: a run accepted while the
// database was away is never read as unknown by this process. Reads report
// any other failure as an unknown run. No statement is bound to a caller's
// cancellation; only the waiting inside Wait honours its context.
//
// A notification sent while the listener is reconnecting would reach nobody,
// so every (re)LISTEN wakes all waiters to re-read their runs, and a waiter
// also re-reads its run every `recheck_interval`; every wait ends at the
// latest after `max_wait`.
//
// Each run records the store that wrote it last as its owner (instance()):
// the start-up clean-up of one server ends only the runs of owners that are
// gone, never another live server's on the same database.
//
// The outcome this store writes itself wakes its own waiters at once, with
// that outcome: they need neither the notification's trip through the
// database nor a read of the run.
//
// SetRunning returns before its write lands: the write goes to one of the
// worker threads the store is given, and the run's own first steps (loading what it needs) go on
// meanwhile instead of waiting a round trip for a status nobody acts on.
// Every other call about the same run waits for that write first, so the
// writes of one run land in the order they were made and Get reads what
// this store wrote; a call that finds the write not yet begun by its worker
// makes it itself rather than wait for the worker to start (a run that
// ends at once costs no more than with the write made in place).
//
// Safe from any thread. The listener holds a connection of its own for as long
// as it listens.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "lib/runtime/worker_threads.h"
#include "server/db/statement.h"

namespace ostrel::db {
class Pool;
}  // namespace ostrel::db

namespace ostrel::db::runstore {

// The statuses the table accepts. "completed" and "failed" are final;
// "paused_escalation" waits for a human decision and is not.
inline constexpr std::string_view kStatusAccepted = "accepted";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusPausedEscalation = "paused_escalation";

// The channel the completion trigger notifies, with the run ID as payload.
inline constexpr std::string_view kChannelRunCompleted = "run_completed";

// The error of a run that a server left unfinished when it stopped without
// finishing it (killed, crashed, lost its machine); written by EndUnfinished.
inline constexpr std::string_view kErrServerStopped = "server stopped before the run finished";

// A run's state as the gateway sees it.
struct Outcome {
  std::string run_id;
  std::string status;
  nlohmann::json result;  // a JSON object, or null when the run has none
  std::string error;

  // True exactly for "completed" and "failed".
  bool IsTerminal() const;
  bool operator==(const Outcome&) const = default;
};

struct RunStoreOptions {
  // Pause after a listening period ends (a lost connection, a failed
  // LISTEN); doubled after each period that could not listen, up to
  // max_reconnect_delay, and back to reconnect_delay once listening works.
  std::chrono::nanoseconds reconnect_delay = std::chrono::seconds(1);
  std::chrono::nanoseconds max_reconnect_delay = std::chrono::seconds(30);
  // Longest wait of any Wait call; also the bound of a Wait without timeout.
  std::chrono::nanoseconds max_wait = std::chrono::hours(1);
  // A waiter re-reads its run at least this often, in case a notification
  // was lost while nobody listened.
  std::chrono::nanoseconds recheck_interval = std::chrono::seconds(30);
  // At most this many runs' writes wait to be written again; beyond, a
  // failed write is only logged.
  size_t max_pending_outcomes = 1000;
  // A kept outcome is dropped after this many failed retries. Retries run
  // only while the listener is connected, so an outage spends none: what
  // fails them is the outcome itself.
  int max_outcome_retries = 5;
  // Runs a running write on another thread (the store's worker threads
  // when empty); for tests that hold the write back.
  std::function<void(std::function<void()>)> run_elsewhere;
};

class RunStore {
 public:
  // Starts the listening thread at once. `pool` and `threads` (where the
  // "running" writes go) must outlive the store; records are logged with
  // "component"="runstore".
  RunStore(Pool& pool, WorkerThreads& threads, log::Logger logger, RunStoreOptions options = {});
  RunStore(const RunStore&) = delete;
  RunStore& operator=(const RunStore&) = delete;
  ~RunStore();  // Close()

  // The run, or nullopt for an empty ID, an unknown run or a failed read.
  // A run whose writes failed and are kept for a retry reads as the last of
  // them while the table has no row of it (or cannot be read). A stored
  // result that is not a JSON object reads as none.
  std::optional<Outcome> Get(std::string_view run_id);

  // Records the run as "accepted"; an existing run keeps its status and only
  // its updated_at moves. Nothing for an empty ID.
  void SetAccepted(std::string_view run_id);
  // Sets the run to "running", whatever its status, creating it when
  // needed: a lane worker may start a run before its acceptance is
  // recorded, and SetAccepted then keeps "running". Nothing for an empty ID.
  // Returns before the write lands (see above).
  void SetRunning(std::string_view run_id);
  // Records the run's outcome, creating the run when needed, replacing
  // status, result (null: none) and error; a failed write is kept for the
  // listener thread to retry. Only "completed", "failed" and
  // "paused_escalation" are written; any other status, and an empty ID, is
  // ignored without a word. Entering a final status notifies waiters once;
  // writing a final status again does not.
  void SetOutcome(std::string_view run_id, std::string_view status, const nlohmann::json& result,
                  std::string_view error);
  // Records the run as "completed" with `result` and runs `with` in the same
  // statement, so that neither is stored without the other; waiters are
  // notified as SetOutcome's. When the statement fails nothing is stored
  // and nothing kept to retry: the error, as "<with.what>: <cause>", is the
  // caller's, to record the run's failure with.
  [[nodiscard]] Status SetCompletedWith(std::string_view run_id, const nlohmann::json& result,
                                        const Statement& with);

  // Ends every run still "accepted", "running" or "paused_escalation" whose
  // owner has gone as "failed" with kErrServerStopped, and the idempotency
  // records of those runs that still say "accepted" the same way, in one
  // transaction; each ended run notifies its waiters. Returns how many runs
  // it ended. For start-up, before this process accepts a run: nobody will
  // finish such a run, and a paused run's wait for a decision ended with its
  // server (its request is expired by the escalation expirer, which expires
  // the requests of ended runs). Servers with different homes may share one
  // database, so a run whose owner is alive (SQL run_owner_alive(owner_instance):
  // its store still holds the owner lock, see instance()) is left to it.
  [[nodiscard]] Result<int64_t> EndUnfinished(const Context& ctx);

  // Waits until the run is final, `ctx` ends or the wait's bound passes
  // (`timeout` when positive, at most max_wait; max_wait otherwise), then
  // returns the run as it is then (found, not yet final, after a bound).
  // Returns at once for a run already final, and nullopt at once for an
  // empty ID or an unknown run.
  std::optional<Outcome> Wait(const Context& ctx, std::string_view run_id,
                              std::chrono::nanoseconds timeout);

  // Waits for the running writes under way, then stops the listening thread
  // and waits for it. Idempotent. Waiters still blocked end through their
  // bounds.
  void Close();

  // This store's owner instance, written as owner_instance on every run it
  // records. The listening connection holds the instance's owner lock
  // (SQL claim_run_owner) while it listens, and PostgreSQL releases the lock
  // when that connection ends, with the process or with Close.
  int32_t instance() const { return instance_; }

  // How many callers are blocked waiting for `run_id`, and for how many runs
  // somebody waits: the public API cannot tell a blocked caller from one
  // about to block, which tests of the wake-ups need to know.
  int WaitersForTest(std::string_view run_id) const;
  size_t WaitedRunsForTest() const;
  // How many runs' writes wait to be written again.
  size_t PendingOutcomesForTest() const;

 private:
  // One-shot wake-up shared by every caller waiting for one run.
  struct Signal {
    std::condition_variable cv;
    bool fired = false;  // guarded by mu_
    int waiters = 0;     // guarded by mu_
    // The final outcome, when this store wrote it: the waiters return it
    // without reading the run again. Guarded by mu_.
    std::optional<Outcome> outcome;
  };

  std::shared_ptr<Signal> Register(const std::string& run_id);
  void Withdraw(const std::string& run_id, const std::shared_ptr<Signal>& signal);
  // True when `signal` fired before `until` and before ctx ended.
  bool Block(const Context& ctx, Signal& signal, SteadyTime until);
  // Wakes the run's waiters; with the outcome this store just wrote, they
  // return it as it is.
  void Fire(const std::string& run_id, std::optional<Outcome> outcome = std::nullopt);
  void FireAll();

  // A write that failed, kept for a retry: an outcome, or the run's
  // acceptance or start ("accepted", "running"), which a retry writes only
  // when the table holds nothing of the run yet.
  struct PendingOutcome {
    std::string status;
    std::optional<std::string> result;  // JSON text
    std::string error;
    int retries = 0;  // failed retries so far
  };
  // True when the outcome is stored.
  bool WriteOutcome(std::string_view run_id, const PendingOutcome& outcome, bool retry);
  // After the run's `status` is stored: waiters learn a final one, and an
  // older outcome kept to retry is out of date.
  void Stored(std::string_view run_id, std::string_view status, const nlohmann::json& result,
              std::string_view error);
  // Writes the kept outcomes again; those that fail stay kept.
  void RetryPendingOutcomes();
  // Keeps `outcome` for a retry, unless the run already has a later one
  // kept (an outcome over its acceptance or start).
  void Keep(std::string_view run_id, PendingOutcome outcome);
  // The write kept for `run_id`, as a read would give it.
  std::optional<Outcome> Kept(std::string_view run_id) const;

  // A running write not yet made; made by whoever claims it first: its
  // worker thread, or a call that would otherwise wait for the worker.
  struct RunningWrite {
    std::string run_id;
    std::atomic<bool> claimed{false};
  };
  // Waits until no running write of `run_id` (of any run when none) is
  // under way, making those no worker has begun on this thread.
  void AwaitRunning(std::optional<std::string_view> run_id);
  // Makes the write, which the caller claimed; then it is no longer under way.
  void WriteRunning(const std::shared_ptr<RunningWrite>& write);

  void ListenLoop();
  // One listening period; true when LISTEN took effect.
  bool ListenPeriod();

  Pool& pool_;
  WorkerThreads& threads_;
  const log::Logger logger_;
  const RunStoreOptions options_;
  const int32_t instance_;
  Context background_ = Context::Background();  // set once in the constructor; ends with Close
  CancelFunc cancel_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Signal>> waiting_;  // guarded by mu_

  mutable std::mutex pending_mu_;  // a leaf
  std::unordered_map<std::string, PendingOutcome> pending_;  // guarded by pending_mu_

  std::mutex running_mu_;  // a leaf
  std::condition_variable running_done_;
  // Run ID -> its running writes under way. Guarded by running_mu_.
  std::unordered_map<std::string, std::vector<std::shared_ptr<RunningWrite>>> running_;

  std::mutex close_mu_;
  std::jthread listener_;  // last: started after everything above, joined by Close
};

// A RunStore over `pool`, listening from the start, its "running" writes on
// `threads`.
std::unique_ptr<RunStore> NewRunStore(Pool& pool, WorkerThreads& threads, log::Logger logger = log::Default(),
                                      RunStoreOptions options = {});

}  // namespace ostrel::db::runstore
