/*
 * Checks how the manager resolves, writes, publishes and reports configuration, using an in-memory
 * store, a map in place of the process environment, a fake clock and a notifier action that tests
 * call by hand. The fixture fills the store with a small schema; a typical test then adds rows or
 * environment entries, builds the manager, calls Load and inspects the snapshot, the store or the
 * recorded callbacks. Building the fixture's manager hands the store over to it, so tests keep
 * reaching the store through a raw pointer. Tests with several threads check the publish order and
 * when callbacks are delivered.
 */
#include "server/config/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/runtime/gotext.h"
#include "testing/fake_clock.h"
#include "testing/matchers.h"

namespace ostrel::config {
namespace {

using ::ostrel::testing::ErrorIs;
using ::ostrel::testing::IsOk;
using store::ConfigState;
using store::Definition;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::StartsWith;

// A sentinel of its own lets a test prove with ErrorIs that the store's error is still
// recognisable after the manager has put its own prefixes in front.
inline constexpr Sentinel kErrFakeDown{"fake store down"};

// An in-memory ConfigStore with the PostgreSQL store's write rules (version
// + 1, one history record per write, redacted history of sensitive keys).
class FakeStore final : public ConfigStore {
 public:
  void Define(Definition d) {
    std::lock_guard lock{mu_};
    defs_.push_back(std::move(d));
  }
  // A write made behind the manager's back (another server).
  void PutRaw(const std::string& key, const std::string& value) {
    std::lock_guard lock{mu_};
    (void)WriteLocked(key, value, "other", "");  // fails only for a key never defined, which no test writes
  }
  std::optional<store::Value> Stored(const std::string& key) {
    std::lock_guard lock{mu_};
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  // Counts successful writes, those of PutRaw included. A refused write leaves the count alone,
  // which is how tests prove that a failed check touched nothing.
  int writes() {
    std::lock_guard lock{mu_};
    return writes_;
  }
  // While down, the two listings, GetDefinition and SetValue fail; History and HistoryVersion keep
  // answering. The rows are untouched, so a reload after recovery reads the same data as before.
  void set_down(bool down) { down_ = down; }

  // Returns the definitions in the order of the Define calls, without sorting by category or
  // sort_order. Dependencies are judged while the manager walks this list, so a test about them
  // must define its keys in the order it wants them resolved.
  Result<std::vector<Definition>> ListDefinitions(const Context&) override {
    if (down_) return Fail(kErrFakeDown);
    std::lock_guard lock{mu_};
    return defs_;
  }
  Result<std::vector<store::Value>> ListValues(const Context&) override {
    if (down_) return Fail(kErrFakeDown);
    std::lock_guard lock{mu_};
    std::vector<store::Value> out;
    for (const auto& [k, v] : values_) out.push_back(v);
    return out;
  }
  Result<Definition> GetDefinition(const Context&, std::string_view key) override {
    if (down_) return Fail(kErrFakeDown);
    std::lock_guard lock{mu_};
    for (const Definition& d : defs_) {
      if (d.key == key) return d;
    }
    return Fail(store::kErrUnknownKey);
  }
  Result<int> SetValue(const Context&, std::string_view key, std::string_view value,
                       std::string_view updated_by, std::string_view reason) override {
    if (down_) return Fail(kErrFakeDown);
    std::lock_guard lock{mu_};
    return WriteLocked(std::string(key), std::string(value), std::string(updated_by),
                       std::string(reason));
  }
  Result<std::vector<store::ChangeRecord>> History(const Context&, std::string_view key,
                                                   int limit) override {
    std::lock_guard lock{mu_};
    std::vector<store::ChangeRecord> out;
    // Walking backwards gives newest first. A limit of 0 or less means 20, so the tests can pass 0
    // and read their latest write at index 0.
    for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
      if (it->key == key && static_cast<int>(out.size()) < (limit <= 0 ? 20 : limit))
        out.push_back(*it);
    }
    return out;
  }
  Result<store::ChangeRecord> HistoryVersion(const Context&, std::string_view key,
                                             int version) override {
    std::lock_guard lock{mu_};
    for (const store::ChangeRecord& c : history_) {
      if (c.key == key && c.version == version) return c;
    }
    return Fail("configstore: version " + std::to_string(version) + " not found for key " +
                Quote(key));
  }

 private:
  // The caller must hold mu_, which also keeps the pointer into defs_ and the reference into
  // values_ valid. The history record is completed before the row changes, because it needs the
  // old value and version. Writing "debug" and then "warn" leaves a row at version 2 and a second
  // record with old value "debug", old version 1 and version 2.
  Result<int> WriteLocked(const std::string& key, const std::string& value,
                          const std::string& by, const std::string& reason) {
    const Definition* def = nullptr;
    for (const Definition& d : defs_) {
      if (d.key == key) def = &d;
    }
    // Checked before values_ is indexed: indexing inserts a row, and a refused write must not
    // leave an empty one behind for ListValues to return.
    if (def == nullptr) return Fail("foreign key violation");
    const bool sensitive = def->value_type == "secret" || def->sensitive;
    store::Value& row = values_[key];
    std::optional<std::string> old;
    // Version 0 marks a row that the lookup above has just created. Testing the version rather
    // than the text keeps a stored empty value apart from no value at all.
    if (row.version > 0) old = row.value;
    store::ChangeRecord rec;
    rec.id = static_cast<int64_t>(history_.size()) + 1;
    rec.key = key;
    // A sensitive key gets the placeholder even on its first write, when there is no old value.
    // Its history therefore never holds something that a rollback could restore.
    rec.old_value = sensitive ? std::optional<std::string>("[REDACTED]") : old;
    rec.new_value = sensitive ? "[REDACTED]" : value;
    rec.version = row.version + 1;
    if (row.version > 0) rec.old_version = row.version;
    rec.changed_by = by;
    rec.reason = reason;
    rec.change_source = "api";
    history_.push_back(rec);
    row.key = key;
    row.value = value;
    row.version += 1;
    row.updated_by = by;
    row.reason = reason;
    row.updated_at = std::chrono::system_clock::now();
    ++writes_;
    return row.version;
  }

