#pragma once

// The long-term memory of one set of services: one PostgreSQL memory store
// on the shared pool, the redactor, the local embedder behind its cache, the
// hybrid retriever, the memory tools, the expiration job and the
// consolidation job, and what the runners take from them (the memory
// context of a run and the extraction of a finished turn).
//
// The embedding model is opened (downloaded on first use) on a thread of its
// own, so the server answers while it loads. When it fails (a first start
// without the network) it is tried again on that thread, with a delay that
// doubles from `load_retry_min` up to `load_retry_max`, until it opens or the
// system closes. Until it is open, recall searches by words alone, remember
// stores without an embedding, and there is no extraction and no
// consolidation. Once it is open, the memories stored without an embedding
// (now or by an earlier run) are given one, so recall finds them by meaning.
//
// What a run may do with memory follows the persona of its sender: memory
// context and recall need "read_only" or "read_write", extraction and the
// writing tools "read_write"; a run without a persona may do everything.
//
// Built and closed on the thread of start-up or teardown; everything it
// hands out is safe from any thread and must not be used after Close.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "lib/llm/provider.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/gateway/runner/runner.h"
#include "server/memory/consolidation/consolidation.h"
#include "server/memory/embedding/cached.h"
#include "server/memory/embedding/local.h"
#include "server/memory/expiration/expiration.h"
#include "server/memory/memory.h"
#include "server/memory/postgres/pg_store.h"
#include "server/memory/redaction/redactor.h"
#include "server/memory/retrieval/hybrid.h"
#include "server/app/coder.h"
#include "server/app/providers.h"
#include "server/platform/toolkit.h"
#include "server/rpc/memory_methods.h"

namespace ostrel::config {
class Manager;
}  // namespace ostrel::config

namespace ostrel::app {

inline constexpr std::string_view kEnvModelsDir = "OSTREL_IO_MODELS_DIR";
inline constexpr std::string_view kEmbeddingModel = "bge-small-en-v1.5";
inline constexpr int kEmbeddingCacheEntries = 10000;

// The model directory: OSTREL_IO_MODELS_DIR when set and not empty, else
// ~/.ostrel/models. Error: "resolve home directory for model storage:
// <cause>" without a home directory.
[[nodiscard]] Result<std::filesystem::path> ModelsDir();

// The local embedder in ModelsDir (the model is fetched from the hub named by
// OSTREL_IO_MODEL_HUB_URL, else the public one, when it is not there) and
// the cache in front of it. Logs "Local embedder enabled".
struct LoadedEmbedder {
  std::unique_ptr<memory::embedding::LocalEmbedder> local;
  std::unique_ptr<memory::embedding::CachedEmbedder> cached;  // null: the local one alone
  memory::Embedder& embedder() { return cached ? static_cast<memory::Embedder&>(*cached) : *local; }
};
[[nodiscard]] Result<LoadedEmbedder> NewEmbedder(const Context& ctx, const log::Logger& logger);

class MemorySystem {
 public:
  struct Options {
    // Between passes of each job.
    std::chrono::nanoseconds expiration_interval = std::chrono::hours(24);
    std::chrono::nanoseconds consolidation_interval = std::chrono::hours(24);
    // Opens the embedder; NewEmbedder when empty.
    std::function<Result<LoadedEmbedder>(const Context& ctx, const log::Logger& logger)> load;
    // The delay before the first new attempt after a failed load, and the
    // longest one.
    std::chrono::nanoseconds load_retry_min = std::chrono::seconds(10);
    std::chrono::nanoseconds load_retry_max = std::chrono::minutes(10);
  };

  // Builds the store over `pool`, starts the expiration job and the loading
  // of the embedder under `service_ctx`. `pool` must outlive the system.
  MemorySystem(db::Pool& pool, const Context& service_ctx, log::Logger logger, Options options);
  MemorySystem(const MemorySystem&) = delete;
  MemorySystem& operator=(const MemorySystem&) = delete;
  ~MemorySystem();  // Close()

  memory::postgres::PgStore& store() { return *store_; }
  // What the store's writes remove from texts (personal data); the logs of
  // tool calls pass their arguments through it too. Lives as long as the
  // system.
  const memory::Redactor& redactor() const { return *redactor_; }
  const std::shared_ptr<rpc::MemoryHandler>& rpc() const { return rpc_; }

  // Whether the embedder has loaded; WaitUntilLoaded blocks until it has
  // loaded or its first attempt failed, at most `timeout`, and tells which.
  bool EmbedderReady() const;
  [[nodiscard]] bool WaitUntilLoaded(std::chrono::nanoseconds timeout);

