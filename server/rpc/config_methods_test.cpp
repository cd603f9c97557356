/*
 * Drives the config RPC handler through JSON-RPC style calls and compares the answers as JSON,
 * with a real manager working on an in-memory store. The fixture defines seven keys, hands the
 * store to the manager and keeps a raw pointer to it, so a test can read what was written or cut
 * the store off. A test calls Load before it expects data, since the handler answers "config not
 * loaded" until then. The expectations pin error codes and messages, secret masking, history order
 * and limits, and the health figures.
 */
#include "server/rpc/config_methods.h"

#include <atomic>
#include <map>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/runtime/json.h"
#include "server/config/encryptor.h"
#include "testing/matchers.h"

namespace ostrel::rpc {
namespace {

using nlohmann::json;
namespace store = config::store;

// An in-memory configuration store: version + 1 and one history record per
// write, "[REDACTED]" history for secret keys; it can be taken down.
class MemoryStore final : public config::ConfigStore {
 public:
  // Takes no lock, so all definitions go in while the fixture is built, before the manager gets
  // the store.
  void Define(store::Definition d) { defs_.push_back(std::move(d)); }
  // Only the two list calls look at this flag. Writes and history go on working while the store is
  // down, so an outage shows up when the manager reads everything again.
  void set_down(bool down) { down_ = down; }

  Result<std::vector<store::Definition>> ListDefinitions(const Context&) override {
    if (down_) return Fail("store down");
    return defs_;
  }
  Result<std::vector<store::Value>> ListValues(const Context&) override {
    if (down_) return Fail("store down");
    // Copies the rows out under the lock, so the caller holds no reference into the map.
    std::lock_guard lock{mu_};
    std::vector<store::Value> out;
    for (const auto& [k, v] : values_) out.push_back(v);
    return out;
  }
  Result<store::Definition> GetDefinition(const Context&, std::string_view key) override {
    for (const store::Definition& d : defs_) {
      if (d.key == key) return d;
    }
    // Leaves the loop without a match only for a key that was never defined; down_ plays no part
    // here.
    return Fail(store::kErrUnknownKey);
  }
  // Writes the history record and the row under one lock, so the two cannot disagree. Two writes
  // of "A" then "B" to a new key give record 1 with version 1 and no old value, then record 2 with
  // version 2, old value "A" and new value "B". The new version is returned.
  Result<int> SetValue(const Context&, std::string_view key, std::string_view value, std::string_view by,
                       std::string_view reason) override {
    std::lock_guard lock{mu_};
    // Stays false for a key without a definition, so such a write would be kept in the history as
    // plain text. The store itself refuses nothing; refusals have to come from the code above it.
    bool secret = false;
    for (const store::Definition& d : defs_) {
      if (d.key == key) secret = d.value_type == store::kTypeSecret;
    }
    // Creates the row at version 0 when the key is new, which is how the first write is told from
    // later ones.
    store::Value& row = values_[std::string(key)];
    store::ChangeRecord rec;
    rec.id = static_cast<int64_t>(history_.size()) + 1;
    rec.key = std::string(key);
    // Has to read the row before it is overwritten below. A first write leaves old_value unset,
    // and the history test relies on that.
    if (row.version > 0) rec.old_value = secret ? std::string(store::kRedacted) : row.value;
    rec.new_value = secret ? std::string(store::kRedacted) : std::string(value);
    rec.version = row.version + 1;
    rec.changed_by = std::string(by);
    rec.reason = std::string(reason);
    // A fixed time with half a second on top: 1500 ms past midnight has to come out as 00:00:01Z,
    // which shows that the answer cuts to whole seconds instead of rounding to 00:00:02Z.
    rec.created_at = std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} + std::chrono::milliseconds(1500);
    history_.push_back(rec);
    row.key = std::string(key);
    row.value = std::string(value);
    row.version += 1;
    return row.version;
  }
  // Walks from the newest record back. The limit counts matching records, not visited ones, so
  // writes to other keys do not use it up; a limit of 0 or less gives an empty list.
  Result<std::vector<store::ChangeRecord>> History(const Context&, std::string_view key, int limit) override {
    std::lock_guard lock{mu_};
    std::vector<store::ChangeRecord> out;
    for (auto it = history_.rbegin(); it != history_.rend() && static_cast<int>(out.size()) < limit; ++it) {
      if (it->key == key) out.push_back(*it);
    }
    return out;
  }
  Result<store::ChangeRecord> HistoryVersion(const Context&, std::string_view, int) override {
    return Fail("not kept");
  }
  // Returns a copy of the records for all keys, oldest first, the reverse of what History gives.
  std::vector<store::ChangeRecord> history() {
    std::lock_guard lock{mu_};
    return history_;
  }
  // The value exactly as the manager passed it to SetValue, past any masking; nullopt when the key
  // was never written.
  std::optional<std::string> Stored(const std::string& key) {
    std::lock_guard lock{mu_};
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second.value;
  }