  std::mutex mu_;
  std::vector<Definition> defs_;                 // guarded by mu_
  std::map<std::string, store::Value> values_;   // guarded by mu_
  std::vector<store::ChangeRecord> history_;     // guarded by mu_
  int writes_ = 0;                               // guarded by mu_
  // Atomic because the methods test it before they take mu_.
  std::atomic<bool> down_{false};
};

// Builds a definition in category "test"; callers change the other fields afterwards. A default of
// nullopt means no default, while an empty string is a default that happens to be empty, and the
// manager resolves the two differently. The rules come as a JSON object: {{"min", 1}, {"max",
// 500}} becomes two entries, "min" with 1 and "max" with 500.
Definition Def(std::string key, std::string type, std::optional<std::string> def_value,
               nlohmann::json rules = nlohmann::json::object()) {
  Definition d;
  d.key = std::move(key);
  d.category = "test";
  d.value_type = std::move(type);
  d.default_value = std::move(def_value);
  for (auto& [name, rule] : rules.items()) d.validation[name] = rule;
  d.sensitive = d.value_type == "secret";
  return d;
}

// Does no work of its own; its destructor raises the fixture's flag, so a test can see that Close
// destroyed it. It holds a reference to that flag, so the manager owning it must go before the
// fixture does, as a manager local to the test body does.
class FakeNotifier final : public Notifier {
 public:
  explicit FakeNotifier(std::atomic<bool>& stopped) : stopped_(stopped) {}
  ~FakeNotifier() override { stopped_ = true; }

 private:
  std::atomic<bool>& stopped_;
};

// Defines eleven keys, chosen so that a plain Load already yields default, missing, not-set and
// dep_missing entries. Tests assert exact counts and problem lists over them, so adding a key or
// changing a default here means updating those expectations too.
class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    Definition provider = Def("llm.provider", "enum", "anthropic",
                              {{"enum", {"anthropic", "openai", "gemini", "ollama"}}});
    provider.category = "llm";
    provider.sort_order = 95;
    store().Define(provider);
    Definition openai_model = Def("llm.openai.model", "string", "gpt-4o-mini");
    openai_model.category = "llm";
    openai_model.sort_order = 140;
    // With the provider's default "anthropic" this dependency is unmet, so the model starts out as
    // dep_missing, while the API key below, which depends on "anthropic", has its dependency met.
    openai_model.depends_on = store::DependsOnRule{"llm.provider", {"openai"}};
    store().Define(openai_model);
    Definition key = Def("llm.anthropic.api_key", "secret", "");
    key.category = "llm";
    key.sort_order = 100;
    key.env_var = "ANTHROPIC_API_KEY";
    key.depends_on = store::DependsOnRule{"llm.provider", {"anthropic"}};
    store().Define(key);
    Definition level = Def("log.level", "enum", "info", {{"enum", {"debug", "info", "warn"}}});
    level.env_var = "LOG_LEVEL";
    store().Define(level);
    Definition port = Def("server.port", "int", "8080", {{"min", 1}, {"max", 65535}});
    port.read_only = true;
    store().Define(port);
    store().Define(Def("agent.max_turns", "int", "50", {{"min", 1}, {"max", 500}}));
    store().Define(Def("compaction.enabled", "bool", "true"));
    store().Define(Def("agent.run_timeout", "duration", "5m"));
    Definition hook = Def("webhook.url", "url", "");
    // Required, but with an empty default: resolving accepts that default, whereas Set refuses an
    // empty value. Both sides are tested.
    hook.required = true;
    store().Define(hook);
    // Required and without a default, so it stays missing until somebody stores a value. This
    // alone makes the fixture's health "unhealthy", and a test that wants "ok" or "degraded" needs
    // its own store.
    Definition needed = Def("required.thing", "string", std::nullopt);
    needed.required = true;
    store().Define(needed);
    store().Define(Def("optional.thing", "string", std::nullopt));
  }

