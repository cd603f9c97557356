/*
 * Runs a job queue on PostgreSQL tables, where each job is a row that moves from available to
 * running and then to completed, discarded or back to available. Migrate must have created the
 * tables before a Client works on them. Start launches worker threads that claim, run and record
 * jobs, one thread that takes back attempts past their time limit, and one that inserts periodic
 * jobs when due. Rows are claimed by single SQL statements, so several clients can share the
 * tables. Stop first ends claiming, then waits for running jobs, then cancels what is left and
 * joins the threads.
 */
#include "server/scheduler/jobqueue/jobqueue.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <set>
#include <utility>

#include "lib/runtime/gotext.h"
#include "lib/runtime/guard.h"
#include "server/db/errors.h"
#include "server/db/micros.h"
#include "server/db/pool.h"
#include "server/db/statement.h"

namespace ostrel::scheduler::jobqueue {
namespace {

// Serialises migrations, and elects the client that fires periodic jobs.
constexpr int64_t kMigrateLockKey = 0x6a6f627175657565;   // "jobqueue"
// A key of its own, so a migration in progress does not keep periodic jobs from firing.
constexpr int64_t kPeriodicLockKey = 0x6a6f627065726964;  // "jobperid"

// The schema, one entry per version. Applied in order; never edit an entry
// that has shipped, add a new one.
const std::vector<std::string_view>& Versions() {
  // An entry's version is its position plus one. The partial unique index holds only for available
  // and running jobs, so a unique key is free again once its job has finished. The statements
  // below repeat that state condition and must change together with the index.
  static const std::vector<std::string_view> versions = {
      // 1: jobs and the record of periodic fires.
      R"sql(
CREATE TABLE jobqueue_jobs (
  id           BIGSERIAL PRIMARY KEY,
  kind         TEXT NOT NULL,
  queue        TEXT NOT NULL,
  args         JSONB NOT NULL DEFAULT '{}',
  state        TEXT NOT NULL DEFAULT 'available'
               CHECK (state IN ('available', 'running', 'completed', 'discarded', 'cancelled')),
  attempt      INTEGER NOT NULL DEFAULT 0,
  max_attempts INTEGER NOT NULL CHECK (max_attempts > 0),
  scheduled_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  attempted_at TIMESTAMPTZ,
  attempted_by TEXT NOT NULL DEFAULT '',
  finalized_at TIMESTAMPTZ,
  created_at   TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  errors       JSONB NOT NULL DEFAULT '[]',
  timeout_ms   BIGINT,
  unique_key   TEXT
);
CREATE INDEX jobqueue_jobs_due ON jobqueue_jobs (queue, scheduled_at, id) WHERE state = 'available';
CREATE INDEX jobqueue_jobs_running ON jobqueue_jobs (attempted_at) WHERE state = 'running';
CREATE UNIQUE INDEX jobqueue_jobs_unique_key ON jobqueue_jobs (unique_key)
  WHERE state IN ('available', 'running');
CREATE TABLE jobqueue_periodic (
  id       TEXT PRIMARY KEY,
  last_due TIMESTAMPTZ NOT NULL
);
)sql",
  };
  return versions;
}

// A NULL $5 makes the job due at once. A NULL $6 conflicts with nothing, as unique indexes treat
// NULLs as distinct. The conflict clause must repeat the index's WHERE condition for PostgreSQL to
// pick that partial index. On a duplicate no row comes back, which is how InsertTx notices it.
constexpr const char* kInsert =
    "INSERT INTO jobqueue_jobs (kind, queue, args, max_attempts, scheduled_at, unique_key, "
    "timeout_ms) VALUES ($1, $2, $3::jsonb, $4, COALESCE(" OSTREL_DB_FROM_US("$5") ", NOW()), $6, $7) "
    "ON CONFLICT (unique_key) WHERE state IN ('available', 'running') DO NOTHING RETURNING id";

// Filters on the same states as the unique index, so at most one row matches.
constexpr const char* kFindUnique =
    "SELECT id FROM jobqueue_jobs WHERE unique_key = $1 AND state IN ('available', 'running')";

// SKIP LOCKED makes concurrent claims pass over a row that another is taking, instead of waiting
// for it. The attempt is counted here, before the work, so a crashed worker's attempt counts too
// and a first run sees attempt 1. Claim reads the returned columns by position.
constexpr const char* kClaim =
    "UPDATE jobqueue_jobs j SET state = 'running', attempt = j.attempt + 1, attempted_at = NOW(), "
    "attempted_by = $2 "
    "FROM (SELECT id FROM jobqueue_jobs WHERE queue = $1 AND state = 'available' "
    "AND scheduled_at <= NOW() ORDER BY scheduled_at, id LIMIT 1 FOR UPDATE SKIP LOCKED) due "
    "WHERE j.id = due.id "
    "RETURNING j.id, j.kind, j.queue, j.args::text, j.attempt, j.max_attempts, " OSTREL_DB_EPOCH_US(
        "j.scheduled_at") ", COALESCE(j.unique_key, ''), j.timeout_ms";

// Both finishes touch only the attempt they belong to: a job rescued and
// claimed again meanwhile is left to its new attempt.
constexpr const char* kComplete =
    "UPDATE jobqueue_jobs SET state = 'completed', finalized_at = NOW() "
    "WHERE id = $1 AND state = 'running' AND attempt = $2";

// The claim already counted this attempt, so with max_attempts 3 the third failure finds 3 >= 3
// and discards the job. Otherwise the job becomes available again after the pause in $3.
// Expressions in an UPDATE see the row's old values.
constexpr const char* kFail =
    "UPDATE jobqueue_jobs SET "
    "state = CASE WHEN attempt >= max_attempts THEN 'discarded' ELSE 'available' END, "
    "finalized_at = CASE WHEN attempt >= max_attempts THEN NOW() END, "
    "scheduled_at = NOW() + $3::int8 * INTERVAL '1 microsecond', "
    "errors = errors || jsonb_build_array(jsonb_build_object('at', NOW(), 'attempt', attempt, "
    "'error', $4::text)) "
    "WHERE id = $1 AND state = 'running' AND attempt = $2";

// A failure that time cures gives its attempt back (the claim counted it);
// the pause grows with the failures recorded so far.
constexpr const char* kRetryLater =
    "UPDATE jobqueue_jobs SET state = 'available', attempt = attempt - 1, "
    "scheduled_at = NOW() + LEAST($3::int8 * power(2, LEAST(jsonb_array_length(errors), 30))::int8, $4::int8) "
    "* INTERVAL '1 microsecond', "
    "errors = errors || jsonb_build_array(jsonb_build_object('at', NOW(), 'attempt', attempt, "
    "'error', $5::text)) "
    "WHERE id = $1 AND state = 'running' AND attempt = $2";

// A job's own timeout_ms wins over the default in $1, and $2 adds a grace period. With a timeout
// of 60000 ms and 30 s of grace, an attempt is taken back once it is more than 90 s old. The
// attempt number stays as it is, so the next claim raises it and a late finish by the old worker
// matches nothing.
constexpr const char* kRescue =
    "UPDATE jobqueue_jobs SET "
    "state = CASE WHEN attempt >= max_attempts THEN 'discarded' ELSE 'available' END, "
    "finalized_at = CASE WHEN attempt >= max_attempts THEN NOW() END, "
    "scheduled_at = NOW(), "
    "errors = errors || jsonb_build_array(jsonb_build_object('at', NOW(), 'attempt', attempt, "
    "'error', 'rescued: the attempt outlived its time limit')) "
    "WHERE state = 'running' AND attempted_at < NOW() "
    "- COALESCE(timeout_ms, $1::int8) * INTERVAL '1 millisecond' "
    "- $2::int8 * INTERVAL '1 microsecond' "
    "RETURNING id";

constexpr const char* kLastDue =
    "SELECT " OSTREL_DB_EPOCH_US("last_due") " FROM jobqueue_periodic WHERE id = $1";

// Overwrites the earlier time, so the table keeps one row per periodic id.
constexpr const char* kRecordDue =
    "INSERT INTO jobqueue_periodic (id, last_due) VALUES ($1, " OSTREL_DB_FROM_US("$2") ") "
    "ON CONFLICT (id) DO UPDATE SET last_due = EXCLUDED.last_due";

// Builds "host:pid:n", such as "web1:4242:1"; the counter keeps several clients in one process
// apart. Reading one byte less than the zeroed buffer holds keeps the name terminated even if it
// is cut short. If the host name can't be read, the id starts with the colon.
std::string DefaultClientID() {
  static std::atomic<int> counter{0};
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return std::string(host) + ":" + std::to_string(getpid()) + ":" + std::to_string(++counter);
}

// A write that must land although the caller's context ended: a job's
// outcome after a stop, say. Bounded, so a lost database cannot hold a
// worker forever.
Context WriteContext() {
  static const Context background = Context::Background();
  return background;
}

// Finish puts this limit on the context; WriteContext itself sets none.
constexpr std::chrono::seconds kWriteTimeout{30};

}  // namespace

