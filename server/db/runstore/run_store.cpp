#include "server/db/runstore/run_store.h"

#include <algorithm>
#include <exception>
#include <format>
#include <limits>
#include <random>
#include <pqxx/pqxx>
#include <utility>
#include <vector>

#include "lib/runtime/worker_threads.h"
#include "server/db/errors.h"
#include "server/db/pool.h"
#include "server/db/statement.h"

namespace ostrel::db::runstore {
namespace {

// Every write records this process's instance as the run's owner.
constexpr const char* kSetAccepted =
    "INSERT INTO runs (run_id, status, owner_instance, created_at, updated_at) "
    "VALUES ($1, 'accepted', $2, NOW(), NOW()) "
    "ON CONFLICT (run_id) DO UPDATE SET owner_instance = EXCLUDED.owner_instance, updated_at = NOW()";

// An upsert: the run's worker may start it before ingestion has recorded it
// as accepted, and the acceptance that follows keeps "running".
constexpr const char* kSetRunning =
    "INSERT INTO runs (run_id, status, owner_instance, created_at, updated_at) "
    "VALUES ($1, 'running', $2, NOW(), NOW()) "
    "ON CONFLICT (run_id) DO UPDATE SET status = 'running', owner_instance = EXCLUDED.owner_instance, "
    "updated_at = NOW()";

// The outcome's row, before and after its values: a new run is created, an
// existing one takes the outcome.
#define OSTREL_OUTCOME_INSERT "INSERT INTO runs (run_id, status, result, error, owner_instance, created_at, updated_at) "
#define OSTREL_OUTCOME_CONFLICT                                                            \
  "ON CONFLICT (run_id) DO UPDATE SET status = EXCLUDED.status, result = EXCLUDED.result, " \
  "error = EXCLUDED.error, owner_instance = EXCLUDED.owner_instance, updated_at = NOW()"

constexpr const char* kSetOutcome =
    OSTREL_OUTCOME_INSERT "VALUES ($1, $2, $3::jsonb, $4, $5, NOW(), NOW()) " OSTREL_OUTCOME_CONFLICT;

// kSetOutcome's "completed" made after another statement, in the same one:
// the run is stored only with what `with_sql` writes, and that only with
// it. The other statement gives one row and has `with_params` parameters,
// so this one's follow them.
std::string CompletedAfter(std::string_view with_sql, size_t with_params) {
  const size_t n = with_params;
  return std::format("WITH companion AS ({}) " OSTREL_OUTCOME_INSERT
                     "SELECT ${}, 'completed', ${}::jsonb, '', ${}, NOW(), NOW() FROM companion " OSTREL_OUTCOME_CONFLICT,
                     with_sql, n + 1, n + 2, n + 3);
}

// The runs first (a paused run too: its wait for a decision was in the
// process that stopped), then the idempotency records that answer a repeated
// request with one of them, so that a resent message learns the outcome too.
// Only runs whose owner has gone are ended (run_owner_alive: the owner's
// advisory lock is held by nobody); another live server's stay as they are.
constexpr const char* kEndUnfinished =
    "WITH ended AS ("
    "  UPDATE runs SET status = 'failed', result = NULL, error = $1, updated_at = NOW() "
    "  WHERE status IN ('accepted', 'running', 'paused_escalation') AND NOT run_owner_alive(owner_instance) "
    "  RETURNING run_id), "
    "records AS ("
    "  UPDATE idempotency SET status = 'failed', error = $1, result = NULL, updated_at = NOW() "
    "  WHERE status = 'accepted' AND run_id IN (SELECT run_id FROM ended) RETURNING key) "
    "SELECT (SELECT COUNT(*) FROM ended), (SELECT COUNT(*) FROM records)";

// A kept outcome written again never replaces a final one: a final status
// there was written after it failed, or is this very outcome.
constexpr const char* kRetryOutcome =
    OSTREL_OUTCOME_INSERT "VALUES ($1, $2, $3::jsonb, $4, $5, NOW(), NOW()) " OSTREL_OUTCOME_CONFLICT
    " WHERE runs.status NOT IN ('completed', 'failed')";

// A kept acceptance or start written again: only a run the table has
// nothing of yet gets it, since whatever is there was written after it.
constexpr const char* kRetryState =
    "INSERT INTO runs (run_id, status, owner_instance, created_at, updated_at) "
    "VALUES ($1, $2, $3, NOW(), NOW()) ON CONFLICT (run_id) DO NOTHING";

bool IsOutcomeStatus(std::string_view status) {
  return status == kStatusCompleted || status == kStatusFailed || status == kStatusPausedEscalation;
}

constexpr const char* kClaimOwner = "SELECT claim_run_owner($1)";

constexpr const char* kGet = "SELECT status, result::text, error FROM runs WHERE run_id = $1";

// Runs one write without a caller's cancellation; a failure is logged as
// `what` with the run ID. True when it was written.
bool Write(Pool& pool, const log::Logger& logger, std::string_view what, std::string_view run_id,
           std::string_view sql, pqxx::params params) {
  Result<pqxx::result> done = ExecOne(Context::Background(), pool, sql, std::move(params), "");
  if (!done) logger.Error(what, {{"run_id", run_id}, {"error", done.error()}});
  return done.has_value();
}

// The result's text for its column: none for null, and a failure for
// invalid UTF-8 in a text.
Result<std::optional<std::string>> ResultText(const nlohmann::json& result) {
  if (result.is_null()) return std::optional<std::string>();
  try {
    return std::optional<std::string>(result.dump());
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
}

// The bound of one pause, capped: the backoff doubles up to `cap`.
std::chrono::nanoseconds Doubled(std::chrono::nanoseconds d, std::chrono::nanoseconds cap) {
  return d >= cap / 2 ? cap : d * 2;
}

// now + d, saturating instead of overflowing for huge durations.
SteadyTime After(std::chrono::nanoseconds d) {
  const SteadyTime now = std::chrono::steady_clock::now();
  if (d >= SteadyTime::max() - now) return SteadyTime::max();
  return now + std::chrono::duration_cast<SteadyTime::duration>(d);
}

// A positive int32: the advisory lock's second key, readable back from
// pg_locks as an oid.
int32_t NewInstance() {
  std::random_device random;
  return std::uniform_int_distribution<int32_t>(1, std::numeric_limits<int32_t>::max())(random);
}

}  // namespace

bool Outcome::IsTerminal() const { return status == kStatusCompleted || status == kStatusFailed; }

RunStore::RunStore(Pool& pool, WorkerThreads& threads, log::Logger logger, RunStoreOptions options)
    : pool_(pool),
      threads_(threads),
      logger_(logger.Component("runstore")),
      options_(options),
      instance_(NewInstance()) {
  std::tie(background_, cancel_) = WithCancel(Context::Background());
  listener_ = std::jthread([this] { ListenLoop(); });
}

RunStore::~RunStore() { Close(); }

void RunStore::Close() {
  std::lock_guard lock(close_mu_);
  AwaitRunning(std::nullopt);
  cancel_();
  if (listener_.joinable()) listener_.join();
}

std::optional<Outcome> RunStore::Get(std::string_view run_id) {
  if (run_id.empty()) return std::nullopt;
  AwaitRunning(run_id);
  // What this store keeps is read before the table: a kept write is
  // forgotten only after it is stored, so a run kept now and not in the
  // table a moment later is still found; read the other way round, a write
  // stored between the two reads would leave the run in neither.
  std::optional<Outcome> kept = Kept(run_id);
  const Context ctx = Context::Background();
  Result<Lease> lease = pool_.Acquire(ctx);
  if (!lease) return kept;
  Outcome out;
  try {
    pqxx::nontransaction tx{lease->get()};
    pqxx::result rows = tx.exec(kGet, pqxx::params{run_id});
    if (rows.empty()) return kept;
    out.run_id = std::string(run_id);
    out.status = rows[0][0].as<std::string>();
    if (!rows[0][1].is_null()) {
      nlohmann::json result =
          nlohmann::json::parse(rows[0][1].view(), nullptr, /*allow_exceptions=*/false);
      if (result.is_object()) out.result = std::move(result);
    }
    out.error = rows[0][2].as<std::string>();
  } catch (const std::exception&) {
    return kept;  // a failed read looks like an unknown run, unless this store knows better
  }
  return out;
}

void RunStore::SetAccepted(std::string_view run_id) {
  if (run_id.empty()) return;
  AwaitRunning(run_id);
  if (!Write(pool_, logger_, "SetAccepted failed", run_id, kSetAccepted, pqxx::params{run_id, instance_})) {
    Keep(run_id, PendingOutcome{.status = std::string(kStatusAccepted)});
  }
}

void RunStore::SetRunning(std::string_view run_id) {
  if (run_id.empty()) return;
  auto write = std::make_shared<RunningWrite>();
  write->run_id = std::string(run_id);
  {
    std::lock_guard lock(running_mu_);
    running_[write->run_id].push_back(write);
  }
  // A write claimed elsewhere is left alone: the store may be gone by the
  // time its worker starts (Close makes every write no worker has begun).
  auto work = [this, write] {
    if (!write->claimed.exchange(true)) WriteRunning(write);
  };
  try {
    if (options_.run_elsewhere) {
      options_.run_elsewhere(work);
    } else {
      threads_.Run(work);
    }
  } catch (...) {  // no thread to hand it to: the next call about the run makes it
  }
}

void RunStore::WriteRunning(const std::shared_ptr<RunningWrite>& write) {
  if (Write(pool_, logger_, "SetRunning failed", write->run_id, kSetRunning, pqxx::params{write->run_id, instance_})) {
    // A kept acceptance is out of date now; a kept outcome cannot be there
    // yet, as outcomes wait for this write.
    std::lock_guard lock(pending_mu_);
    pending_.erase(write->run_id);
  } else {
    Keep(write->run_id, PendingOutcome{.status = std::string(kStatusRunning)});
  }
  std::lock_guard lock(running_mu_);
  const auto it = running_.find(write->run_id);
  std::erase(it->second, write);
  if (it->second.empty()) running_.erase(it);
  running_done_.notify_all();
}

void RunStore::AwaitRunning(std::optional<std::string_view> run_id) {
  // The first write of `writes` nobody has claimed, claimed now.
  auto claim = [](const std::vector<std::shared_ptr<RunningWrite>>& writes) -> std::shared_ptr<RunningWrite> {
    for (const std::shared_ptr<RunningWrite>& w : writes) {
      if (!w->claimed.exchange(true)) return w;
    }
    return nullptr;
  };
  std::unique_lock lock(running_mu_);
  for (;;) {
    std::shared_ptr<RunningWrite> unbegun;
    if (run_id) {
      const auto it = running_.find(std::string(*run_id));
      if (it == running_.end()) return;
      unbegun = claim(it->second);
    } else {
      if (running_.empty()) return;
      for (auto it = running_.begin(); it != running_.end() && !unbegun; ++it) unbegun = claim(it->second);
    }
    if (unbegun) {
      lock.unlock();
      WriteRunning(unbegun);
      lock.lock();
    } else {
      running_done_.wait(lock);  // each one left is being made on its worker thread
    }
  }
}

void RunStore::SetOutcome(std::string_view run_id, std::string_view status,
                          const nlohmann::json& result, std::string_view error) {
  if (run_id.empty()) return;
  if (!IsOutcomeStatus(status)) return;
  AwaitRunning(run_id);
  Result<std::optional<std::string>> result_text = ResultText(result);
  if (!result_text) {
    logger_.Error("SetOutcome failed", {{"run_id", run_id}, {"error", result_text.error()}});
    return;
  }
  PendingOutcome outcome{std::string(status), std::move(*result_text), std::string(error)};
  if (WriteOutcome(run_id, outcome, /*retry=*/false)) {
    Stored(run_id, status, result, error);
    return;
  }
  Keep(run_id, std::move(outcome));
}

void RunStore::Keep(std::string_view run_id, PendingOutcome outcome) {
  std::lock_guard lock(pending_mu_);
  auto it = pending_.find(std::string(run_id));
  if (it == pending_.end()) {
    if (pending_.size() < options_.max_pending_outcomes) pending_.emplace(std::string(run_id), std::move(outcome));
    return;
  }
  if (IsOutcomeStatus(it->second.status) && !IsOutcomeStatus(outcome.status)) return;
  it->second = std::move(outcome);
}

std::optional<Outcome> RunStore::Kept(std::string_view run_id) const {
  std::lock_guard lock(pending_mu_);
  auto it = pending_.find(std::string(run_id));
  if (it == pending_.end()) return std::nullopt;
  Outcome out{.run_id = std::string(run_id), .status = it->second.status, .error = it->second.error};
  if (it->second.result) {
    nlohmann::json result = nlohmann::json::parse(*it->second.result, nullptr, /*allow_exceptions=*/false);
    if (result.is_object()) out.result = std::move(result);
  }
  return out;
}

Status RunStore::SetCompletedWith(std::string_view run_id, const nlohmann::json& result, const Statement& with) {
  if (run_id.empty()) return Fail(Error(std::format("{}: the run has no ID", with.what)));
  AwaitRunning(run_id);
  Result<std::optional<std::string>> result_text = ResultText(result);
  if (!result_text) return Fail(Wrap(result_text.error(), "run store: result"));
  pqxx::params params = with.params;
  params.append(run_id);
  params.append(*result_text);
  params.append(instance_);
  Result<pqxx::result> done =
      ExecOnePrepared(Context::Background(), pool_, CompletedAfter(with.sql, with.params.size()), params, with.what);
  if (!done) return Fail(done.error());
  if (done->affected_rows() != 1) return Fail(Error(std::format("{}: the statement gave no row", with.what)));
  Stored(run_id, kStatusCompleted, result, "");
  return OkStatus();
}

void RunStore::Stored(std::string_view run_id, std::string_view status, const nlohmann::json& result,
                      std::string_view error) {
  if (status == kStatusCompleted || status == kStatusFailed) {
    // As a read would give it: a result that is no object reads as none.
    Fire(std::string(run_id), Outcome{.run_id = std::string(run_id),
                                      .status = std::string(status),
                                      .result = result.is_object() ? result : nlohmann::json(),
                                      .error = std::string(error)});
  }
  std::lock_guard lock(pending_mu_);
  pending_.erase(std::string(run_id));  // an older failed outcome is out of date now
}

bool RunStore::WriteOutcome(std::string_view run_id, const PendingOutcome& outcome, bool retry) {
  Result<pqxx::result> done =
      !IsOutcomeStatus(outcome.status)
          ? ExecOne(Context::Background(), pool_, kRetryState, pqxx::params{run_id, outcome.status, instance_}, "")
          : ExecOne(Context::Background(), pool_, retry ? kRetryOutcome : kSetOutcome,
                    pqxx::params{run_id, outcome.status, outcome.result, outcome.error, instance_}, "");
  if (done) return true;
  logger_.Error(retry ? "SetOutcome retry failed" : "SetOutcome failed",
                {{"run_id", run_id}, {"error", done.error()}});
  return false;
}

void RunStore::RetryPendingOutcomes() {
  // The kept writes stay kept while they are retried, so a read in the
  // meantime still finds each run's last write; one is forgotten only once
  // it is stored, and only if no newer one was kept meanwhile.
  std::vector<std::pair<std::string, PendingOutcome>> tries;
  {
    std::lock_guard lock(pending_mu_);
    tries.assign(pending_.begin(), pending_.end());
  }
  auto same = [](const PendingOutcome& a, const PendingOutcome& b) {
    return a.status == b.status && a.result == b.result && a.error == b.error;
  };
  for (const auto& [run_id, outcome] : tries) {
    if (background_.Done()) break;
    const bool stored = WriteOutcome(run_id, outcome, /*retry=*/true);
    int dropped_after = 0;
    {
      std::lock_guard lock(pending_mu_);
      auto it = pending_.find(run_id);
      if (it == pending_.end() || !same(it->second, outcome)) continue;
      if (stored) {
        pending_.erase(it);
      } else if (++it->second.retries >= options_.max_outcome_retries) {
        dropped_after = it->second.retries;
        pending_.erase(it);
      }
    }
    if (dropped_after > 0) {
      logger_.Error("SetOutcome dropped after retries", {{"run_id", run_id}, {"retries", dropped_after}});
    }
  }
}

size_t RunStore::PendingOutcomesForTest() const {
  std::lock_guard lock(pending_mu_);
  return pending_.size();
}

Result<int64_t> RunStore::EndUnfinished(const Context& ctx) {
  Result<pqxx::result> done =
      ExecOne(ctx, pool_, kEndUnfinished, pqxx::params{kErrServerStopped}, "runstore: end unfinished runs");
  if (!done) return Fail(done.error());
  try {
    const int64_t runs = (*done)[0][0].as<int64_t>();
    const int64_t records = (*done)[0][1].as<int64_t>();
    if (runs > 0) {
      logger_.Warn("Ended runs left unfinished by a stopped server",
                   {{"runs", runs}, {"idempotency_records", records}});
    }
    return runs;
  } catch (const std::exception& e) {
    return Fail(Wrap(ToError(e), "runstore: end unfinished runs"));
  }
}

std::optional<Outcome> RunStore::Wait(const Context& ctx, std::string_view run_id,
                                      std::chrono::nanoseconds timeout) {
  if (run_id.empty()) return std::nullopt;
  const std::string id(run_id);
  const std::chrono::nanoseconds bound = timeout > std::chrono::nanoseconds::zero()
                                             ? std::min(timeout, options_.max_wait)
                                             : options_.max_wait;
  const SteadyTime deadline = After(bound);

  // Interest is registered before every read, so a completion committed
  // after the read still fires the signal this caller waits on.
  std::shared_ptr<Signal> signal = Register(id);
  for (;;) {
    std::optional<Outcome> out = Get(id);
    if (!out || out->IsTerminal() || ctx.Done() || std::chrono::steady_clock::now() >= deadline) {
      Withdraw(id, signal);
      return out;
    }
    const SteadyTime recheck = After(options_.recheck_interval);
    if (Block(ctx, *signal, std::min(deadline, recheck))) {
      // Fired: by this store's own write of the outcome, which is returned
      // as written, or by a notification or a listener that just
      // reconnected. The signal is spent, so register anew before reading
      // the run again.
      std::optional<Outcome> written;
      {
        std::lock_guard lock(mu_);
        written = signal->outcome;
      }
      Withdraw(id, signal);
      if (written) return written;
      signal = Register(id);
    }
  }
}

std::shared_ptr<RunStore::Signal> RunStore::Register(const std::string& run_id) {
  std::lock_guard lock(mu_);
  std::shared_ptr<Signal>& slot = waiting_[run_id];
  if (!slot) slot = std::make_shared<Signal>();
  ++slot->waiters;
  return slot;
}

void RunStore::Withdraw(const std::string& run_id, const std::shared_ptr<Signal>& signal) {
  std::lock_guard lock(mu_);
  --signal->waiters;
  // A fired signal has left the table already; an unfired one leaves with
  // its last waiter.
  if (signal->waiters == 0 && !signal->fired) {
    auto it = waiting_.find(run_id);
    if (it != waiting_.end() && it->second == signal) waiting_.erase(it);
  }
}

bool RunStore::Block(const Context& ctx, Signal& signal, SteadyTime until) {
  // Declared before the lock, so that it is unregistered after the lock is
  // released: the callback itself takes mu_.
  DoneCallback on_done = ctx.OnDone([this, &signal] {
    std::lock_guard lock(mu_);
    signal.cv.notify_all();
  });
  std::unique_lock lock(mu_);
  signal.cv.wait_until(lock, until, [&] { return signal.fired || ctx.Done(); });
  return signal.fired;
}

void RunStore::Fire(const std::string& run_id, std::optional<Outcome> outcome) {
  std::lock_guard lock(mu_);
  auto it = waiting_.find(run_id);
  if (it == waiting_.end()) return;
  it->second->fired = true;
  it->second->outcome = std::move(outcome);
  it->second->cv.notify_all();
  waiting_.erase(it);
}

void RunStore::FireAll() {
  std::lock_guard lock(mu_);
  for (auto& [id, signal] : waiting_) {
    signal->fired = true;
    signal->cv.notify_all();
  }
  waiting_.clear();
}

void RunStore::ListenLoop() {
  std::chrono::nanoseconds delay = options_.reconnect_delay;
  while (!background_.Done()) {
    const bool listened = ListenPeriod();
    delay = listened ? options_.reconnect_delay : Doubled(delay, options_.max_reconnect_delay);
    if (background_.WaitFor(delay)) return;
  }
}

bool RunStore::ListenPeriod() {
  Result<Listener> listener = pool_.AcquireListener(background_);
  if (!listener) return false;
  // The connection also holds this instance's owner lock, so that the runs it
  // writes count as alive for as long as it listens. A lost connection drops
  // the lock with it; the next period takes it again.
  try {
    pqxx::nontransaction tx(listener->get());
    if (!tx.exec(kClaimOwner, pqxx::params{instance_}).one_field().as<bool>()) {
      logger_.Warn("Run owner instance is held by another process", {{"instance", instance_}});
    }
  } catch (const std::exception& e) {
    logger_.Warn("Could not claim the run owner instance", {{"error", ToError(e)}});
    return false;
  }
  if (!listener->Listen(background_, kChannelRunCompleted)) return false;
  // The database answers again: outcomes that could not be written are
  // written now. Whatever completed while nobody listened was notified to
  // nobody: every waiter re-reads its run now that notifications arrive.
  RetryPendingOutcomes();
  FireAll();
  for (;;) {
    Result<std::optional<Notification>> n = listener->Wait(background_, options_.recheck_interval);
    if (!n) return true;  // lost connection or Close; the listener is dropped
    if (!*n) {
      RetryPendingOutcomes();  // a quiet period: a write may have failed meanwhile
      continue;
    }
    if ((*n)->channel == kChannelRunCompleted) Fire((*n)->payload);
  }
}

int RunStore::WaitersForTest(std::string_view run_id) const {
  std::lock_guard lock(mu_);
  auto it = waiting_.find(std::string(run_id));
  return it == waiting_.end() ? 0 : it->second->waiters;
}

size_t RunStore::WaitedRunsForTest() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

std::unique_ptr<RunStore> NewRunStore(Pool& pool, WorkerThreads& threads, log::Logger logger,
                                      RunStoreOptions options) {
  return std::make_unique<RunStore>(pool, threads, std::move(logger), options);
}

}  // namespace ostrel::db::runstore