  // The manager over the fixture's store; once per test (it takes the store).
  std::unique_ptr<Manager> NewTestManager(const Encryptor* enc) {
    Manager::Options options;
    options.getenv = [this](const std::string& name) -> std::optional<std::string> {
      // The hook runs before env_mu_ is taken. A test may block inside it to stall one rebuild,
      // and holding the lock there would also stop the lookups of every other rebuild.
      if (env_hook_) env_hook_(name);
      std::lock_guard lock{env_mu_};
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    options.clock = &clock_;
    // The store moves into the manager here, which leaves store_holder_ empty; a second call in
    // the same test would pass a null store.
    return std::make_unique<Manager>(
        std::move(store_holder_), [this](const Context&, std::function<void()> action) {
          // Kept so that a test can play the notifier by calling it. It stays empty until Load has
          // succeeded, and since it is the manager's reload, it may be called only while the
          // manager exists.
          notifier_action_ = std::move(action);
          return std::make_unique<FakeNotifier>(notifier_stopped_);
        },
        enc, log::Default(), options);
  }

  // Works before and after NewTestManager, because moving the owner does not move the store
  // itself. Once the manager is destroyed the reference is no longer valid.
  FakeStore& store() { return *store_ptr_; }
  void SetEnv(const std::string& name, const std::string& value) {
    std::lock_guard lock{env_mu_};
    env_[name] = value;
  }

  const Context ctx_ = Context::Background();
  ostrel::testing::FakeClock clock_;
  std::unique_ptr<FakeStore> store_holder_ = std::make_unique<FakeStore>();
  // Must be declared after store_holder_: members are initialised in declaration order, and this
  // one reads the holder.
  FakeStore* store_ptr_ = store_holder_.get();
  std::mutex env_mu_;
  std::map<std::string, std::string> env_;  // guarded by env_mu_
  // Not guarded by a lock, so set it only while no rebuild is running.
  std::function<void(const std::string&)> env_hook_;  // called on every lookup
  std::function<void()> notifier_action_;
  std::atomic<bool> notifier_stopped_{false};
};

// Makes a key by repeating one character, so different fill characters give encryptors that cannot
// read each other's output. It throws on failure because the ASSERT macros work only in functions
// returning void.
Encryptor TestEncryptor(char fill = 'k') {
  Result<Encryptor> e = Encryptor::FromKey(std::string(Encryptor::kKeySize, fill));
  if (!e) throw std::runtime_error(e.error().message());
  return std::move(*e);
}

TEST_F(ManagerTest, ZeroValuesBeforeLoad) {
  auto m = NewTestManager(nullptr);
  EXPECT_EQ(m->GetSnapshot(), nullptr);
  EXPECT_FALSE(m->Get("agent.max_turns"));
  EXPECT_EQ(m->GetInt("agent.max_turns"), 0);
  EXPECT_FALSE(m->GetBool("compaction.enabled"));
  EXPECT_EQ(m->GetString("llm.provider"), "");
  EXPECT_TRUE(m->Validate(ctx_).empty());
  HealthSummary h = m->Health();
  EXPECT_EQ(h.status, "unhealthy");
  EXPECT_EQ(h.total_keys, 0);
  EXPECT_EQ(h.configured, 0);
  EXPECT_EQ(h.last_reload_at, "");
  // Pins the field order and shows that last_reload_at is left out, rather than written as an
  // empty string, when there is no snapshot.
  EXPECT_EQ(nlohmann::ordered_json(h).dump(),
            R"({"status":"unhealthy","total_keys":0,"configured":0,"missing":0,"invalid":0,)"
            R"("from_env":0,"from_db":0,"from_default":0,"stale_cache":false})");
}

TEST_F(ManagerTest, ResolvesEnvThenStoredThenDefault) {
  store().PutRaw("log.level", "debug");
  store().PutRaw("log.level", "warn");  // version 2
  auto m = NewTestManager(nullptr);
  ASSERT_THAT(m->Load(ctx_), IsOk());

  auto level = m->Get("log.level");
  ASSERT_TRUE(level);
  EXPECT_EQ(level->state, ConfigState::kDB);
  EXPECT_EQ(level->source, "db");
  EXPECT_EQ(level->effective_value, "warn");
  EXPECT_EQ(level->version, 2);

  SetEnv("LOG_LEVEL", "debug");
  // The environment is read while a snapshot is being built, so a changed variable shows up only
  // after a rebuild.
  ASSERT_THAT(m->Reload(ctx_), IsOk());
  level = m->Get("log.level");
  EXPECT_EQ(level->state, ConfigState::kEnv);
  EXPECT_EQ(level->source, "env");
  EXPECT_EQ(level->effective_value, "debug");
  EXPECT_EQ(level->version, 2);  // the stored row's, though the environment won

  SetEnv("LOG_LEVEL", "");  // empty: the stored value wins again
  ASSERT_THAT(m->Reload(ctx_), IsOk());
  EXPECT_EQ(m->Get("log.level")->state, ConfigState::kDB);

  auto turns = m->Get("agent.max_turns");
  EXPECT_EQ(turns->state, ConfigState::kDefault);
  EXPECT_EQ(m->GetInt("agent.max_turns"), 50);
  EXPECT_TRUE(m->GetBool("compaction.enabled"));
  EXPECT_EQ(m->GetDuration("agent.run_timeout"), std::chrono::minutes(5));
  // Required with an empty default: the default, never "missing".
  EXPECT_EQ(m->Get("webhook.url")->state, ConfigState::kDefault);
  EXPECT_EQ(m->Get("required.thing")->state, ConfigState::kMissing);
  // Neither required nor given a default: this is not a problem, and Validate does not list it.
  EXPECT_EQ(m->Get("optional.thing")->state, ConfigState::kNotSet);
}

TEST_F(ManagerTest, DependencyKeepsValueButMarksDepMissing) {
  auto m = NewTestManager(nullptr);
  ASSERT_THAT(m->Load(ctx_), IsOk());
  auto model = m->Get("llm.openai.model");
  ASSERT_TRUE(model);
  EXPECT_EQ(model->state, ConfigState::kDepMissing);
  EXPECT_EQ(model->source, "default");
  EXPECT_EQ(m->GetString("llm.openai.model"), "gpt-4o-mini");
  EXPECT_EQ(m->Get("llm.anthropic.api_key")->state, ConfigState::kDefault);

  // One write to the provider flips both dependants, as the rebuild after Set resolves every key
  // again and not just the written one.
  ASSERT_THAT(m->Set(ctx_, "llm.provider", "openai", "u", ""), IsOk());
  EXPECT_EQ(m->Get("llm.openai.model")->state, ConfigState::kDefault);
  EXPECT_EQ(m->Get("llm.anthropic.api_key")->state, ConfigState::kDepMissing);
}

// The walk goes through the definitions once, so a dependency on a key further down cannot be
// compared with a value yet. a.first accepts only "never" and z.later resolves to "other", yet
// a.first counts as satisfied because z.later is defined. a.orphan names a key with no definition,
// so its dependency fails.
TEST_F(ManagerTest, DependencyOnLaterOrUnknownKey) {
  Definition early = Def("a.first", "string", "x");
  early.category = "a";
  early.depends_on = store::DependsOnRule{"z.later", {"never"}};
  store().Define(early);
  Definition orphan = Def("a.orphan", "string", "x");
  orphan.category = "a";
  orphan.depends_on = store::DependsOnRule{"no.such.key", {}};
  store().Define(orphan);
  Definition later = Def("z.later", "string", "other");
  later.category = "z";
  store().Define(later);
  auto m = NewTestManager(nullptr);
  ASSERT_THAT(m->Load(ctx_), IsOk());
  // Not resolved yet when a.first is walked: it holds because z.later exists.
  EXPECT_EQ(m->Get("a.first")->state, ConfigState::kDefault);
  EXPECT_EQ(m->Get("a.orphan")->state, ConfigState::kDepMissing);
}

TEST_F(ManagerTest, SetEncryptsSecretsAndTheSnapshotHoldsThemDecrypted) {
  Encryptor enc = TestEncryptor();
  auto m = NewTestManager(&enc);
  ASSERT_THAT(m->Load(ctx_), IsOk());
  ASSERT_THAT(m->Set(ctx_, "llm.anthropic.api_key", "sk-123", "u", ""), IsOk());
  EXPECT_EQ(m->GetSecret("llm.anthropic.api_key"), "sk-123");
  std::optional<store::Value> row = store().Stored("llm.anthropic.api_key");
  ASSERT_TRUE(row);
  // The row is checked by its prefix and by decrypting it, so the test does not depend on the
  // exact ciphertext.
  EXPECT_THAT(row->value, StartsWith("enc:v1:"));
  EXPECT_THAT(enc.Decrypt(row->value), ::ostrel::testing::IsOkAndHolds("sk-123"));
  Result<std::vector<store::ChangeRecord>> history = m->History(ctx_, "llm.anthropic.api_key", 0);
  ASSERT_THAT(history, IsOk());
  EXPECT_EQ((*history)[0].new_value, "[REDACTED]");
}

// A listing shows a secret masked; writing that mask back, alone or in a
// batch, keeps the stored secret. Any other value, and a mask given to a key
// without a value, is written as it is.
TEST_F(ManagerTest, MaskedWriteBackKeepsTheStoredSecret) {
  Encryptor enc = TestEncryptor();
  auto m = NewTestManager(&enc);
  ASSERT_THAT(m->Load(ctx_), IsOk());
  const std::string key = "sk-live-0123456789abcdef0123456789";
  ASSERT_THAT(m->Set(ctx_, "llm.anthropic.api_key", key, "u", ""), IsOk());
  const std::string mask = store::MaskSecret(m->GetSecret("llm.anthropic.api_key"));
  ASSERT_THAT(m->Set(ctx_, "llm.anthropic.api_key", mask, "u", ""), IsOk());
  ASSERT_THAT(m->SetMany(ctx_, {{.key = "llm.anthropic.api_key", .value = mask}}), IsOk());
  ASSERT_THAT(m->Set(ctx_, "llm.anthropic.api_key", "***", "u", ""), IsOk());
  EXPECT_EQ(m->GetSecret("llm.anthropic.api_key"), key);
  Result<std::vector<store::ChangeRecord>> history = m->History(ctx_, "llm.anthropic.api_key", 0);
  ASSERT_THAT(history, IsOk());
  // One record means that none of the three masked writes reached the store. The unchanged secret
  // alone would not show this, since writing the same secret again would also keep it.
  EXPECT_EQ(history->size(), 1u);

  ASSERT_THAT(m->Set(ctx_, "llm.anthropic.api_key", "sk-new", "u", ""), IsOk());
  EXPECT_EQ(m->GetSecret("llm.anthropic.api_key"), "sk-new");
  // Clearing the secret first is what makes the next write different: with no value to keep,
  // "****" is taken as an ordinary secret and stored.
  ASSERT_THAT(m->Set(ctx_, "llm.anthropic.api_key", "", "u", ""), IsOk());
  ASSERT_THAT(m->Set(ctx_, "llm.anthropic.api_key", "****", "u", ""), IsOk());
  EXPECT_EQ(m->GetSecret("llm.anthropic.api_key"), "****");
}

TEST_F(ManagerTest, UndecryptableSecretsAreInvalid) {
  Encryptor enc = TestEncryptor('k');
  Encryptor other = TestEncryptor('o');
  Result<std::string> sealed = enc.Encrypt("sk-123");
  ASSERT_THAT(sealed, IsOk());
  // The definitions are copied because a manager owns its store, so each case below needs a new
  // one with the same schema.
  Result<std::vector<Definition>> defs = store().ListDefinitions(ctx_);
  ASSERT_THAT(defs, IsOk());

  struct Case {
    std::string name;
    const Encryptor* enc;
    ConfigState state;
    std::string value;
    std::string error;
  };
  const Case cases[] = {
      {"no encryptor", nullptr, ConfigState::kInvalid, "",
       "encrypted secret but decryptor unavailable"},
      {"other key", &other, ConfigState::kInvalid, "", "decryption failed"},
      {"right key", &enc, ConfigState::kDB, "sk-123", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each manager gets a store that shares the sealed row.
    auto copy = std::make_unique<FakeStore>();
    for (const Definition& d : *defs) copy->Define(d);
    // PutRaw stores the text as given, so the row holds what the first encryptor produced,
    // whichever encryptor the manager under test has.
    copy->PutRaw("llm.anthropic.api_key", *sealed);
    Manager m(std::move(copy), nullptr, c.enc, log::Default(), {});
    ASSERT_THAT(m.Load(ctx_), IsOk());
    auto rv = m.Get("llm.anthropic.api_key");
    EXPECT_EQ(rv->state, c.state);
    EXPECT_EQ(rv->effective_value, c.value);
    EXPECT_EQ(rv->error, c.error);
    EXPECT_EQ(m.Health().invalid, c.state == ConfigState::kInvalid ? 1 : 0);
  }
}

TEST_F(ManagerTest, InvalidValuesKeepTheirTextAndShowInValidate) {
  // "warning" is not among debug, info and warn, and 900 is above the maximum of 500. PutRaw skips
  // the manager's checks, which is how a value out of range gets into the store.
  SetEnv("LOG_LEVEL", "warning");
  store().PutRaw("agent.max_turns", "900");
  auto m = NewTestManager(nullptr);
  ASSERT_THAT(m->Load(ctx_), IsOk());
  auto level = m->Get("log.level");
  EXPECT_EQ(level->state, ConfigState::kInvalid);
  EXPECT_EQ(level->source, "env");
  EXPECT_EQ(level->effective_value, "warning");
  EXPECT_EQ(level->error,
            "configstore: validation failed for log.level: value \"warning\" not in allowed "
            "values: debug, info, warn");
  EXPECT_EQ(m->GetInt("agent.max_turns"), 900);  // getters ignore the state

  std::map<std::string, std::string> problems;
  for (const store::ValidationError& e : m->Validate(ctx_)) problems[e.key] = e.message;
  EXPECT_THAT(problems,
              ElementsAre(Pair("agent.max_turns", StartsWith("configstore: validation failed")),
                          Pair("llm.openai.model", "dependency not satisfied"),
                          Pair("log.level", level->error),
                          Pair("required.thing", "required key has no value")));
  HealthSummary h = m->Health();
  EXPECT_EQ(h.status, "unhealthy");
  EXPECT_EQ(h.invalid, 2);
  EXPECT_EQ(h.missing, 1);
  // An entry counts under its state, not its source: log.level came from the environment but is
  // counted as invalid.
  EXPECT_EQ(h.from_env, 0);
}

TEST_F(ManagerTest, HealthCountsAndReloadTime) {
  store().PutRaw("agent.max_turns", "10");
  SetEnv("ANTHROPIC_API_KEY", "sk-env");
  auto m = NewTestManager(nullptr);
  ASSERT_THAT(m->Load(ctx_), IsOk());
  HealthSummary h = m->Health();
  EXPECT_EQ(h.total_keys, 11);
  EXPECT_EQ(h.from_db, 1);
  EXPECT_EQ(h.from_env, 1);
  // The six are llm.provider, log.level, server.port, compaction.enabled, agent.run_timeout and
  // webhook.url. With one stored value, one from the environment and the dep_missing model, that
  // makes 9 configured. The missing required.thing and the unset optional.thing complete the 11
  // keys.
  EXPECT_EQ(h.from_default, 6);
  EXPECT_EQ(h.configured, 9);  // and llm.openai.model, which is dep_missing
  EXPECT_EQ(h.missing, 1);
  EXPECT_EQ(h.invalid, 0);
  EXPECT_FALSE(h.stale_cache);
  EXPECT_EQ(ParseRFC3339(h.last_reload_at), clock_.Now());
}

TEST_F(ManagerTest, SetCoercesAndRecordsHistory) {
  auto m = NewTestManager(nullptr);
  ASSERT_THAT(m->Load(ctx_), IsOk());
  ASSERT_THAT(m->Set(ctx_, "compaction.enabled", "FALSE", "alice", "why"), IsOk());
  ASSERT_THAT(m->Set(ctx_, "agent.max_turns", "+42", "alice", ""), IsOk());
  // The store receives the coerced form, "false" for "FALSE" and "42" for "+42", so later
  // comparisons and rollbacks work on one spelling.
  EXPECT_EQ(store().Stored("compaction.enabled")->value, "false");
  EXPECT_EQ(store().Stored("agent.max_turns")->value, "42");
  EXPECT_EQ(m->Get("agent.max_turns")->state, ConfigState::kDB);
  EXPECT_EQ(m->GetInt("agent.max_turns"), 42);

  Result<std::vector<store::ChangeRecord>> history = m->History(ctx_, "compaction.enabled", 0);
  ASSERT_THAT(history, IsOk());
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].new_value, "false");
  EXPECT_EQ((*history)[0].changed_by, "alice");
  EXPECT_EQ((*history)[0].reason, "why");
}