// Runs in one transaction, so a failing version rolls back the ones applied before it in the same
// call. Calling it again when everything is applied changes nothing.
Status Migrate(const Context& ctx, db::Pool& pool) {
  Result<db::WorkTx> work = db::WorkTx::Begin(ctx, pool, "jobqueue: migrate");
  if (!work) return Fail(work.error());
  try {
    pqxx::work& tx = work->tx();
    // Taken before the version table is created or read. A second client waits here until the
    // first has committed, then finds the versions recorded and skips them. The lock ends with the
    // transaction.
    tx.exec("SELECT pg_advisory_xact_lock($1)", pqxx::params{kMigrateLockKey});
    tx.exec(
        "CREATE TABLE IF NOT EXISTS jobqueue_migrations ("
        "version INTEGER PRIMARY KEY, applied_at TIMESTAMPTZ NOT NULL DEFAULT NOW())");
    std::set<int> applied;
    for (const pqxx::row& r : tx.exec("SELECT version FROM jobqueue_migrations")) {
      applied.insert(r[0].as<int>());
    }
    const auto& versions = Versions();
    for (size_t i = 0; i < versions.size(); ++i) {
      const int version = static_cast<int>(i) + 1;
      if (applied.contains(version)) continue;
      tx.exec(versions[i]);
      tx.exec("INSERT INTO jobqueue_migrations (version) VALUES ($1)", pqxx::params{version});
    }
    tx.commit();
  } catch (const std::exception& e) {
    return Fail(Wrap(work->lease().ToError(e), "jobqueue: migrate"));
  }
  return OkStatus();
}

