#pragma once

// A durable job queue on PostgreSQL. Jobs live in the table `jobqueue_jobs`
// (created by `Migrate`, which keeps its own version table
// `jobqueue_migrations`); a `Client` works the jobs of its queues on a fixed
// number of worker threads per queue, retries failed ones with exponential
// back-off, rescues the jobs of a process that died, and fires periodic jobs.
//
// A job is due once its `scheduled_at` has passed. Workers claim due jobs with
// FOR UPDATE SKIP LOCKED, so any number of clients (in one process or many)
// share a queue and each job is worked by one of them at a time. A job whose
// work succeeds is "completed"; one that fails goes back to "available" after
// 2^attempt seconds, until its attempt limit, where it is "discarded". Each
// attempt runs under a time limit (the client's `job_timeout` unless the job
// names its own); its context ends then. A job left "running" for longer than
// its limit plus `rescue_after` (its worker's process died or hung) is made
// available again, or discarded when it has no attempt left.
//
// A job may carry a unique key: while a job with that key is not final
// (completed, discarded, cancelled), inserting another with the same key
// inserts nothing and reports the existing job as skipped.
//
// Periodic jobs are registered on a client by id and may be added and removed
// while it runs. Among all clients of one database, only the one holding the
// queue's advisory lock at a tick fires them; every fire is recorded in
// `jobqueue_periodic` and inserted with the unique key "periodic:<id>:<due>",
// so each due time of an id is inserted once, whichever client fires it.
//
// A work function whose error wraps kErrRetryLater asks for a pause rather
// than a failed attempt: the job goes back to "available" without spending
// an attempt, after a pause that doubles with each failure the job recorded,
// up to `max_retry_pause`. It is for faults time cures, such as a database
// that cannot be reached, so that no length of outage uses up a job.
//
// Clients poll their queues every `poll_interval` and are woken at once by an
// insert made through the same client (or announced with `Wake`).
//
// Safe from any thread. Work functions run on the client's worker threads,
// several at once; an exception they throw is the attempt's error.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"

namespace ostrel::db {
class Pool;
}  // namespace ostrel::db

namespace ostrel::scheduler::jobqueue {

using TimePoint = std::chrono::system_clock::time_point;

// The job states as stored.
inline constexpr std::string_view kStateAvailable = "available";
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateCompleted = "completed";
inline constexpr std::string_view kStateDiscarded = "discarded";
inline constexpr std::string_view kStateCancelled = "cancelled";

inline constexpr int kDefaultMaxAttempts = 25;

// Wrapped into a work function's error: try again later, without counting
// the attempt (see above).
inline constexpr Sentinel kErrRetryLater{"jobqueue: retry later"};
inline constexpr std::string_view kDefaultQueue = "default";

// Brings the job queue's tables up to date (creating `jobqueue_migrations`
// first). Each version runs in its own transaction with its version row,
// under an advisory lock, so concurrent callers apply each version once.
// Errors read "jobqueue: migrate ...".
[[nodiscard]] Status Migrate(const Context& ctx, db::Pool& pool);

// What to insert.
struct InsertParams {
  std::string kind;
  nlohmann::json args = nlohmann::json::object();
  std::string queue = std::string(kDefaultQueue);
  int max_attempts = kDefaultMaxAttempts;
  // Due at once when absent.
  std::optional<TimePoint> scheduled_at;
  // Empty: no uniqueness.
  std::string unique_key;
  // The attempt's time limit; absent: the working client's job_timeout.
  std::optional<std::chrono::milliseconds> timeout;
};

struct InsertResult {
  int64_t id = 0;
  // True when a non-final job with the same unique key existed; `id` is then
  // that job's.
  bool skipped = false;
};

// Inserts a job inside the caller's transaction: the job exists exactly when
// the transaction commits. Needs no client; a client of this process can be
// woken with Client::Wake after the commit. Throws what libpqxx throws.
InsertResult InsertTx(pqxx::work& tx, const InsertParams& params);

// A job as a worker receives it.
struct Job {
  int64_t id = 0;
  std::string kind;
  std::string queue;
  nlohmann::json args;
  int attempt = 0;  // 1 on the first attempt
  int max_attempts = 0;
  TimePoint scheduled_at;
  std::string unique_key;
  // This attempt's time limit; its context ends then.
  std::chrono::milliseconds timeout{0};
};

// Works one job; an error (or an exception) fails the attempt, unless it
// wraps kErrRetryLater.
using WorkFunc = std::function<Status(const Context& ctx, const Job& job)>;

// When a periodic job falls due next: the first time after `t`, or nullopt
// when it never does again.
class Schedule {
 public:
  virtual ~Schedule() = default;
  virtual std::optional<TimePoint> Next(TimePoint t) const = 0;
};

struct PeriodicJob {
  std::string id;
  std::shared_ptr<const Schedule> schedule;
  // Builds the job to insert for a due time; called with the current time.
  // An error skips that due time (logged).
  std::function<Result<InsertParams>(TimePoint now)> construct;
};

struct ClientConfig {
  // Queue name to its number of worker threads (at least 1 each).
  std::map<std::string, int> queues;
  // Job kind to its work.
  std::map<std::string, WorkFunc> workers;
  std::vector<PeriodicJob> periodic_jobs;