TEST_F(ManagerTest, SetRefusesWithoutWriting) {
  auto m = NewTestManager(nullptr);
  ASSERT_THAT(m->Load(ctx_), IsOk());
  m->RegisterValidator("agent.max_turns", [](std::string_view v) -> Status {
    if (v == "13") return Fail("unlucky");
    return OkStatus();
  });
  // Throws on purpose. The manager has to turn the exception into an error of Set and must not let
  // it reach the caller.
  m->RegisterValidator("log.level", [](std::string_view) -> Status {
    throw std::runtime_error("validator blew up");
  });

  struct Case {
    std::string name;
    std::string key;
    std::string value;
    // Null where the error carries no sentinel worth checking; the case then rests on its message
    // alone.
    const Sentinel* sentinel;
    std::string message;
  };
  const Case cases[] = {
      {"read-only", "server.port", "9090", &store::kErrReadOnly, "configstore: key is read-only"},
      {"unknown", "no.such.key", "x", &store::kErrUnknownKey, "configstore: unknown config key"},
      {"invalid", "agent.max_turns", "0", &store::kErrValidation,
       "configstore: validation failed for agent.max_turns: value 0 is below minimum 1"},
      {"required empty", "webhook.url", "", &store::kErrValidation,
       "configstore: validation failed for webhook.url: value is required"},
      {"extra validator", "agent.max_turns", "13", nullptr,
       "config: validate \"agent.max_turns\": unlucky"},
      {"throwing validator", "log.level", "info", nullptr,
       "config: validate \"log.level\": panic: validator blew up"},
      {"secret without encryption", "llm.anthropic.api_key", "sk", nullptr,
       "config: cannot set secret \"llm.anthropic.api_key\" without encryption enabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = m->Set(ctx_, c.key, c.value, "u", "");
    ASSERT_FALSE(s);
    if (c.sentinel != nullptr) {
      EXPECT_THAT(s, ErrorIs(*c.sentinel));
    }
    EXPECT_EQ(s.error().message(), c.message);
  }
  // Covers all the cases at once, so it must come before the successful write below.
  EXPECT_EQ(store().writes(), 0);
  // An empty secret needs no encryption: it clears the value.
  EXPECT_THAT(m->Set(ctx_, "llm.anthropic.api_key", "", "u", ""), IsOk());
  EXPECT_EQ(store().Stored("llm.anthropic.api_key")->value, "");
}

TEST_F(ManagerTest, CallbacksFireOncePerChangedValue) {
  auto m = NewTestManager(nullptr);
  ASSERT_THAT(m->Load(ctx_), IsOk());
  std::vector<std::string> calls;
  m->OnChange("compaction.", [&](const std::string& k, const std::string& v) {
    calls.push_back("prefix " + k + "=" + v);
  });
  m->OnChange("*", [&](const std::string& k, const std::string& v) {
    calls.push_back("star " + k + "=" + v);
  });
  // Registered between the two catch-all callbacks, so the test shows that an exception does not
  // stop those after it.
  m->OnChange("agent.", [&](const std::string&, const std::string&) {
    throw std::runtime_error("callback bug");
  });
  m->OnChange("", [&](const std::string& k, const std::string& v) {
    calls.push_back("empty " + k + "=" + v);
  });

  // The entry moves from default to stored, but its effective value stays "true". Callbacks depend
  // on the value and not on the source, so none runs.
  ASSERT_THAT(m->Set(ctx_, "compaction.enabled", "TRUE", "u", ""), IsOk());  // already "true"
  EXPECT_TRUE(calls.empty());
  ASSERT_THAT(m->Set(ctx_, "compaction.enabled", "no", "u", ""), IsOk());
  EXPECT_THAT(calls, ElementsAre("prefix compaction.enabled=false", "star compaction.enabled=false",
                                 "empty compaction.enabled=false"));
  calls.clear();
  // The throwing callback is contained; the others still run.
  ASSERT_THAT(m->Set(ctx_, "agent.max_turns", "7", "u", ""), IsOk());
  EXPECT_THAT(calls, ElementsAre("star agent.max_turns=7", "empty agent.max_turns=7"));
  calls.clear();
  // Nothing changed: nothing fires.
  ASSERT_THAT(m->Reload(ctx_), IsOk());
  EXPECT_TRUE(calls.empty());
}

TEST_F(ManagerTest, CallbacksMayRegisterAndWriteFromInside) {
  auto m = NewTestManager(nullptr);
  ASSERT_THAT(m->Load(ctx_), IsOk());
  std::vector<std::string> seen;
  m->OnChange("agent.max_turns", [&](const std::string&, const std::string& v) {
    seen.push_back("turns=" + v);
    // Registering takes the lock on the callback table, so the manager must not hold that lock
    // while a callback runs. The new callback is in place before the nested write's changes are
    // delivered, so it sees "warn".
    m->OnChange("log.", [&](const std::string&, const std::string& lv) {
      seen.push_back("level=" + lv);
    });
    // A write from inside a callback: its own changes are delivered after
    // this callback returns.
    EXPECT_THAT(m->Set(ctx_, "log.level", "warn", "cb", ""), IsOk());
    EXPECT_EQ(m->GetString("log.level"), "warn");
  });
  ASSERT_THAT(m->Set(ctx_, "agent.max_turns", "9", "u", ""), IsOk());
  // "level=warn" is present because the outer Set also delivers the changes queued from inside its
  // callback before it returns.
  EXPECT_THAT(seen, ElementsAre("turns=9", "level=warn"));
}

// While another thread delivers earlier changes, a write still returns only
// once its own callbacks have run: a caller that acts on "set" finds the
// rebuilt services in place.
TEST_F(ManagerTest, SetReturnsAfterItsCallbacksWhileAnotherThreadDelivers) {
  auto m = NewTestManager(nullptr);
  ASSERT_THAT(m->Load(ctx_), IsOk());
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  m->OnChange("agent.max_turns", [&](const std::string&, const std::string&) {
    // A promise can be set only once, so this callback must run a single time; the later write to
    // log.level does not match its pattern.
    entered.set_value();
    released.wait();
  });
  std::atomic<bool> level_seen{false};
  m->OnChange("log.level", [&](const std::string&, const std::string&) { level_seen = true; });

  std::jthread first([&] { EXPECT_THAT(m->Set(ctx_, "agent.max_turns", "9", "u", ""), IsOk()); });
  entered.get_future().wait();  // `first` is delivering, held in its callback
  // Another thread has to release the callback, because the Set below blocks this one. The pause
  // gives that Set time to start waiting; if it returned without waiting, level_seen would still
  // be false.
  std::jthread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    release.set_value();
  });
  ASSERT_THAT(m->Set(ctx_, "log.level", "warn", "u", ""), IsOk());
  EXPECT_TRUE(level_seen);
}