// Works inside the caller's transaction and leaves the commit to it, so a job can be stored
// together with other writes. Database errors come out as exceptions. It wakes no worker: after
// committing, the caller can call Wake, otherwise the job is found at the next poll.
InsertResult InsertTx(pqxx::work& tx, const InsertParams& params) {
  // Empty optionals are sent as NULL, which kInsert reads as due now, no unique key and the
  // default timeout.
  std::optional<int64_t> at;
  if (params.scheduled_at) at = db::ToMicros(*params.scheduled_at);
  std::optional<std::string> unique;
  if (!params.unique_key.empty()) unique = params.unique_key;
  std::optional<int64_t> timeout;
  if (params.timeout) timeout = params.timeout->count();
  pqxx::result rows =
      tx.exec(kInsert, pqxx::params{params.kind, params.queue, params.args.dump(),
                                    params.max_attempts, at, unique, timeout});
  if (!rows.empty()) return InsertResult{rows[0][0].as<int64_t>(), false};
  // Reached only on a key conflict. The job in the way may finish between the two statements; then
  // no live row is found and the id is 0, still marked as a duplicate.
  pqxx::result existing = tx.exec(kFindUnique, pqxx::params{params.unique_key});
  return InsertResult{existing.empty() ? 0 : existing[0][0].as<int64_t>(), true};
}

// Refuses a configuration that would fail later: a queue without workers would not be served, and
// FirePeriodic uses a job's schedule and constructor without checking them.
Result<std::unique_ptr<Client>> NewClient(db::Pool& pool, ClientConfig config) {
  for (const auto& [name, workers] : config.queues) {
    if (workers < 1) return Fail("jobqueue: queue " + Quote(name) + " needs at least one worker");
  }
  for (const PeriodicJob& job : config.periodic_jobs) {
    if (!job.schedule || !job.construct) {
      return Fail("jobqueue: periodic job " + Quote(job.id) + " needs a schedule and a constructor");
    }
  }
  if (config.client_id.empty()) config.client_id = DefaultClientID();
  return std::unique_ptr<Client>(new Client(pool, std::move(config)));
}