  // The runners' memory context: for a non-empty query, recall with no
  // filter and a budget of 4000 tokens as the "## Recalled Memories" block;
  // empty without a retriever or when the run's persona may not read memory.
  gateway::runner::ContextFunc MemoryContextFn();
  // The extraction of a finished turn over `provider` with `model`; empty
  // without a provider. It does nothing while the embedder is not loaded or
  // when the run's persona may not write memory.
  gateway::runner::ExtractionFunc ExtractionFn(std::shared_ptr<llm::Provider> provider, std::string model);
  // Whether ExtractionFn would do anything for a turn of the run of its
  // context now, so that a turn it would skip starts no thread.
  gateway::runner::ExtractionGate ExtractionReady();
  // The coding agent's before-run hook: the "## Recalled Memories" block of
  // the prompt as the run's first message, by the same rules as
  // MemoryContextFn; nothing while the retriever is not ready.
  coder::embed::BeforeRun CoderBeforeRun();
  // The coding agent's transcript hook: a finished run's user and assistant
  // text go to extraction over `provider` with `model` when the run's
  // persona may write memory; empty without a provider. The returned
  // function owns the extraction threads; they end with its last copy.
  agent::coder::TranscriptHookFn CoderTranscript(std::shared_ptr<llm::Provider> provider, std::string model);
  // Registers remember, recall and forget in `toolkit` and adds the
  // "## Memory" prompt block; a refused batch is logged and adds no block.
  void RegisterTools(platform::Toolkit& toolkit);
  // Stops the consolidation job started before, if any, and starts one over
  // `provider` with `model` ("memory.consolidation_model" when set is the
  // caller's choice) once the embedder is loaded. A null provider starts
  // none.
  void RestartConsolidation(std::shared_ptr<llm::Provider> provider, std::string model);

  // Stops both jobs and the loading, and closes the embedder. Idempotent.
  void Close();

 private:
  // The embedder as the other parts see it: forwards once loaded, fails
  // before.
  class EmbedderSlot;
  class RetrieverSlot;

  void Load(std::stop_token stop, Context ctx);
  // Embeds the memories stored without an embedding, in batches, until none
  // is left, an embedding fails or `ctx` ends.
  void Backfill(const Context& ctx);
  // A started consolidation job with what it borrows: its provider stays
  // here until its thread has ended, whatever the settings became meanwhile.
  struct RunningConsolidation {
    std::shared_ptr<llm::Provider> provider;
    std::unique_ptr<memory::consolidation::Job> job;
    CancelFunc cancel;
    std::jthread thread;

    // Cancels the job and waits for its thread (a pass in progress ends at
    // its next check of the context).
    ~RunningConsolidation();
  };

  // Starts the consolidation job over the current provider and model when
  // the embedder and a provider are there and none runs.
  // Requires: mu_ held.
  void StartConsolidationLocked();
  void StopConsolidation();

  const log::Logger log_;
  const Options options_;
  std::unique_ptr<memory::postgres::PgStore> store_;
  std::unique_ptr<memory::redaction::RegexRedactor> redactor_;
  std::unique_ptr<EmbedderSlot> embedder_;
  std::unique_ptr<RetrieverSlot> retriever_;
  std::shared_ptr<rpc::MemoryHandler> rpc_;
  std::unique_ptr<memory::expiration::StorePruning> pruning_;
  std::unique_ptr<memory::expiration::Job> expiration_;

  Context ctx_ = Context::Background();  // the service context's child, cancelled by Close
  CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable loaded_cv_;
  bool load_finished_ = false;                                  // guarded by mu_
  LoadedEmbedder loaded_;                                       // guarded by mu_; set once
  std::unique_ptr<memory::retrieval::HybridRetriever> hybrid_;  // over embedder_; set when built
  std::shared_ptr<llm::Provider> consolidation_provider_;       // guarded by mu_
  std::string consolidation_model_;                             // guarded by mu_
  std::unique_ptr<RunningConsolidation> consolidation_;         // guarded by mu_
  bool closed_ = false;                                         // guarded by mu_

  std::jthread expiration_thread_;
  std::jthread load_thread_;  // last: stopped first
};

// Restarts consolidation over the main provider of `providers` (the one
// named `main.provider`), with "memory.consolidation_model" when set, else
// the main provider's model.
void RestartMemoryConsolidation(MemorySystem& memory, const config::Manager& config, const ProviderEnv& main,
                                const ProviderMap& providers);

// Adds memory to every generation of runners: the consolidation job
// restarts with each build (RestartMemoryConsolidation), each toolkit gets
// the memory tools and their prompt block, and the coding agent the recall
// and extraction hooks over the generation's main provider. `memory` must
// outlive every generation.
void ExtendRunners(MemorySystem& memory, RunnerExtensions& extensions);

}  // namespace ostrel::app
