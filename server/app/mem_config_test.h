/*
 * Builds a config::Manager whose store keeps a fixed table of definitions and a map of values
 * supplied by the caller, so settings can be read without a database. MakeConfig moves the values
 * into a store, hands the store to a new manager and loads it before returning it. Definitions
 * come from the constructor alone, and values are not checked against them here. Writes fail and
 * history stays empty, so what a test passes in remains the whole state.
 */
#pragma once

// A configuration manager over definitions and values held in memory, for
// the tests of this folder that read provider, runner, judge and search
// settings.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/config/manager.h"
#include "testing/matchers.h"

namespace ostrel::app::testing {

// The definitions of the keys the providers, runners, judge and search read, with
// the defaults the schema seeds, and the values a test stores.
class MemConfigStore final : public config::ConfigStore {
 public:
  explicit MemConfigStore(std::map<std::string, std::string> stored) : stored_(std::move(stored)) {
    // The category is "llm" whatever the key's prefix, so coder, judge and search keys carry it
    // too.
    const auto def = [&](std::string key, std::string type, std::optional<std::string> value) {
      config::store::Definition d;
      d.key = std::move(key);
      d.category = "llm";
      d.value_type = std::move(type);
      d.default_value = std::move(value);
      defs_.push_back(std::move(d));
    };
    def("llm.provider", "string", "anthropic");
    // A nullopt default leaves the key defined but without a value of its own; it has one only if
    // `stored` names it.
    def("llm.anthropic.api_key", "secret", std::nullopt);
    def("llm.anthropic.model", "string", "claude-sonnet-4-20250514");
    def("llm.anthropic.base_url", "string", std::nullopt);
    def("llm.openai.api_key", "secret", std::nullopt);
    def("llm.openai.model", "string", "gpt-4o-mini");
    def("llm.openai.base_url", "string", std::nullopt);
    def("llm.gemini.api_key", "secret", std::nullopt);
    def("llm.gemini.model", "string", "gemini-2.0-flash");
    def("llm.ollama.base_url", "string", std::nullopt);
    def("llm.ollama.model", "string", "llama3.2");
    def("llm.ollama.api_key", "string", "ollama");
    def("coder.enabled", "bool", "true");
    def("coder.runner", "enum", "coder");
    def("judge.api_key", "secret", std::nullopt);
    def("judge.provider", "string", "anthropic");
    def("judge.model", "string", std::nullopt);
    def("judge.base_url", "string", std::nullopt);
    def("judge.risk_overrides", "string", std::nullopt);
    // Both spellings of each search key are defined, such as search.brave.api_key and
    // search.brave_api_key, so a test can store either one.
    for (const char* key : {"search.perplexity.api_key", "search.perplexity_api_key", "search.brave.api_key",
                            "search.brave_api_key", "search.google.api_key", "search.google_api_key"}) {
      def(key, "secret", std::nullopt);
    }
    def("search.google.engine_id", "string", std::nullopt);
    def("search.google_engine_id", "string", std::nullopt);
    def("search.default_engine", "string", "perplexity");
    def("search.default_depth", "string", "medium");
    def("search.default_recency", "string", "any");
    def("search.max_budget_usd", "string", "10.0");
    def("search.max_cost_per_call_usd", "string", "1.0");
    def("search.cache.enabled", "bool", "true");
    def("search.cache.ttl_hours", "int", "24");
    def("search.default_channel", "string", "cli");
  }

  Result<std::vector<config::store::Definition>> ListDefinitions(const Context&) override { return defs_; }
  Result<std::vector<config::store::Value>> ListValues(const Context&) override {
    std::vector<config::store::Value> values;
    for (const auto& [k, v] : stored_) values.push_back({.key = k, .value = v, .version = 1});
    return values;
  }
  // Looks only at the definitions: a key present in `stored` but missing from the table still
  // fails with kErrUnknownKey.
  Result<config::store::Definition> GetDefinition(const Context&, std::string_view key) override {
    for (const auto& d : defs_) {
      if (d.key == key) return d;
    }
    return Fail(config::store::kErrUnknownKey);
  }
  Result<int> SetValue(const Context&, std::string_view, std::string_view, std::string_view,
                       std::string_view) override {
    return Fail(std::string("read-only test store"));
  }
  // An empty history is a success, whereas asking for one version of it below is a failure.
  Result<std::vector<config::store::ChangeRecord>> History(const Context&, std::string_view, int) override {
    return std::vector<config::store::ChangeRecord>{};
  }
  Result<config::store::ChangeRecord> HistoryVersion(const Context&, std::string_view, int) override {
    return Fail(std::string("none"));
  }

 private:
  std::vector<config::store::Definition> defs_;
  std::map<std::string, std::string> stored_;
};

// A loaded manager over `stored` (plain values, secrets unencrypted) and no
// environment.
inline std::unique_ptr<config::Manager> MakeConfig(std::map<std::string, std::string> stored) {
  // The getenv hook answers nullopt for any name, so variables set on the machine that runs the
  // tests cannot change a result.
  auto mgr = std::make_unique<config::Manager>(
      std::make_unique<MemConfigStore>(std::move(stored)), config::NotifierStarter{}, nullptr, log::Default(),
      config::Manager::Options{.getenv = [](const std::string&) -> std::optional<std::string> {
        return std::nullopt;
      }});
  // EXPECT is used because ASSERT cannot return from a function with a result. A failed load marks
  // the test as failed, yet the manager is still handed back.
  EXPECT_TRUE(mgr->Load(Context::Background()).has_value());
  return mgr;
}

}  // namespace ostrel::app::testing