TEST_F(ManagerTest, SetManyStopsAtTheFirstFailure) {
  auto m = NewTestManager(nullptr);
  ASSERT_THAT(m->Load(ctx_), IsOk());
  // The second item fails since "loud" is not an allowed level. The first stays written, with
  // "system" as its updater because it names none, and the third is not tried.
  Status s = m->SetMany(ctx_, {{"agent.max_turns", "5", "", ""},
                               {"log.level", "loud", "", ""},
                               {"compaction.enabled", "false", "", ""}});
  ASSERT_FALSE(s);
  EXPECT_THAT(s, ErrorIs(store::kErrValidation));
  EXPECT_THAT(s.error().message(), StartsWith("config: set \"log.level\": configstore: "));
  EXPECT_EQ(store().Stored("agent.max_turns")->value, "5");
  EXPECT_EQ(store().Stored("agent.max_turns")->updated_by, "system");
  EXPECT_FALSE(store().Stored("compaction.enabled"));
}

TEST_F(ManagerTest, RollbackRestoresAnOldValueThroughTheSameChecks) {
  Encryptor enc = TestEncryptor();
  auto m = NewTestManager(&enc);
  ASSERT_THAT(m->Load(ctx_), IsOk());
  for (std::string v : {"10", "20", "30"}) ASSERT_THAT(m->Set(ctx_, "agent.max_turns", v, "u", ""), IsOk());
  ASSERT_THAT(m->Rollback(ctx_, "agent.max_turns", 2, "bob"), IsOk());
  EXPECT_EQ(m->GetInt("agent.max_turns"), 20);
  store::Value row = *store().Stored("agent.max_turns");
  // A rollback adds a version instead of removing any: versions 1 to 3 were 10, 20 and 30, and
  // version 4 holds 20 again.
  EXPECT_EQ(row.version, 4);
  EXPECT_EQ(row.reason, "rollback to version 2");
  EXPECT_EQ(row.updated_by, "bob");

  // A value that no longer passes an extra validator is refused.
  m->RegisterValidator("agent.max_turns", [](std::string_view v) -> Status {
    return v == "10" ? Status(Fail("10 is banned now")) : OkStatus();
  });
  Status banned = m->Rollback(ctx_, "agent.max_turns", 1, "bob");
  ASSERT_FALSE(banned);
  EXPECT_EQ(banned.error().message(), "config: validate \"agent.max_turns\": 10 is banned now");

  ASSERT_THAT(m->Set(ctx_, "llm.anthropic.api_key", "sk-1", "u", ""), IsOk());
  Status secret = m->Rollback(ctx_, "llm.anthropic.api_key", 1, "bob");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().message(),
            "config: cannot rollback secret keys; use 'config set' with the new value instead");
  EXPECT_THAT(m->Rollback(ctx_, "agent.max_turns", 99, "bob"), ::testing::Not(IsOk()));
  // Three numbers, one rollback and one secret; the three refused rollbacks wrote nothing.
  EXPECT_EQ(store().writes(), 5);
}