Client::Client(db::Pool& pool, ClientConfig config)
    : pool_(pool), config_(std::move(config)), log_(config_.logger.With({"client", config_.client_id})) {
  // The map gets all its entries here and keeps them for the client's life, so Wake and the
  // workers look queues up without a lock. Only the state inside an entry is guarded, by its own
  // mutex.
  for (const auto& [name, workers] : config_.queues) {
    queue_states_.emplace(name, std::make_unique<QueueState>());
  }
  // Moved out of the config so that `periodic_`, under its mutex, is the one list of periodic
  // jobs.
  std::vector<PeriodicJob> initial = std::move(config_.periodic_jobs);
  config_.periodic_jobs.clear();
  for (PeriodicJob& job : initial) AddPeriodicJob(std::move(job));
}

// Stops with a context that has already ended, so running jobs are cancelled at once instead of
// being given time. The threads are still joined, so destruction takes as long as the slowest
// handler needs to return. After an earlier Stop this does nothing.
Client::~Client() {
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  (void)Stop(ended);
}

// Used for registering and firing periodic jobs. Claims, retries and rescues go by the database's
// NOW().
TimePoint Client::Now() const {
  return config_.now ? config_.now() : std::chrono::system_clock::now();
}

// Works once per client: `started_` stays set after Stop, so a stopped client can't be started
// again.
Status Client::Start(const Context& ctx) {
  std::lock_guard lock(life_mu_);
  if (started_) return Fail("jobqueue: client already started");
  started_ = true;
  // Two contexts let Stop end claiming while running jobs go on. Both derive from `ctx`, so ending
  // that ends both.
  std::tie(fetch_ctx_, cancel_fetch_) = WithCancel(ctx);
  std::tie(work_ctx_, cancel_work_) = WithCancel(ctx);
  for (const auto& [name, workers] : config_.queues) {
    for (int i = 0; i < workers; ++i) {
      // `name` is captured by value because the loop variable is gone while the thread still runs;
      // WorkLoop's reference points at the copy held by the thread's function.
      threads_.emplace_back([this, name](std::stop_token stop) { WorkLoop(name, stop); });
    }
  }
  threads_.emplace_back([this](std::stop_token stop) { RescueLoop(stop); });
  threads_.emplace_back([this](std::stop_token stop) { PeriodicLoop(stop); });
  return OkStatus();
}

// `ctx` limits how long running jobs may take to finish by themselves, not the call as a whole:
// the joins below wait for handlers to return however long that takes. A result other than OK
// means jobs were still running when `ctx` ended.
Status Client::Stop(const Context& ctx) {
  std::lock_guard lock(life_mu_);
  if (!started_ || stopped_) return OkStatus();
  stopped_ = true;
  cancel_fetch_();
  for (auto& [name, q] : queue_states_) {
    // Taking the mutex closes a gap: a worker that has just found the fetch context live is either
    // already waiting, and gets the notification, or checks again and sees the context ended.
    std::lock_guard ql(q->mu);
    q->cv.notify_all();
  }
  Status result = OkStatus();
  {
    // Without this callback the wait below would not notice `ctx` ending while a job runs. It is
    // registered before `running_mu_` is taken, because the callback locks that mutex itself.
    DoneCallback on_done = ctx.OnDone([this] {
      std::lock_guard rl(running_mu_);
      running_cv_.notify_all();
    });
    std::unique_lock rl(running_mu_);
    running_cv_.wait(rl, [&] { return running_ == 0 || ctx.Done(); });
    if (running_ != 0) result = ctx.Check();
  }
  // Comes after the wait, so jobs that finish in time do not see a cancelled context. Finish
  // writes outcomes on a separate context, so jobs cancelled here still get theirs recorded.
  cancel_work_();
  for (std::jthread& t : threads_) {
    t.request_stop();
    if (t.joinable()) t.join();
  }
  threads_.clear();
  return result;
}

Result<InsertResult> Client::Insert(const Context& ctx, const InsertParams& params) {
  Result<db::WorkTx> work = db::WorkTx::Begin(ctx, pool_, "jobqueue: insert");
  if (!work) return Fail(work.error());
  InsertResult out;
  try {
    out = InsertTx(work->tx(), params);
    work->tx().commit();
  } catch (const std::exception& e) {
    return Fail(Wrap(work->lease().ToError(e), "jobqueue: insert"));
  }
  // After the commit, because a worker woken earlier would not see the row and would go back to
  // sleep.
  Wake(params.queue);
  return out;
}