 private:
  std::vector<store::Definition> defs_;
  std::atomic<bool> down_{false};
  std::mutex mu_;
  std::map<std::string, store::Value> values_;  // guarded by mu_
  std::vector<store::ChangeRecord> history_;    // guarded by mu_
};

// Builds an optional, writable definition in category "test"; a test that needs another category,
// an environment variable or a flag sets it on the result before Define.
store::Definition Def(std::string key, std::string type, std::optional<std::string> def_value = std::nullopt) {
  store::Definition d;
  d.key = std::move(key);
  d.category = "test";
  d.display_name = "Name";
  d.description = "What";
  d.value_type = std::move(type);
  d.default_value = std::move(def_value);
  return d;
}

// Builds a fresh store, manager and handler for each test, so versions and record ids start from 1
// every time.
class ConfigMethodsTest : public ::testing::Test {
 protected:
  ConfigMethodsTest() {
    auto mem = std::make_unique<MemoryStore>();
    // Taken before the unique_ptr moves into the manager, which then owns the store. The pointer
    // is good only as long as manager_ lives.
    store_ = mem.get();
    store::Definition key = Def("llm.anthropic.api_key", "secret", "");
    key.category = "llm";
    key.env_var = "ANTHROPIC_API_KEY";
    mem->Define(key);
    mem->Define(Def("llm.openai.api_key", "secret", ""));
    mem->Define(Def("llm.gemini.api_key", "secret", ""));
    // Read-only, to provoke the refusal of a write.
    store::Definition port = Def("server.port", "int", "8080");
    port.read_only = true;
    mem->Define(port);
    // Required and without a default, so it counts as missing until somebody sets it. The health
    // test needs exactly one such key.
    store::Definition hook = Def("webhook.url", "url");
    hook.required = true;
    mem->Define(hook);
    // The environment gives this int key the text "lots", which makes it the one invalid entry in
    // the list and health tests.
    store::Definition turns = Def("agent.max_turns", "int", "50");
    turns.env_var = "MAX_TURNS";
    mem->Define(turns);
    mem->Define(Def("agent.name", "string", "Ostrel"));
    config::Manager::Options options;
    // Replaces the process environment, so a variable set on the developer's machine, such as
    // ANTHROPIC_API_KEY, cannot change the results.
    options.getenv = [](const std::string& name) -> std::optional<std::string> {
      if (name == "MAX_TURNS") return "lots";
      return std::nullopt;
    };
    manager_ = std::make_unique<config::Manager>(std::move(mem), nullptr, &encryptor_, log::Default(), options);
    handler_ = std::make_unique<ConfigHandler>(*manager_);
  }

  // A separate step, not part of the constructor, so that a test can also look at the handler
  // before anything is loaded. ASSERT macros need a function that returns void.
  void Load() { ASSERT_THAT(manager_->Load(ctx_), testing::IsOk()); }
  // Folds both outcomes into one JSON value: a failure becomes {"code", "message"}, the shape Err
  // builds, and a success is encoded and parsed again, so the tests compare what a client would
  // read.
  json Call(std::string_view method, const std::string& params) {
    Reply r = handler_->Call(ctx_, method, params);
    if (!r.ok()) return json{{"code", r.code}, {"message", r.message}};
    return json::parse(Encode(*r.result));
  }
  static json Err(int code, std::string message) { return json{{"code", code}, {"message", std::move(message)}}; }

