#pragma once

// Test doubles for the memory system. FlakyStore forwards every call to a
// real store and fails the ones a test switches off, counting some calls and
// recording what the searches were given. ScriptedEmbedder answers each text
// with the vector a test assigned to it (or a default), or fails. Switches
// and counters are atomics: safe to flip from the test thread while other
// threads use the double.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/memory/memory.h"

namespace ostrel::testing {

// The error a switched-off FlakyStore call answers.
inline constexpr Sentinel kErrInjectedStore{"injected store failure"};

// A unit vector of `dims` values along axis `i`, tilted towards axis `j` by
// `w` (not normalised again).
inline memory::Embedding Axis(int i, int j = -1, float w = 0, int dims = 384) {
  memory::Embedding v(dims, 0.0f);
  v[i] = 1.0f;
  if (j >= 0) v[j] = w;
  return v;
}

class FlakyStore final : public memory::Store {
 public:
  explicit FlakyStore(memory::Store& next) : next_(next) {}

  std::atomic<bool> fail_create = false, fail_delete = false, fail_list = false;
  std::atomic<bool> fail_vector = false, fail_text = false, fail_find_similar = false;
  // The text of the vector search's injected failure.
  std::string vector_error = "vector search broke";

  // While set, IncrementAccess waits before it counts.
  std::atomic<bool> hold_increments = false;

  std::atomic<int> creates = 0, deletes = 0, increments = 0, find_similar_calls = 0;
  std::atomic<const memory::Filter*> text_filter = nullptr, vector_filter = nullptr;
  std::atomic<int> text_limit = 0, vector_limit = 0;

  Status Close() override { return next_.Close(); }
  Result<int64_t> Count(const Context& c, const memory::Filter* f) override { return next_.Count(c, f); }
  Result<std::string> Create(const Context& c, memory::Memory& m) override {
    ++creates;
    if (fail_create) return Fail(kErrInjectedStore);
    return next_.Create(c, m);
  }
  Result<int64_t> DecayConfidence(const Context& c, int d, double f, double fl) override {
    return next_.DecayConfidence(c, d, f, fl);
  }
  Status Delete(const Context& c, std::string_view id) override {
    ++deletes;
    if (fail_delete) return Fail(kErrInjectedStore);
    return next_.Delete(c, id);
  }
  Result<bool> DeleteIfUnchanged(const Context& c, std::string_view id, memory::Time at) override {
    ++deletes;
    if (fail_delete) return Fail(kErrInjectedStore);
    return next_.DeleteIfUnchanged(c, id, at);
  }
  Result<int64_t> DeleteExpired(const Context& c, double m, int d, int a) override {
    return next_.DeleteExpired(c, m, d, a);
  }
  Result<std::vector<memory::RetrievalResult>> FindSimilar(const Context& c, const memory::Embedding& e,
                                                           double t, int l) override {
    ++find_similar_calls;
    if (fail_find_similar) return Fail(kErrInjectedStore);
    return next_.FindSimilar(c, e, t, l);
  }
  Result<memory::Memory> Get(const Context& c, std::string_view id) override { return next_.Get(c, id); }
  Status IncrementAccess(const Context& c, std::string_view id) override {
    while (hold_increments) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++increments;
    return next_.IncrementAccess(c, id);
  }
  Result<std::vector<memory::Memory>> List(const Context& c, const memory::Filter* f) override {
    if (fail_list) return Fail(kErrInjectedStore);
    return next_.List(c, f);
  }
  Result<std::vector<memory::RetrievalResult>> TextSearch(const Context& c, std::string_view q, int l,
                                                          const memory::Filter* f) override {
    text_filter = f;
    text_limit = l;
    if (fail_text) return Fail(kErrInjectedStore);
    return next_.TextSearch(c, q, l, f);
  }
  Status Update(const Context& c, std::string_view id, const memory::Update* u) override {
    return next_.Update(c, id, u);
  }
  Result<std::vector<memory::RetrievalResult>> VectorSearch(const Context& c, const memory::Embedding& e,
                                                            int l, const memory::Filter* f) override {
    vector_filter = f;
    vector_limit = l;
    if (fail_vector) return Fail(Error(vector_error));
    return next_.VectorSearch(c, e, l, f);
  }

 private:
  memory::Store& next_;
};

class ScriptedEmbedder final : public memory::Embedder {
 public:
  explicit ScriptedEmbedder(memory::Embedding fallback = Axis(0)) : fallback_(std::move(fallback)) {}

  // `text` is embedded as `v` from now on.
  void Set(std::string text, memory::Embedding v) {
    std::lock_guard lock(mu_);
    vectors_[std::move(text)] = std::move(v);
  }
  std::atomic<bool> fail = false;
  std::atomic<int> calls = 0;

  int Dimensions() const override { return static_cast<int>(fallback_.size()); }
  Result<memory::Embedding> Embed(const Context&, std::string_view text) override {
    ++calls;
    if (fail) return Fail(memory::EmbeddingFailed("model gone"));
    std::lock_guard lock(mu_);
    auto it = vectors_.find(std::string(text));
    return it != vectors_.end() ? it->second : fallback_;
  }
  Result<std::vector<memory::Embedding>> EmbedBatch(const Context& ctx,
                                                    const std::vector<std::string>& texts) override {
    std::vector<memory::Embedding> out;
    for (const std::string& t : texts) {
      Result<memory::Embedding> v = Embed(ctx, t);
      if (!v) return Fail(v.error());
      out.push_back(std::move(*v));
    }
    return out;
  }

 private:
  const memory::Embedding fallback_;
  std::mutex mu_;
  std::map<std::string, memory::Embedding> vectors_;  // guarded by mu_
};

}  // namespace ostrel::testing