// A queue this client does not serve is ignored; a client that does serve it finds the job by
// polling. Raising `wakes` makes the signal last: a worker that is not yet waiting still sees the
// changed number in Idle.
void Client::Wake(std::string_view queue) {
  auto it = queue_states_.find(std::string(queue));
  if (it == queue_states_.end()) return;
  std::lock_guard lock(it->second->mu);
  ++it->second->wakes;
  it->second->cv.notify_all();
}

// An id already in use is replaced and its registration time starts afresh. Due times before that
// moment do not fire for the new registration.
void Client::AddPeriodicJob(PeriodicJob job) {
  std::string id = job.id;
  std::lock_guard lock(periodic_mu_);
  periodic_[id] = Registered{std::move(job), Now()};
}

void Client::RemovePeriodicJob(std::string_view id) {
  std::lock_guard lock(periodic_mu_);
  periodic_.erase(std::string(id));
}

size_t Client::PeriodicJobCount() const {
  std::lock_guard lock(periodic_mu_);
  return periodic_.size();
}

// Returns when the queue was woken since `seen` was read, when fetching ends or after `d`,
// whichever comes first.
void Client::Idle(QueueState& q, uint64_t seen, std::chrono::nanoseconds d) {
  std::unique_lock lock(q.mu);
  q.cv.wait_for(lock, d, [&] { return q.wakes != seen || fetch_ctx_.Done(); });
}

// Each worker thread repeats claim, run and record. After a job it claims again at once, so a
// backlog drains without pauses; only an empty queue or a failed claim leads to Idle.
void Client::WorkLoop(const std::string& queue, std::stop_token stop) {
  QueueState& q = *queue_states_.at(queue);
  // A fault that lasts (a database away) is logged when it begins and when
  // it ends, not at every poll.
  bool failing = false;
  while (!stop.stop_requested()) {
    // Read before the claim on purpose. A job inserted just after an empty claim raises `wakes`
    // past this value, and Idle returns at once instead of sleeping a whole poll interval.
    uint64_t seen = 0;
    {
      std::lock_guard lock(q.mu);
      seen = q.wakes;
    }
    {
      // Counted as running before the claim, so Stop never misses a job
      // claimed while it starts waiting.
      std::lock_guard lock(running_mu_);
      if (fetch_ctx_.Done()) return;
      ++running_;
    }
    bool worked = false;
    Result<std::optional<Job>> claimed = Claim(queue);
    if (!claimed) {
      if (!failing && !fetch_ctx_.Done()) log_.Error("claim job failed", {{"queue", queue}, {"error", claimed.error()}});
      failing = true;
    } else {
      if (failing) log_.Info("claiming jobs again", {{"queue", queue}});
      failing = false;
      if (claimed->has_value()) {
        worked = true;
        RunJob(**claimed);
      }
    }
    {
      // Runs after RunJob has also recorded the outcome, so Stop's wait covers that write too.
      std::lock_guard lock(running_mu_);
      --running_;
      running_cv_.notify_all();
    }
    if (!worked) Idle(q, seen, config_.poll_interval);
  }
}

// Has three results: an error, an empty optional when nothing is due, or the claimed job.
Result<std::optional<Job>> Client::Claim(const std::string& queue) {
  Result<pqxx::result> rows =
      db::ExecOne(fetch_ctx_, pool_, kClaim, pqxx::params{queue, config_.client_id}, "jobqueue: claim");
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<Job>();
  // The row is already marked running at this point. If it can't be read, the job does not run,
  // and RescueLoop takes it back once its time limit and the grace period are over.
  try {
    const pqxx::row r = (*rows)[0];
    Job job;
    job.id = r[0].as<int64_t>();
    job.kind = r[1].as<std::string>();
    job.queue = r[2].as<std::string>();
    job.args = nlohmann::json::parse(r[3].view());
    job.attempt = r[4].as<int>();
    job.max_attempts = r[5].as<int>();
    job.scheduled_at = db::FromMicros(r[6].as<int64_t>());
    job.unique_key = r[7].as<std::string>();
    // A job without a limit of its own gets this client's default, the same fallback kRescue uses.
    job.timeout = r[8].is_null() ? config_.job_timeout : std::chrono::milliseconds(r[8].as<int64_t>());
    return std::optional<Job>(std::move(job));
  } catch (const std::exception& e) {
    return Fail(Wrap(db::ToError(e), "jobqueue: read claimed job"));
  }
}