  const Context ctx_ = Context::Background();
  // Declared before manager_, which is given its address. Members are destroyed in reverse order,
  // so the handler goes first, then the manager, then the encryptor.
  config::Encryptor encryptor_ = std::move(*config::Encryptor::FromKey(std::string(32, 'k')));
  MemoryStore* store_ = nullptr;
  std::unique_ptr<config::Manager> manager_;
  std::unique_ptr<ConfigHandler> handler_;
};

TEST_F(ConfigMethodsTest, ListMasksSecretsAndFilters) {
  // Must run before Load, since it checks the answer of a manager that has nothing loaded yet.
  EXPECT_EQ(Call("config.list", ""), Err(kCodeInternal, "config not loaded"));
  Load();
  ASSERT_EQ(Call("config.set", R"({"key":"llm.anthropic.api_key","value":")" + std::string(40, 's') + R"("})"),
            json::parse(R"({"ok":true})"));
  ASSERT_EQ(Call("config.set", R"({"key":"llm.openai.api_key","value":"abc"})"), json::parse(R"({"ok":true})"));

  // Goes past the Call helper on purpose: json sorts its keys when parsed, while the encoded text
  // also pins the order of the fields.
  Reply got = handler_->Call(ctx_, "config.get", R"({"key":"llm.anthropic.api_key"})");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Encode(*got.result),
            R"({"item":{"key":"llm.anthropic.api_key","display_name":"Name","description":"What","category":"llm",)"
            R"("value_type":"secret","effective_value":"************","state":"db","source":"db","version":1,)"
            R"("env_var":"ANTHROPIC_API_KEY","required":false,"read_only":false}})");
  // Together with the text above this pins the mask length: 40 characters show as 12 stars, 3
  // characters as 3, and an empty secret as an empty string.
  EXPECT_EQ(Call("config.get", R"({"key":"llm.openai.api_key"})")["item"]["effective_value"], "***");
  EXPECT_EQ(Call("config.get", R"({"key":"llm.gemini.api_key"})")["item"]["effective_value"], "");

  json all = Call("config.list", "");
  // All seven definitions of the fixture are listed, whether or not they have a stored value.
  EXPECT_EQ(all["total"], 7);
  for (const json& item : all["items"]) {
    if (item["value_type"] == "secret") EXPECT_NE(item["effective_value"], "abc");
  }
  json invalid = Call("config.list", R"({"state":"invalid"})");
  ASSERT_EQ(invalid["total"], 1);
  EXPECT_EQ(invalid["items"][0]["key"], "agent.max_turns");
  EXPECT_FALSE(invalid["items"][0]["error"].get<std::string>().empty());
  // An empty result has null for its items, not an empty array, unlike the records of
  // config.history.
  EXPECT_EQ(Call("config.list", R"({"category":"nobody"})"), json::parse(R"({"items":null,"total":0})"));
  // Both filters must hold. Two keys have state "db" by now, but llm.openai.api_key was defined in
  // category "test", so only the Anthropic key is left.
  EXPECT_EQ(Call("config.list", R"({"category":"llm","state":"db"})")["total"], 1);
  EXPECT_EQ(Call("config.list", R"({"category":1})"), Err(kCodeInvalidParams, "invalid params"));
}

// Runs every refused request against one handler and store, so the last check covers all of them
// at once: not one may have left a record behind.
TEST_F(ConfigMethodsTest, GetAndSetErrors) {
  Load();
  struct Case {
    std::string name, method, params;
    json want;
  };
  // Each case breaks one rule only. The read-only case sends "1", a proper int, so the flag alone
  // can refuse it, and webhook.url gets an empty value because it is required.
  const Case cases[] = {
      {"get without params", "config.get", "", Err(kCodeInvalidParams, "invalid params")},
      {"get empty key", "config.get", R"({"key":""})", Err(kCodeInvalidParams, "key is required")},
      {"get unknown", "config.get", R"({"key":"nope"})", Err(kCodeApplication, "key not found")},
      {"set unknown", "config.set", R"({"key":"channel.webhook_base_url","value":"x"})",
       Err(kCodeInvalidParams, "unknown config key")},
      {"set read-only", "config.set", R"({"key":"server.port","value":"1"})",
       Err(kCodeInvalidParams, "key is read-only")},
      {"set required empty", "config.set", R"({"key":"webhook.url","value":""})",
       Err(kCodeInvalidParams, "configstore: validation failed for webhook.url: value is required")},
      {"set without key", "config.set", R"({"value":"x"})", Err(kCodeInvalidParams, "key is required")},
      {"set_many empty", "config.set_many", R"({"items":[]})", Err(kCodeInvalidParams, "items is required")},
      {"set_many without params", "config.set_many", "", Err(kCodeInvalidParams, "invalid params")},
      {"set_many item not an object", "config.set_many", R"({"items":[5]})", Err(kCodeInvalidParams, "invalid params")},
      {"history empty key", "config.history", R"({"key":""})", Err(kCodeInvalidParams, "key is required")},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure message, as all cases share one EXPECT line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call(c.method, c.params), c.want);
  }
  EXPECT_TRUE(store_->history().empty());
}