TEST_F(ManagerTest, RollbackOfAReadOnlyKeyIsRefused) {
  // PutRaw bypasses the read-only check, so version 1 exists and the refusal below cannot come
  // from an absent version.
  store().PutRaw("server.port", "9000");  // written before the key became read-only
  auto m = NewTestManager(nullptr);
  ASSERT_THAT(m->Load(ctx_), IsOk());
  EXPECT_THAT(m->Rollback(ctx_, "server.port", 1, "bob"), ErrorIs(store::kErrReadOnly));
  EXPECT_EQ(store().writes(), 1);
}

TEST_F(ManagerTest, FailedReloadKeepsTheSnapshotMarkedStale) {
  auto m = NewTestManager(nullptr);
  ASSERT_THAT(m->Load(ctx_), IsOk());
  store().set_down(true);
  Status s = m->Reload(ctx_);
  ASSERT_FALSE(s);
  EXPECT_THAT(s, ErrorIs(kErrFakeDown));
  EXPECT_EQ(s.error().message(), "config: reload: config: load definitions: fake store down");
  EXPECT_EQ(m->GetInt("agent.max_turns"), 50);
  HealthSummary h = m->Health();
  EXPECT_TRUE(h.stale_cache);
  // The snapshot keeps the cause without the "config: reload: " prefix that the returned error
  // carries.
  EXPECT_EQ(m->GetSnapshot()->stale_error, "config: load definitions: fake store down");

  store().set_down(false);
  ASSERT_THAT(m->Reload(ctx_), IsOk());
  EXPECT_FALSE(m->Health().stale_cache);
}