  // Tuning.
  std::chrono::nanoseconds poll_interval = std::chrono::seconds(1);
  std::chrono::milliseconds job_timeout = std::chrono::seconds(60);
  // A running job is rescued once it has run for its time limit plus this.
  std::chrono::nanoseconds rescue_after = std::chrono::minutes(5);
  std::chrono::nanoseconds rescue_interval = std::chrono::seconds(30);
  // The back-off after the n-th failed attempt is backoff_unit * 2^n.
  std::chrono::nanoseconds backoff_unit = std::chrono::seconds(1);
  // The longest pause after a kErrRetryLater failure.
  std::chrono::nanoseconds max_retry_pause = std::chrono::minutes(5);
  // How often periodic jobs are looked at.
  std::chrono::nanoseconds periodic_interval = std::chrono::seconds(1);
  // Recorded as attempted_by; empty: host and process id.
  std::string client_id;
  // Wall time for periodic due times; empty: the system clock.
  std::function<TimePoint()> now;
  log::Logger logger = log::ForComponent("jobqueue");
};

class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Stop with an already ended context: running jobs are cancelled.
  ~Client();

  // Starts the worker, rescue and periodic threads on `ctx` (their work ends
  // with it). "jobqueue: client already started" on a second call.
  [[nodiscard]] Status Start(const Context& ctx);

  // Stops claiming jobs, waits for running ones until `ctx` ends, then
  // cancels them and waits for their threads. ctx's error when it ended
  // before the jobs did. Safe before Start and more than once.
  [[nodiscard]] Status Stop(const Context& ctx);

  // Inserts a job in a transaction of its own and wakes this client's
  // workers of its queue.
  [[nodiscard]] Result<InsertResult> Insert(const Context& ctx, const InsertParams& params);

  // Wakes the workers of `queue` to look for due jobs now.
  void Wake(std::string_view queue);

  // Registers a periodic job, replacing one with the same id; its first due
  // time is the schedule's next after now. Works before and after Start.
  void AddPeriodicJob(PeriodicJob job);
  // Unregisters the periodic job `id`; an unknown id changes nothing.
  void RemovePeriodicJob(std::string_view id);
  size_t PeriodicJobCount() const;

  const std::string& id() const { return config_.client_id; }

 private:
  friend Result<std::unique_ptr<Client>> NewClient(db::Pool& pool, ClientConfig config);
  Client(db::Pool& pool, ClientConfig config);

  struct Registered {
    PeriodicJob job;
    TimePoint registered_at;
  };
  struct QueueState {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t wakes = 0;  // guarded by mu
  };

  void WorkLoop(const std::string& queue, std::stop_token stop);
  // Claims one due job of `queue`; nullopt when there is none.
  Result<std::optional<Job>> Claim(const std::string& queue);
  void RunJob(const Job& job);
  void Finish(const Job& job, const std::optional<Error>& err);
  void RescueLoop(std::stop_token stop);
  void PeriodicLoop(std::stop_token stop);
  void FirePeriodic();
  // Waits on `q` until woken, `d` passes or the fetching stops.
  void Idle(QueueState& q, uint64_t seen, std::chrono::nanoseconds d);
  TimePoint Now() const;

  db::Pool& pool_;
  ClientConfig config_;
  const log::Logger log_;
  std::map<std::string, std::unique_ptr<QueueState>> queue_states_;  // fixed at construction

  mutable std::mutex periodic_mu_;
  std::map<std::string, Registered> periodic_;  // guarded by periodic_mu_

  std::mutex life_mu_;
  bool started_ = false;  // guarded by life_mu_
  bool stopped_ = false;  // guarded by life_mu_
  // Fetching ends with fetch_ctx_; running jobs with work_ctx_.
  Context fetch_ctx_ = Context::Background();
  CancelFunc cancel_fetch_;
  Context work_ctx_ = Context::Background();
  CancelFunc cancel_work_;

  std::mutex running_mu_;
  std::condition_variable running_cv_;
  int running_ = 0;  // guarded by running_mu_

  std::vector<std::jthread> threads_;  // last: joined by Stop before the rest goes
};

// A client on `pool` (which must outlive it). Fails for a queue without
// workers or a periodic job without schedule or constructor.
[[nodiscard]] Result<std::unique_ptr<Client>> NewClient(db::Pool& pool, ClientConfig config);

}  // namespace ostrel::scheduler::jobqueue
