/*
 * Checks what RecordCompletion writes, and when it writes nothing, through a store held in memory,
 * and then the terminal states and the exact JSON text of an entry.
 */
#include "server/gateway/idempotency/idempotency.h"

#include <gtest/gtest.h>

#include <map>

namespace ostrel::gateway::idempotency {
namespace {

// Keeps the time to live beside each entry but does not expire anything, so a test can read back
// the exact value passed to Set.
class MapStore final : public Store {
 public:
  std::optional<Entry> Get(std::string_view key) override {
    auto it = entries.find(std::string(key));
    if (it == entries.end()) return std::nullopt;
    return it->second.first;
  }
  void Set(std::string_view key, const Entry& entry, std::chrono::nanoseconds ttl) override {
    entries[std::string(key)] = {entry, ttl};
  }
  std::map<std::string, std::pair<Entry, std::chrono::nanoseconds>> entries;
};

TEST(RecordCompletionTest, ReplacesTheAcceptedEntryFor24Hours) {
  MapStore store;
  store.Set("k", Entry{.run_id = "r", .status = "accepted"}, kDefaultTTL);

  RecordCompletion(&store, "k", "r", std::nullopt, {{"outputText", "hi"}});
  EXPECT_EQ(store.entries["k"].first,
            (Entry{.run_id = "r", .status = "completed", .result = {{"outputText", "hi"}}}));
  EXPECT_EQ(store.entries["k"].second, std::chrono::hours(24));

  RecordCompletion(&store, "k2", "r2", Error("llm complete: boom"), nullptr);
  // operator[] adds a default entry for a missing key, so a write that did not happen shows up
  // here as a mismatch.
  EXPECT_EQ(store.entries["k2"].first, (Entry{.run_id = "r2", .status = "failed", .error = "llm complete: boom"}));

  RecordCompletion(&store, "", "r3", std::nullopt, nullptr);
  RecordCompletion(nullptr, "k3", "r3", std::nullopt, nullptr);
  // Only "k" and "k2" are there: the empty key and the null store left no entry.
  EXPECT_EQ(store.entries.size(), 2u);
}

TEST(EntryTest, TerminalAndJson) {
  EXPECT_TRUE((Entry{.status = "completed"}).IsTerminal());
  EXPECT_TRUE((Entry{.status = "failed"}).IsTerminal());
  EXPECT_FALSE((Entry{.status = "accepted"}).IsTerminal());
  // Compared as text, so the order of the keys counts too.
  EXPECT_EQ(ToJson(Entry{.run_id = "r", .status = "accepted"}).dump(), R"({"runId":"r","status":"accepted"})");
  EXPECT_EQ(ToJson(Entry{.run_id = "r", .status = "failed", .error = "e", .result = {{"a", 1}}}).dump(),
            R"({"runId":"r","status":"failed","error":"e","result":{"a":1}})");
}

}  // namespace
}  // namespace ostrel::gateway::idempotency