TEST_F(ManagerTest, DegradedWhenStaleAndOtherwiseHealthy) {
  // Uses a store with a single valid key, so that staleness is the only thing that can lower the
  // status. The raw pointer is taken before the store is moved into the manager.
  auto healthy = std::make_unique<FakeStore>();
  healthy->Define(Def("agent.max_turns", "int", "50"));
  FakeStore* fake = healthy.get();
  Manager m(std::move(healthy), nullptr, nullptr, log::Default(), {});
  ASSERT_THAT(m.Load(ctx_), IsOk());
  EXPECT_EQ(m.Health().status, "ok");
  fake->set_down(true);
  EXPECT_FALSE(m.Reload(ctx_));
  EXPECT_EQ(m.Health().status, "degraded");
}

TEST_F(ManagerTest, LoadFailureStartsNothing) {
  store().set_down(true);
  auto m = NewTestManager(nullptr);
  Status s = m->Load(ctx_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "config: initial load: config: load definitions: fake store down");
  EXPECT_EQ(m->GetSnapshot(), nullptr);
  // An empty action shows that the notifier's starter was not called.
  EXPECT_FALSE(notifier_action_);
}

TEST_F(ManagerTest, NotifierActionReloadsAndCloseStopsIt) {
  auto m = NewTestManager(nullptr);
  FakeStore& fake = store();
  ASSERT_THAT(m->Load(ctx_), IsOk());
  ASSERT_TRUE(notifier_action_);
  int fired = 0;
  m->OnChange("agent.", [&](const std::string& k, const std::string& v) {
    ++fired;
    EXPECT_EQ(k, "agent.max_turns");
    EXPECT_EQ(v, "77");
  });
  fake.PutRaw("agent.max_turns", "77");  // another server's write
  // Runs the reload on this thread, and the callback with it, so a plain int is enough for the
  // count.
  notifier_action_();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(m->GetInt("agent.max_turns"), 77);
  notifier_action_();  // a second notification for the same change
  EXPECT_EQ(fired, 1);

  m->Close();
  EXPECT_TRUE(notifier_stopped_);
  EXPECT_EQ(m->GetInt("agent.max_turns"), 77);  // still readable
}

