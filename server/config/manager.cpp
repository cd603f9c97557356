#include "server/config/manager.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <set>
#include <tuple>

#include "lib/runtime/gotext.h"
#include "lib/runtime/guard.h"
#include "lib/runtime/text.h"
#include "server/config/store/validators.h"

namespace ostrel::config {
namespace {

using store::ConfigState;
using store::Definition;
using store::ResolvedValue;

constexpr std::string_view kSystemUser = "system";

// Seconds east of UTC of the local zone at `t`.
std::chrono::seconds LocalOffset(store::TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return std::chrono::seconds{0};
  return std::chrono::seconds{tm.tm_gmtoff};
}

bool DependencyHolds(const store::DependsOnRule& rule,
                     const std::map<std::string, ResolvedValue, std::less<>>& resolved,
                     const std::set<std::string, std::less<>>& defined) {
  auto it = resolved.find(rule.key);
  if (it == resolved.end()) {
    // Not resolved yet (it sorts later) or unknown: it holds when it exists.
    return defined.contains(rule.key);
  }
  const ResolvedValue& dep = it->second;
  if (dep.state == ConfigState::kMissing || dep.state == ConfigState::kDepMissing) return false;
  if (dep.effective_value.empty()) return false;
  return rule.values.empty() || std::find(rule.values.begin(), rule.values.end(),
                                          dep.effective_value) != rule.values.end();
}

bool PatternMatches(std::string_view pattern, std::string_view key) {
  return pattern == "*" || key.starts_with(pattern);
}

}  // namespace

const ResolvedValue* Snapshot::Get(std::string_view key) const {
  auto it = values.find(key);
  return it == values.end() ? nullptr : &it->second;
}

void to_json(nlohmann::ordered_json& j, const HealthSummary& h) {
  j = nlohmann::ordered_json::object();
  j["status"] = h.status;
  j["total_keys"] = h.total_keys;
  j["configured"] = h.configured;
  j["missing"] = h.missing;
  j["invalid"] = h.invalid;
  j["from_env"] = h.from_env;
  j["from_db"] = h.from_db;
  j["from_default"] = h.from_default;
  j["stale_cache"] = h.stale_cache;
  if (!h.last_reload_at.empty()) j["last_reload_at"] = h.last_reload_at;
}

Manager::Manager(std::unique_ptr<ConfigStore> store, NotifierStarter start_notifier,
                 const Encryptor* encryptor, log::Logger logger, Options options)
    : store_(std::move(store)),
      start_notifier_(std::move(start_notifier)),
      encryptor_(encryptor),
      logger_(logger.Component("config")),
      options_(std::move(options)),
      background_(Context::Background()) {
  std::tie(background_, cancel_background_) = WithCancel(Context::Background());
}

Manager::~Manager() { Close(); }

std::optional<std::string> Manager::LookupEnv(const std::string& name) const {
  if (options_.getenv) return options_.getenv(name);
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Status Manager::AwaitReadTurn(const Context& ctx) {
  // Registered before taking read_mu_: a context that has already ended runs
  // the callback at once, on this thread.
  DoneCallback wake = ctx.OnDone([this] {
    std::lock_guard lock{read_mu_};
    read_cv_.notify_all();
  });
  std::unique_lock lock{read_mu_};
  read_cv_.wait(lock, [&] { return !reading_ || ctx.Done(); });
  if (reading_) return ctx.Check();
  reading_ = true;
  return OkStatus();
}

void Manager::EndReadTurn() {
  {
    std::lock_guard lock{read_mu_};
    reading_ = false;
  }
  read_cv_.notify_all();
}

Result<std::shared_ptr<Snapshot>> Manager::Build(const Context& ctx) {
  // The reads of one build at a time, numbered in that order: a higher
  // generation always saw data at least as new as a lower one.
  if (Status turn = AwaitReadTurn(ctx); !turn) return Fail(turn.error());
  const uint64_t generation = ++next_generation_;
  Result<std::vector<Definition>> defs = store_->ListDefinitions(ctx);
  Result<std::vector<store::Value>> rows =
      defs ? store_->ListValues(ctx) : Result<std::vector<store::Value>>(std::vector<store::Value>{});
  EndReadTurn();
  if (!defs) return Fail(Wrap(defs.error(), "config: load definitions"));
  if (!rows) return Fail(Wrap(rows.error(), "config: load values"));

  std::set<std::string, std::less<>> defined;
  for (const Definition& d : *defs) defined.insert(d.key);
  std::map<std::string, const store::Value*, std::less<>> stored;
  for (const store::Value& v : *rows) stored.emplace(v.key, &v);

  auto snap = std::make_shared<Snapshot>();
  snap->generation = generation;
  for (const Definition& def : *defs) {
    ResolvedValue rv;
    rv.definition = def;
    const bool dep_holds =
        !def.depends_on || DependencyHolds(*def.depends_on, snap->values, defined);
    auto row_it = stored.find(def.key);
    const store::Value* row = row_it == stored.end() ? nullptr : row_it->second;

    std::optional<std::string> env;
    if (!def.env_var.empty()) env = LookupEnv(def.env_var);
    bool skip_checks = false;
    if (env && !env->empty()) {
      rv.effective_value = *env;  // as it stands: not trimmed, never decrypted
      rv.state = ConfigState::kEnv;
      rv.source = store::kSourceEnv;
      if (row != nullptr) {
        rv.version = row->version;
        snap->max_updated_at = std::max(snap->max_updated_at, row->updated_at);
      }
    } else if (row != nullptr) {
      std::string text = row->value;
      bool usable = true;
      if (def.value_type == store::kTypeSecret && text.starts_with(kEncryptedPrefix)) {
        if (encryptor_ == nullptr) {
          logger_.Warn("Encrypted secret found but no decryptor available", {{"key", def.key}});
          rv.state = ConfigState::kInvalid;
          rv.error = "encrypted secret but decryptor unavailable";
          usable = false;
        } else if (Result<std::string> plain = encryptor_->Decrypt(text); !plain) {
          logger_.Warn("Failed to decrypt config secret",
                       {{"error", plain.error()}, {"key", def.key}});
          rv.state = ConfigState::kInvalid;
          rv.error = "decryption failed";
          usable = false;
        } else {
          text = std::move(*plain);
        }
      }
      if (usable) {
        rv.effective_value = std::move(text);
        rv.state = ConfigState::kDB;
        rv.source = store::kSourceDB;
        rv.version = row->version;
        snap->max_updated_at = std::max(snap->max_updated_at, row->updated_at);
      } else {
        skip_checks = true;
      }
    } else if (def.default_value) {
      rv.effective_value = *def.default_value;
      rv.state = ConfigState::kDefault;
      rv.source = store::kSourceDefault;
    } else {
      rv.state = def.required ? ConfigState::kMissing : ConfigState::kNotSet;
    }

    if (!skip_checks) {
      if (!rv.effective_value.empty() && rv.state != ConfigState::kInvalid) {
        if (Status ok = store::ValidateValue(rv.effective_value, def); !ok) {
          logger_.Warn("Config value failed validation",
                       {{"error", ok.error()},
                        {"key", def.key},
                        {"state", store::ConfigStateName(rv.state)}});
          rv.state = ConfigState::kInvalid;
          rv.error = ok.error().message();
        }
      }
      if (!dep_holds && rv.state != ConfigState::kMissing && rv.state != ConfigState::kInvalid)
        rv.state = ConfigState::kDepMissing;
    }
    snap->values.insert_or_assign(def.key, std::move(rv));
  }
  snap->loaded_at = options_.clock->Now();
  return snap;
}

bool Manager::Publish(std::shared_ptr<const Snapshot> next, bool fire) {
  std::shared_ptr<const Snapshot> before;
  bool published = false;
  uint64_t job = 0;
  {
    std::lock_guard lock{cache_mu_};
    before = current_.load();
    // A build that began reading before the one in place saw older data.
    // The newer snapshot's job is queued already: the caller still waits
    // for it, as it holds whatever this build read.
    published = before == nullptr || before->generation <= next->generation;
    if (published) current_.store(next);
    // Queued under cache_mu_ so that jobs are in publish order.
    std::lock_guard fire_lock{fire_mu_};
    if (fire && published && before != nullptr) {
      fire_queue_.push_back({std::move(before), std::move(next)});
      ++queued_jobs_;
    }
    job = queued_jobs_;
  }
  if (fire) DrainCallbacks(job);
  return published;
}

void Manager::MarkStale(uint64_t started_after, const Error& err) {
  std::lock_guard lock{cache_mu_};
  std::shared_ptr<const Snapshot> cur = current_.load();
  // Nothing to mark, or a build that began after the failed one has
  // succeeded meanwhile.
  if (cur == nullptr || cur->generation > started_after) return;
  auto stale = std::make_shared<Snapshot>(*cur);
  stale->stale = true;
  stale->stale_error = err.message();
  current_.store(std::move(stale));
}

// One thread at a time delivers the queued changes, oldest first, so that a
// callback never sees a value after a newer one. A thread finding another at
// work waits until that one has delivered its job, so that a write returns
// after its callbacks; from inside a callback (the drainer is this thread)
// it leaves its job to the loop below, which runs it after that callback.
void Manager::DrainCallbacks(uint64_t job) {
  std::unique_lock lock{fire_mu_};
  for (;;) {
    if (delivered_jobs_ >= job) return;
    if (!firing_) break;
    if (firing_thread_ == std::this_thread::get_id()) return;
    fire_done_.wait(lock);
  }
  firing_ = true;
  firing_thread_ = std::this_thread::get_id();
  while (!fire_queue_.empty()) {
    FireJob next = std::move(fire_queue_.front());
    fire_queue_.pop_front();
    lock.unlock();
    FireChanges(*next.before, *next.after);
    lock.lock();
    ++delivered_jobs_;
    fire_done_.notify_all();
  }
  firing_ = false;
  firing_thread_ = std::thread::id();
  fire_done_.notify_all();
}

void Manager::FireChanges(const Snapshot& before, const Snapshot& after) {
  std::vector<Registered> callbacks;
  {
    std::shared_lock lock{callbacks_mu_};
    callbacks = callbacks_;  // a copy, so callbacks may register more
  }
  if (callbacks.empty()) return;
  for (const auto& [key, rv] : after.values) {
    const ResolvedValue* old = before.Get(key);
    if (old != nullptr && old->effective_value == rv.effective_value) continue;
    for (const Registered& r : callbacks) {
      if (!PatternMatches(r.pattern, key)) continue;
      Status s = Guard([&] { r.callback(key, rv.effective_value); });
      if (!s) {
        const PanicDetail* panic = s.error().As<PanicDetail>();
        logger_.Error("Config OnChange callback panicked",
                      {{"panic", panic != nullptr ? panic->value : s.error().message()},
                       {"key", key},
                       {"pattern", r.pattern}});
      }
    }
  }
}

Status Manager::Load(const Context& ctx) {
  Result<std::shared_ptr<Snapshot>> built = Build(ctx);
  if (!built) return Fail(Wrap(built.error(), "config: initial load"));
  Publish(std::move(*built), /*fire=*/false);

  HealthSummary health = Health();
  logger_.Info("Configuration loaded", {{"total", health.total_keys},
                                        {"configured", health.configured},
                                        {"missing", health.missing},
                                        {"from_db", health.from_db},
                                        {"status", health.status}});

  std::lock_guard lock{notifier_mu_};
  if (start_notifier_ && !closed_ && notifier_ == nullptr) {
    notifier_ = start_notifier_(background_, [this] {
      if (Status s = Reload(background_); !s && !background_.Done())
        logger_.Error("Config hot-reload failed", {{"error", s.error()}});
    });
  }
  return OkStatus();
}

Status Manager::Reload(const Context& ctx) {
  const uint64_t started_after = next_generation_.load();
  Result<std::shared_ptr<Snapshot>> built = Build(ctx);
  if (!built) {
    MarkStale(started_after, built.error());
    return Fail(Wrap(built.error(), "config: reload"));
  }
  const store::TimePoint loaded_at = (*built)->loaded_at;
  if (Publish(std::move(*built), /*fire=*/true)) {
    logger_.Debug("Config reloaded", {{"loaded_at", FormatRFC3339Nano(loaded_at)}});
  }
  return OkStatus();
}

void Manager::Close() {
  std::unique_ptr<Notifier> notifier;
  {
    std::lock_guard lock{notifier_mu_};
    closed_ = true;
    notifier = std::move(notifier_);
  }
  cancel_background_();
  notifier.reset();  // stops and joins, outside the lock: its action may be reloading
}

Result<std::string> Manager::PrepareWrite(const Definition& def, std::string_view value) {
  Result<std::string> coerced = store::CoerceValue(value, def);
  if (!coerced) return Fail(coerced.error());

  ExtraValidator validator;
  {
    std::shared_lock lock{validators_mu_};
    if (auto it = validators_.find(def.key); it != validators_.end()) validator = it->second;
  }
  if (validator) {
    Status verdict = Guard([&] { return validator(*coerced); });
    if (!verdict) return Fail(Wrap(verdict.error(), "config: validate " + Quote(def.key)));
  }

  if (def.value_type == store::kTypeSecret && !coerced->empty()) {
    if (encryptor_ == nullptr)
      return Fail("config: cannot set secret " + Quote(def.key) + " without encryption enabled");
    Result<std::string> sealed = encryptor_->Encrypt(*coerced);
    if (!sealed) return Fail(Wrap(sealed.error(), "config: encrypt"));
    return std::move(*sealed);
  }
  return std::move(*coerced);  // an empty secret is stored empty, which clears it
}

Status Manager::Set(const Context& ctx, std::string_view key, std::string_view value,
                    std::string_view updated_by, std::string_view reason) {
  Result<Definition> def = store_->GetDefinition(ctx, key);
  if (!def) return Fail(def.error());
  if (def->read_only) return Fail(store::kErrReadOnly);
  // Listings show a secret masked. A form that sends back what it was shown
  // leaves the secret as it is; written, the mask would become the key.
  if (def->value_type == store::kTypeSecret && store::IsMaskedSecret(value)) {
    std::optional<ResolvedValue> current = Get(key);
    if (current && !current->effective_value.empty()) return OkStatus();
  }
  Result<std::string> stored = PrepareWrite(*def, value);
  if (!stored) return Fail(stored.error());
  Result<int> version = store_->SetValue(ctx, key, *stored, updated_by, reason);
  if (!version) return Fail(version.error());
  if (Status s = Reload(ctx); !s) {
    // The write is committed; the notifier's reload will catch up.
    logger_.Warn("Cache rebuild after Set failed", {{"error", s.error()}, {"key", key}});
  }
  return OkStatus();
}

Status Manager::SetMany(const Context& ctx, const std::vector<store::SetItem>& items) {
  for (const store::SetItem& item : items) {
    std::string_view by = item.updated_by.empty() ? kSystemUser : item.updated_by;
    if (Status s = Set(ctx, item.key, item.value, by, item.reason); !s)
      return Fail(Wrap(s.error(), "config: set " + Quote(item.key)));
  }
  return OkStatus();
}

Status Manager::Rollback(const Context& ctx, std::string_view key, int version,
                         std::string_view updated_by) {
  Result<store::ChangeRecord> record = store_->HistoryVersion(ctx, key, version);
  if (!record) return Fail(record.error());
  Result<Definition> def = store_->GetDefinition(ctx, key);
  if (!def) return Fail(def.error());
  // The history of secret and sensitive keys holds "[REDACTED]", not values.
  if (def->value_type == store::kTypeSecret || def->sensitive)
    return Fail("config: cannot rollback secret keys; use 'config set' with the new value instead");
  // An old value passes the same gate as a new one: the key may have become
  // read-only, or its rules stricter, since that version was written.
  if (def->read_only) return Fail(store::kErrReadOnly);
  Result<std::string> stored = PrepareWrite(*def, record->new_value);
  if (!stored) return Fail(stored.error());
  Result<int> written = store_->SetValue(ctx, key, *stored, updated_by,
                                         "rollback to version " + std::to_string(version));
  if (!written) return Fail(written.error());
  return Reload(ctx);
}

void Manager::OnChange(std::string pattern, ChangeCallback callback) {
  std::unique_lock lock{callbacks_mu_};
  callbacks_.push_back({std::move(pattern), std::move(callback)});
}

void Manager::RegisterValidator(std::string key, ExtraValidator validator) {
  std::unique_lock lock{validators_mu_};
  validators_.insert_or_assign(std::move(key), std::move(validator));
}

std::shared_ptr<const Snapshot> Manager::GetSnapshot() const { return current_.load(); }

std::optional<ResolvedValue> Manager::Get(std::string_view key) const {
  std::shared_ptr<const Snapshot> snap = current_.load();
  if (snap == nullptr) return std::nullopt;
  const ResolvedValue* rv = snap->Get(key);
  if (rv == nullptr) return std::nullopt;
  return *rv;
}

std::string Manager::GetString(std::string_view key) const {
  std::shared_ptr<const Snapshot> snap = current_.load();
  if (snap == nullptr) return {};
  const ResolvedValue* rv = snap->Get(key);
  return rv == nullptr ? std::string() : rv->effective_value;
}

std::string Manager::GetSecret(std::string_view key) const { return GetString(key); }

bool Manager::GetBool(std::string_view key) const {
  const std::string v = AsciiLower(GetString(key));
  return v == "1" || v == "true" || v == "yes";
}

int64_t Manager::GetInt(std::string_view key) const {
  const std::string v = GetString(key);
  std::string_view digits = v;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec == std::errc::result_out_of_range) magnitude = std::numeric_limits<uint64_t>::max();
  if (negative) {
    return magnitude > kMax ? std::numeric_limits<int64_t>::min()
                            : -static_cast<int64_t>(magnitude);
  }
  return magnitude > kMax ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(magnitude);
}

std::chrono::nanoseconds Manager::GetDuration(std::string_view key) const {
  Result<std::chrono::nanoseconds> d = ParseDuration(GetString(key));
  return d ? *d : std::chrono::nanoseconds{0};
}

std::vector<store::ValidationError> Manager::Validate(const Context& /*ctx*/) const {
  std::vector<store::ValidationError> problems;
  std::shared_ptr<const Snapshot> snap = current_.load();
  if (snap == nullptr) return problems;
  for (const auto& [key, rv] : snap->values) {
    switch (rv.state) {
      case ConfigState::kInvalid: problems.emplace_back(key, rv.error); break;
      case ConfigState::kMissing: problems.emplace_back(key, "required key has no value"); break;
      case ConfigState::kDepMissing: problems.emplace_back(key, "dependency not satisfied"); break;
      default: break;
    }
  }
  return problems;
}

HealthSummary Manager::Health() const {
  HealthSummary h;
  std::shared_ptr<const Snapshot> snap = current_.load();
  if (snap == nullptr) {
    h.status = kHealthUnhealthy;
    return h;
  }
  h.total_keys = static_cast<int>(snap->values.size());
  for (const auto& [key, rv] : snap->values) {
    switch (rv.state) {
      case ConfigState::kDB: ++h.from_db, ++h.configured; break;
      case ConfigState::kEnv: ++h.from_env, ++h.configured; break;
      case ConfigState::kDefault: ++h.from_default, ++h.configured; break;
      case ConfigState::kDepMissing: ++h.configured; break;
      case ConfigState::kMissing: ++h.missing; break;
      case ConfigState::kInvalid: ++h.invalid; break;
      case ConfigState::kNotSet: break;
    }
  }
  h.stale_cache = snap->stale;
  h.last_reload_at = FormatRFC3339(snap->loaded_at, LocalOffset(snap->loaded_at));
  if (h.missing > 0 || h.invalid > 0) {
    h.status = kHealthUnhealthy;
  } else if (h.stale_cache) {
    h.status = kHealthDegraded;
  } else {
    h.status = kHealthOk;
  }
  return h;
}

Result<std::vector<store::ChangeRecord>> Manager::History(const Context& ctx, std::string_view key,
                                                          int limit) {
  return store_->History(ctx, key, limit);
}

Result<std::vector<Definition>> Manager::ListDefinitions(const Context& ctx) {
  return store_->ListDefinitions(ctx);
}

}  // namespace ostrel::config