// A kind without a worker counts as an ordinary failure: it uses up an attempt and is retried
// after a pause, which gives a client that knows the kind a chance to claim it.
void Client::RunJob(const Job& job) {
  std::optional<Error> err;
  auto it = config_.workers.find(job.kind);
  if (it == config_.workers.end()) {
    err = Error("jobqueue: no worker for kind " + Quote(job.kind));
  } else {
    // Ends at the job's timeout or when Stop cancels the work context. A handler has to watch its
    // context, since nothing here interrupts it.
    auto [ctx, cancel] = WithTimeout(work_ctx_, job.timeout);
    Status st = Guard([&] { return it->second(ctx, job); }, "jobqueue: work panicked");
    if (!st) err = st.error();
  }
  if (err) {
    log_.Warn("job attempt failed",
              {{"job_id", job.id}, {"kind", job.kind}, {"attempt", static_cast<int64_t>(job.attempt)},
               {"error", *err}});
  }
  Finish(job, err);
}

// Chooses one of three outcomes: completed, given back without losing the attempt, or failed. Job
// id and attempt together name the run, so a late result of a rescued run changes nothing once the
// job has been claimed again.
void Client::Finish(const Job& job, const std::optional<Error>& err) {
  auto [ctx, cancel] = WithTimeout(WriteContext(), kWriteTimeout);
  Result<pqxx::result> done;
  if (!err) {
    done = db::ExecOne(ctx, pool_, kComplete, pqxx::params{job.id, job.attempt}, "jobqueue: complete job");
  } else if (Is(*err, kErrRetryLater)) {
    // The SQL doubles the unit for each error recorded earlier and caps the result. With a unit of
    // 1 s, the first such failure pauses 1 s and one after two recorded errors 4 s, up to
    // `max_retry_pause`.
    const auto unit = std::chrono::duration_cast<std::chrono::microseconds>(config_.backoff_unit);
    const auto most = std::chrono::duration_cast<std::chrono::microseconds>(config_.max_retry_pause);
    done = db::ExecOne(ctx, pool_, kRetryLater,
                       pqxx::params{job.id, job.attempt, static_cast<int64_t>(unit.count()),
                                    static_cast<int64_t>(most.count()), err->message()},
                       "jobqueue: retry job later");
  } else {
    // Attempts start at 1, so with a unit of 1 s the pauses are 2 s, 4 s and 8 s after attempts 1,
    // 2 and 3. The clamp stops the doubling at 2^30 and keeps the shift valid.
    const int shift = std::clamp(job.attempt, 0, 30);
    const auto backoff = std::chrono::duration_cast<std::chrono::microseconds>(config_.backoff_unit) *
                         (int64_t{1} << shift);
    done = db::ExecOne(ctx, pool_, kFail,
                       pqxx::params{job.id, job.attempt, static_cast<int64_t>(backoff.count()),
                                    err->message()},
                       "jobqueue: fail job");
  }
  // Only logged, as no caller could act on it. The row stays running until RescueLoop takes it
  // back, so a job whose success was not recorded can run again; handlers must tolerate that.
  if (!done) log_.Error("record job outcome failed", {{"job_id", job.id}, {"error", done.error()}});
}

// Runs a first pass right at the start, which picks up jobs left behind by a crashed process, and
// then one per interval.
void Client::RescueLoop(std::stop_token stop) {
  while (!stop.stop_requested() && !fetch_ctx_.Done()) {
    const auto grace = std::chrono::duration_cast<std::chrono::microseconds>(config_.rescue_after);
    Result<pqxx::result> rows = db::ExecOne(
        fetch_ctx_, pool_, kRescue,
        pqxx::params{static_cast<int64_t>(config_.job_timeout.count()), static_cast<int64_t>(grace.count())},
        "jobqueue: rescue");
    if (!rows) {
      if (!fetch_ctx_.Done()) log_.Error("rescue stuck jobs failed", {{"error", rows.error()}});
    } else if (!rows->empty()) {
      log_.Warn("rescued stuck jobs", {{"count", static_cast<int64_t>(rows->size())}});
      // Rescued jobs are due immediately, but the statement returns only ids, so every queue is
      // woken.
      for (auto& [name, q] : queue_states_) Wake(name);
    }
    fetch_ctx_.WaitFor(config_.rescue_interval);
  }
}