// Checks that the order of the reads, not of the finishes, decides which snapshot stays. The slow
// rebuild reads 50 and stalls; Set then writes 60 and publishes a higher generation; the slow one
// finishes last, publishes nothing and still returns success.
TEST_F(ManagerTest, OverlappingRebuildNeverReplacesANewerSnapshot) {
  auto m = NewTestManager(nullptr);
  ASSERT_THAT(m->Load(ctx_), IsOk());
  std::vector<std::string> values;
  m->OnChange("agent.max_turns", [&](const std::string&, const std::string& v) {
    values.push_back(v);
  });

  // A rebuild has read the old values and stalls while resolving them...
  std::promise<void> reached;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> armed{true};
  // Installed after Load, so the first lookup to reach it belongs to the slow rebuild. The
  // exchange lets just that one stall; the lookups of the write's rebuild pass through. This also
  // needs the read turn to be free while a build resolves, or the write would wait for ever.
  env_hook_ = [&](const std::string&) {
    if (armed.exchange(false)) {
      reached.set_value();
      released.wait();
    }
  };
  std::thread slow([&] { EXPECT_THAT(m->Reload(ctx_), IsOk()); });
  reached.get_future().wait();
  // ...while a write and its own rebuild complete.
  ASSERT_THAT(m->Set(ctx_, "agent.max_turns", "60", "u", ""), IsOk());
  EXPECT_EQ(m->GetInt("agent.max_turns"), 60);
  release.set_value();
  slow.join();

  EXPECT_EQ(m->GetInt("agent.max_turns"), 60);
  EXPECT_THAT(values, ElementsAre("60"));
}

TEST_F(ManagerTest, ConcurrentWritersAndReloadersKeepOrder) {
  auto m = NewTestManager(nullptr);
  ASSERT_THAT(m->Load(ctx_), IsOk());
  std::mutex seen_mu;
  std::vector<int64_t> seen;
  // The callback may run on the writer's thread or on a reloader's, whichever is delivering at the
  // time, hence the lock around the shared vector.
  m->OnChange("agent.max_turns", [&](const std::string&, const std::string& v) {
    std::lock_guard lock{seen_mu};
    seen.push_back(std::stoll(v));
  });
  constexpr int kWrites = 200;
  std::atomic<bool> done{false};
  std::vector<std::jthread> threads;
  threads.emplace_back([&] {
    for (int i = 1; i <= kWrites; ++i) EXPECT_THAT(m->Set(ctx_, "agent.max_turns", std::to_string(i), "w", ""), IsOk());
    done = true;
  });
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      int64_t last = 0;
      while (!done) {
        EXPECT_THAT(m->Reload(ctx_), IsOk());
        int64_t now = m->GetInt("agent.max_turns");
        // 50 is the default seen before the first write. Comparing it would make the step to the
        // first written value, 1, look like a step back.
        if (now != 50) {
          EXPECT_GE(now, last);
          last = now;
        }
      }
    });
  }
  // Destroying a jthread joins it, so the writer and the reloaders have finished before the checks
  // below.
  threads.clear();
  EXPECT_EQ(m->GetInt("agent.max_turns"), kWrites);
  std::lock_guard lock{seen_mu};
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), kWrites);
  // Strictly increasing rules out two faults: an equal neighbour would be a change delivered
  // twice, and a smaller one a change delivered out of order.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]) << "at " << i;
}

}  // namespace
}  // namespace ostrel::config