// Follows one key through single and batch writes. The steps build on each other: ids, versions
// and authors further down count the writes made before.
TEST_F(ConfigMethodsTest, WritersAndHistory) {
  Load();
  ASSERT_EQ(Call("config.set", R"({"key":"agent.name","value":"A"})"), json::parse(R"({"ok":true})"));
  ASSERT_EQ(Call("config.set", R"({"key":"agent.name","value":"B","updated_by":"ui","reason":"why"})"),
            json::parse(R"({"ok":true})"));
  // The batch is applied in order and stops at the first failure without undoing what came before:
  // "C" is stored, "nope" fails, and "D" is never tried.
  EXPECT_EQ(Call("config.set_many",
                 R"({"items":[{"key":"agent.name","value":"C"},{"key":"nope","value":"x"},{"key":"agent.name","value":"D"}]})"),
            Err(kCodeApplication, "failed to set configuration"));
  EXPECT_EQ(store_->Stored("agent.name"), "C");
  EXPECT_EQ(Call("config.set_many", R"({"items":[{"key":"agent.name","value":"E","updated_by":"me"}]})"),
            json::parse(R"({"ok":true,"count":1})"));

  std::vector<std::string> authors;
  for (const store::ChangeRecord& r : store_->history()) authors.push_back(r.changed_by);
  // Four writes got through. A single set without updated_by is put down to "api", a batch item
  // without it to "system"; otherwise the given name is kept.
  EXPECT_THAT(authors, ::testing::ElementsAre("api", "ui", "system", "me"));

  // With a limit of 2 the newest records, 4 and 3, come back. Record 3 has "B" as its old value,
  // so the failed batch left no trace beyond "C".
  json history = Call("config.history", R"({"key":"agent.name","limit":2})");
  EXPECT_EQ(history.dump(),
            json::parse(R"({"records":[
              {"id":4,"key":"agent.name","old_value":"C","new_value":"E","version":4,"changed_by":"me","created_at":"2025-03-04T00:00:01Z"},
              {"id":3,"key":"agent.name","old_value":"B","new_value":"C","version":3,"changed_by":"system","created_at":"2025-03-04T00:00:01Z"}]})")
                .dump());
  EXPECT_EQ(Call("config.history", R"({"key":"nothing"})"), json::parse(R"({"records":[]})"));

  // Brings the key to 109 records, more than the cap, so the next two checks can tell the cap of
  // 100 from the default of 20.
  for (int i = 0; i < 105; ++i) ASSERT_TRUE(manager_->Set(ctx_, "agent.name", std::to_string(i), "t", "").has_value());
  EXPECT_EQ(Call("config.history", R"({"key":"agent.name","limit":500})")["records"].size(), 100u);
  EXPECT_EQ(Call("config.history", R"({"key":"agent.name"})")["records"].size(), 20u);

  ASSERT_EQ(Call("config.set", R"({"key":"llm.gemini.api_key","value":"g1"})"), json::parse(R"({"ok":true})"));
  ASSERT_EQ(Call("config.set", R"({"key":"llm.gemini.api_key","value":"g2"})"), json::parse(R"({"ok":true})"));
  json secret = Call("config.history", R"({"key":"llm.gemini.api_key"})");
  ASSERT_EQ(secret["records"].size(), 2u);
  EXPECT_EQ(secret["records"][0]["old_value"], "**********");
  EXPECT_EQ(secret["records"][0]["new_value"], "**********");
  // Records come newest first, so index 1 is the first write, which had nothing to replace.
  EXPECT_FALSE(secret["records"][1].contains("old_value"));
}

TEST_F(ConfigMethodsTest, ReloadAndHealth) {
  Load();
  // Reloads once while the store is up, so the failure further down can only come from the outage.
  EXPECT_EQ(Call("config.reload", ""), json::parse(R"({"ok":true})"));
  json health = Call("config.health", "");
  EXPECT_EQ(health["status"], "unhealthy");  // webhook.url is required and missing
  EXPECT_EQ(health["missing"], 1);
  EXPECT_EQ(health["invalid"], 1);
  EXPECT_EQ(health["stale_cache"], false);
  store_->set_down(true);
  EXPECT_EQ(Call("config.reload", ""), Err(kCodeInternal, "failed to reload configuration"));
  // After a failed reload the manager still answers health, and marks what it holds as stale.
  EXPECT_EQ(Call("config.health", "")["stale_cache"], true);
}

}  // namespace
}  // namespace ostrel::rpc