void Client::PeriodicLoop(std::stop_token stop) {
  while (!stop.stop_requested() && !fetch_ctx_.Done()) {
    // Waits before the first pass, unlike RescueLoop; true means the context ended.
    if (fetch_ctx_.WaitFor(config_.periodic_interval)) return;
    FirePeriodic();
  }
}

// Inserts the jobs that are due in one transaction: the due times and the jobs are stored together
// or not at all. On an error nothing is recorded, and the next tick finds the same due times
// again.
void Client::FirePeriodic() {
  // A copy, so that `periodic_mu_` is not held during database calls and constructors, and adding
  // or removing jobs need not wait for them.
  std::vector<Registered> jobs;
  {
    std::lock_guard lock(periodic_mu_);
    if (periodic_.empty()) return;
    for (const auto& [id, r] : periodic_) jobs.push_back(r);
  }
  const TimePoint now = Now();
  std::set<std::string> woken;
  Result<db::WorkTx> work = db::WorkTx::Begin(fetch_ctx_, pool_, "jobqueue: periodic");
  if (!work) {
    if (!fetch_ctx_.Done()) log_.Error("fire periodic jobs failed", {{"error", work.error()}});
    return;
  }
  try {
    pqxx::work& tx = work->tx();
    // Tries the lock without waiting, and holds it until the transaction ends. A client that gets
    // it afterwards reads the due times just recorded and does not fire them again.
    if (!tx.exec("SELECT pg_try_advisory_xact_lock($1)", pqxx::params{kPeriodicLockKey})[0][0].as<bool>()) {
      return;  // another client fires them this tick
    }
    for (const Registered& r : jobs) {
      // Starts from the later of the registration and the last recorded due time. Next looks
      // strictly after its argument, so a recorded time does not come up twice.
      TimePoint base = r.registered_at;
      pqxx::result last = tx.exec(kLastDue, pqxx::params{r.job.id});
      if (!last.empty()) base = std::max(base, db::FromMicros(last[0][0].as<int64_t>()));
      std::optional<TimePoint> due = r.job.schedule->Next(base);
      if (!due || *due > now) continue;
      // After a pause (a stopped server, a slow tick) only the latest missed
      // due time fires.
      for (int i = 0; i < 100000; ++i) {
        // With an hourly schedule last fired at 09:00 and a clock at 12:30, `due` moves from 10:00
        // to 11:00 to 12:00 and stops, as 13:00 is still ahead. The last condition also ends the
        // loop for a schedule that does not advance.
        std::optional<TimePoint> later = r.job.schedule->Next(*due);
        if (!later || *later > now || *later <= *due) break;
        due = later;
      }
      Result<InsertParams> params = Guard([&] { return r.job.construct(now); }, "periodic job constructor");
      // Recorded before the constructor's result is looked at, so a failing constructor loses this
      // due time and is called again at the next one, not at every tick.
      tx.exec(kRecordDue, pqxx::params{r.job.id, db::ToMicros(*due)});
      if (!params) {
        log_.Error("periodic job constructor failed", {{"periodic_id", r.job.id}, {"error", params.error()}});
        continue;
      }
      if (params->unique_key.empty()) {
        // Names the job and its due time, for example "periodic:report:2026-03-21T09:00:00Z", so
        // that occurrence can't be queued twice while it is available or running. A constructor
        // that sets a fixed key instead skips an occurrence while the previous one is unfinished.
        params->unique_key = "periodic:" + r.job.id + ":" + FormatRFC3339Nano(*due);
      }
      InsertTx(tx, *params);
      woken.insert(params->queue);
    }
    tx.commit();
  } catch (const std::exception& e) {
    if (!fetch_ctx_.Done()) {
      log_.Error("fire periodic jobs failed", {{"error", Wrap(work->lease().ToError(e), "jobqueue: periodic")}});
    }
    return;
  }
  // Only after the commit, when workers can see the new rows; the set wakes each queue once
  // however many jobs it got.
  for (const std::string& q : woken) Wake(q);
}

}  // namespace ostrel::scheduler::jobqueue
