/*
 * Wires long-term memory into the server: the store, recall, embedder loading, the expiration and
 * consolidation jobs, and the hooks through which runners read and write memories. Construction
 * does not wait for the embedder, which loads on a thread of its own; slots with fixed addresses
 * stand in for it and for the retriever. Runners receive closures that look at the slots on each
 * call, so one built early picks up the embedder later. mu_ guards the loaded embedder, the closed
 * flag and the consolidation job. Close cancels the shared context and joins the threads before it
 * empties the slots.
 */
#include "server/app/memory_setup.h"

#include <atomic>
#include <cstdlib>
#include <utility>

#include "lib/env/env.h"
#include "lib/runtime/gotext.h"
#include "server/config/manager.h"
#include "server/memory/embedding/hub.h"
#include "server/memory/extraction/extractor.h"
#include "server/memory/tools/coder_hooks.h"
#include "server/memory/tools/tools.h"

namespace ostrel::app {

// Gives the retriever, tools, extractor and jobs an embedder to refer to before the real one
// exists. It does not own its target: Load sets the pointer and Close clears it. In between, calls
// are passed on; otherwise they fail with an error callers can handle.
class MemorySystem::EmbedderSlot final : public memory::Embedder {
 public:
  void Set(memory::Embedder* e) { e_.store(e); }
  bool ready() const { return e_.load() != nullptr; }

  // A constant, so it can be answered before anything is loaded.
  int Dimensions() const override { return memory::embedding::kDimensions; }
  Result<memory::Embedding> Embed(const Context& ctx, std::string_view text) override {
    // The pointer is read once, so the null check and the call see the same value even if Set runs
    // in between.
    memory::Embedder* e = e_.load();
    if (e == nullptr) return Fail(memory::EmbeddingFailed("embedder is not ready"));
    return e->Embed(ctx, text);
  }
  Result<std::vector<memory::Embedding>> EmbedBatch(const Context& ctx,
                                                    const std::vector<std::string>& texts) override {
    memory::Embedder* e = e_.load();
    if (e == nullptr) return Fail(memory::EmbeddingFailed("embedder is not ready"));
    return e->EmbedBatch(ctx, texts);
  }

 private:
  std::atomic<memory::Embedder*> e_ = nullptr;
};

// Filled in the constructor and emptied in Close, so unlike the embedder's slot it does not wait
// for a load. Not ready here means that the system has been closed.
class MemorySystem::RetrieverSlot final : public memory::Retriever {
 public:
  void Set(memory::Retriever* r) { r_.store(r); }
  bool ready() const { return r_.load() != nullptr; }

  Result<std::vector<memory::RetrievalResult>> Retrieve(const Context& ctx, std::string_view query,
                                                        const memory::Filter* filter, int budget) override {
    memory::Retriever* r = r_.load();
    if (r == nullptr) return Fail("memory retrieval is not available");
    return r->Retrieve(ctx, query, filter, budget);
  }

 private:
  std::atomic<memory::Retriever*> r_ = nullptr;
};

// The environment variable wins, and an empty one counts as unset. Otherwise HOME=/home/a gives
// /home/a/.ostrel/models. With neither there is no place for the models, and the load fails.
Result<std::filesystem::path> ModelsDir() {
  if (std::string dir = env::EnvOr(kEnvModelsDir, ""); !dir.empty()) return std::filesystem::path(dir);
  const std::string home = env::EnvOr("HOME", "");
  if (home.empty()) {
    return Fail(Wrap(Error("$HOME is not defined"), "resolve home directory for model storage"));
  }
  return std::filesystem::path(home) / ".ostrel" / "models";
}

Result<LoadedEmbedder> NewEmbedder(const Context& ctx, const log::Logger& logger) {
  Result<std::filesystem::path> dir = ModelsDir();
  if (!dir) return Fail(dir.error());
  memory::embedding::LocalOptions options{.models_dir = *dir};
  options.hub.base_url = env::EnvOr(memory::embedding::kEnvModelHubURL, std::string(memory::embedding::kDefaultHubURL));
  Result<std::unique_ptr<memory::embedding::LocalEmbedder>> local = memory::embedding::NewLocal(ctx, options);
  if (!local) return Fail(local.error());
  LoadedEmbedder out{.local = std::move(*local)};
  // The cache is built over *out.local, so the local embedder has to live as long as the cache.
  // Moving the struct later is fine, because the unique_ptr keeps the object at its address.
  out.cached = memory::embedding::NewCached(*out.local, std::string(kEmbeddingModel), kEmbeddingCacheEntries);
  // A missing cache costs speed, not function, so the load still succeeds.
  if (!out.cached) {
    logger.Warn("Failed to create embedding cache, using uncached local embedder");
  } else {
    logger.Info("Local embedder enabled", {{"model", std::string(kEmbeddingModel)},
                                           {"dimensions", memory::embedding::kDimensions},
                                           {"model_dir", dir->string()}});
  }
  return out;
}

MemorySystem::MemorySystem(db::Pool& pool, const Context& service_ctx, log::Logger logger, Options options)
    : log_(std::move(logger)),
      options_(options),
      store_(std::make_unique<memory::postgres::PgStore>(pool)),
      redactor_(memory::redaction::New()),
      embedder_(std::make_unique<EmbedderSlot>()),
      retriever_(std::make_unique<RetrieverSlot>()),
      rpc_(std::make_shared<rpc::MemoryHandler>(store_.get())) {
  // Has to precede the threads started below, which read ctx_. Being derived from service_ctx, it
  // ends with the service or through cancel_ in Close.
  std::tie(ctx_, cancel_) = WithCancel(service_ctx);
  // Recall works from the start: by words alone while the embedder is not
  // there, by meaning as well once it is.
  hybrid_ = std::make_unique<memory::retrieval::HybridRetriever>(*store_, *embedder_);
  retriever_->Set(hybrid_.get());

  pruning_ = std::make_unique<memory::expiration::StorePruning>(*store_);
  // The decay floor and the confidence limit for deletion are the same number, 0.1; look at both
  // when changing either.
  expiration_ = std::make_unique<memory::expiration::Job>(
      *pruning_,
      memory::expiration::Config{.interval = options_.expiration_interval,
                                 .decay_inactive_days = 90,
                                 .decay_factor = 0.9,
                                 .decay_floor = 0.1,
                                 .delete_max_confidence = 0.1,
                                 .delete_inactive_days = 180,
                                 .delete_max_access_count = 1},
      log_);
  expiration_thread_ = std::jthread([this] { expiration_->StartPeriodic(ctx_); });
  log_.Info("Memory expiration job started", {{"interval", FormatDuration(options_.expiration_interval)}});

  load_thread_ = std::jthread([this](std::stop_token stop) { Load(stop, ctx_); });
}

MemorySystem::~MemorySystem() { Close(); }

// Runs on load_thread_ and tries until a load succeeds or the system stops. Only a success reaches
// Backfill.
void MemorySystem::Load(std::stop_token stop, Context ctx) {
  std::chrono::nanoseconds delay = options_.load_retry_min;
  for (int attempt = 1;; ++attempt) {
    // Done without mu_, since a load can take long and would hold up RestartConsolidation and
    // Close. A load function in the options takes the place of NewEmbedder.
    Result<LoadedEmbedder> loaded = options_.load ? options_.load(ctx, log_) : NewEmbedder(ctx, log_);
    {
      std::lock_guard lock(mu_);
      // closed_ is checked under the same lock Close sets it with, so a load that ends after Close
      // has begun is dropped and never published.
      if (loaded && !closed_) {
        loaded_ = std::move(*loaded);
        // The embedder must be in loaded_ before its address goes into the slot, and the slot must
        // be filled before the consolidation start, which checks it.
        embedder_->Set(&loaded_.embedder());
        log_.Info("Memory system enabled (store + semantic retriever)");
        StartConsolidationLocked();
      }
      if (!loaded && attempt == 1) {
        log_.Error("Failed to initialize local embedder; memory semantic search disabled", {{"error", loaded.error()}});
        log_.Info("Memory system enabled (store only; embedder failed to initialize)");
      }
      // Set after the first attempt even if it failed, so WaitUntilLoaded does not sit through the
      // retries.
      load_finished_ = true;
      loaded_cv_.notify_all();
    }
    if (loaded) break;
    if (stop.stop_requested() || ctx.Err()) return;
    log_.Warn("Local embedder not loaded; trying again later",
              {{"error", loaded.error()}, {"attempt", attempt}, {"retry_in", FormatDuration(delay)}});
    if (ctx.WaitFor(delay)) return;
    // Doubles up to the maximum: with a minimum of 1 s and a maximum of 5 s the waits are 1, 2, 4,
    // 5 and 5 s.
    delay = std::min(delay * 2, options_.load_retry_max);
  }
  Backfill(ctx);
}

// Embeds memories that were stored while no embedder was there. The loop advances because an
// updated memory drops out of the next listing: with a batch of 32, 70 memories go as 32, 32 and
// 6, and an empty listing ends it. An error has to end it too, or the same batch would come back
// again and again.
void MemorySystem::Backfill(const Context& ctx) {
  constexpr int kBatch = static_cast<int>(memory::embedding::kChunkSize);
  int64_t filled = 0;
  while (!ctx.Err()) {
    Result<std::vector<memory::Memory>> missing = store_->WithoutEmbedding(ctx, kBatch);
    if (!missing) {
      log_.Warn("Failed to list memories without an embedding", {{"error", missing.error()}});
      break;
    }
    if (missing->empty()) break;
    std::vector<std::string> texts;
    for (const memory::Memory& m : *missing) texts.push_back(m.content);
    Result<std::vector<memory::Embedding>> vectors = embedder_->EmbedBatch(ctx, texts);
    if (!vectors) {
      log_.Warn("Failed to embed memories stored without an embedding", {{"error", vectors.error()}});
      break;
    }
    for (size_t i = 0; i < missing->size(); ++i) {
      memory::Update change;
      // Vectors are matched to memories by position, so EmbedBatch must return one per text in the
      // given order.
      change.embedding = (*vectors)[i];
      Status st = store_->Update(ctx, (*missing)[i].id, &change);
      if (!st && !Is(st.error(), memory::kErrNotFound)) {  // a memory deleted meanwhile needs none
        log_.Warn("Failed to store the embedding of a memory", {{"error", st.error()}});
        return;
      }
    }
    filled += static_cast<int64_t>(missing->size());
  }
  if (filled > 0) log_.Info("Memories stored without an embedding were embedded", {{"count", filled}});
}

bool MemorySystem::EmbedderReady() const { return embedder_->ready(); }

// Returns when the first attempt has ended or the timeout has passed, whichever is sooner. The
// result tells whether the embedder is ready, so false can mean a failed attempt as well as a
// timeout.
bool MemorySystem::WaitUntilLoaded(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  loaded_cv_.wait_for(lock, timeout, [&] { return load_finished_; });
  return embedder_->ready();
}

// The function holds a bare pointer to the slot, so it must not be called after this object is
// gone. An empty query, a closed system or a context that may not read memory gives an empty text,
// not an error, and the run goes on without memories.
gateway::runner::ContextFunc MemorySystem::MemoryContextFn() {
  RetrieverSlot* retriever = retriever_.get();
  return [retriever](const Context& ctx, std::string_view query) -> Result<std::string> {
    if (query.empty() || !retriever->ready() || !memory::tools::MayReadMemory(ctx)) return std::string();
    Result<std::vector<memory::RetrievalResult>> recalled =
        retriever->Retrieve(ctx, query, nullptr, memory::tools::kRecallBudget);
    if (!recalled) return Fail(recalled.error());
    return memory::FormatForPrompt(*recalled);
  };
}

gateway::runner::ExtractionFunc MemorySystem::ExtractionFn(std::shared_ptr<llm::Provider> provider, std::string model) {
  // An empty function tells the caller that there is no extraction; CoderTranscript tests for it.
  if (provider == nullptr) return {};
  auto extractor = std::make_shared<memory::extraction::Extractor>(
      provider.get(), store_.get(), embedder_.get(), redactor_.get(),
      memory::extraction::Config{.model = std::move(model),
                                 .max_tokens = 1024,
                                 .min_confidence = 0.6,
                                 .max_extractions = 5},
      log_);
  // The extractor was given only a raw provider pointer, so the closure holds the shared_ptr to
  // keep the provider alive. Readiness is asked for on each turn, which lets a function made
  // before the load begin to work after it.
  return [extractor, provider = std::move(provider), ready = ExtractionReady()](
             const Context& ctx, std::string_view session_key, std::string_view run_id, std::string_view user_text,
             std::string_view assistant_text) {
    if (!ready(ctx)) return;
    extractor->ExtractFromTurn(ctx, session_key, run_id, user_text, assistant_text);
  };
}

gateway::runner::ExtractionGate MemorySystem::ExtractionReady() {
  EmbedderSlot* embedder = embedder_.get();
  return [embedder](const Context& ctx) { return embedder->ready() && memory::tools::MayWriteMemory(ctx); };
}

void MemorySystem::RegisterTools(platform::Toolkit& toolkit) {
  Status st = toolkit.RegisterAll(memory::tools::AllDefs(),
                                  memory::tools::AllFuncs(*store_, embedder_.get(), retriever_.get(), redactor_.get()));
  // The prompt block is added only after registration has worked, so the model is not told of
  // tools it cannot call.
  if (!st) {
    log_.Error("Failed to register memory tools in platform toolkit", {{"error", st.error()}});
    return;
  }
  toolkit.AddPromptBlock(std::string(memory::tools::PromptBlock()));
}

// A null provider stops the running job and starts none. Before the embedder is loaded the
// settings are merely kept, and Load starts the job with them.
void MemorySystem::RestartConsolidation(std::shared_ptr<llm::Provider> provider, std::string model) {
  // The new settings, the old job's removal and the new job's start are one
  // step under mu_: a load that ends at any moment either started its job
  // before it (which is replaced here) or starts it after, with these
  // settings. The old job, declared before the lock, is stopped after the
  // lock is released; until its thread ends it keeps its own provider.
  std::unique_ptr<RunningConsolidation> old;
  std::lock_guard lock(mu_);
  consolidation_provider_ = std::move(provider);
  consolidation_model_ = std::move(model);
  old = std::move(consolidation_);
  StartConsolidationLocked();
}

// The caller must hold mu_. Does nothing while a job exists, which is why RestartConsolidation
// moves the old one out first.
void MemorySystem::StartConsolidationLocked() {
  if (closed_ || consolidation_provider_ == nullptr || !embedder_->ready() || consolidation_) return;
  consolidation_ = std::make_unique<RunningConsolidation>();
  RunningConsolidation& running = *consolidation_;
  // The job refers to *running.provider, so this share keeps the provider alive even after the
  // settings have moved on to another.
  running.provider = consolidation_provider_;
  running.job = std::make_unique<memory::consolidation::Job>(
      *store_, embedder_.get(), *running.provider,
      memory::consolidation::Config{.similarity_threshold = 0.85,
                                    .min_cluster_size = 2,
                                    .max_memories = 500,
                                    .model = consolidation_model_,
                                    .interval = options_.consolidation_interval},
      log_);
  // A context of its own lets one job be cancelled for replacement while the rest goes on;
  // cancelling ctx_ in Close ends it as well.
  auto [ctx, cancel] = WithCancel(ctx_);
  running.cancel = std::move(cancel);
  running.thread = std::jthread([job = running.job.get(), ctx = ctx] { job->StartPeriodic(ctx); });
  log_.Info("Memory consolidation job (re)started", {{"interval", FormatDuration(options_.consolidation_interval)}});
}

// Cancelling comes first, since the join would otherwise wait for a periodic loop that was never
// told to end.
MemorySystem::RunningConsolidation::~RunningConsolidation() {
  if (cancel) cancel();
  if (thread.joinable()) thread.join();  // before the job and its provider go
}

void MemorySystem::StopConsolidation() {
  std::unique_ptr<RunningConsolidation> old;  // stopped after the lock is released
  std::lock_guard lock(mu_);
  old = std::move(consolidation_);
}

// A second call returns at once, so the destructor may follow an explicit Close. closed_ is set
// before anything is stopped, so neither a late load nor a restart can start another job.
void MemorySystem::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  cancel_();
  // The threads use the slots and the embedder, so they are joined before the slots are emptied
  // and the local embedder is closed.
  if (load_thread_.joinable()) load_thread_.join();
  StopConsolidation();
  if (expiration_thread_.joinable()) expiration_thread_.join();
  embedder_->Set(nullptr);
  retriever_->Set(nullptr);
  std::lock_guard lock(mu_);
  // Null if no load ever succeeded.
  if (loaded_.local) loaded_.local->Close();
}

// The recall hook is built once and reused for each run. After Close the result is nullopt, and
// the hook is not called.
coder::embed::BeforeRun MemorySystem::CoderBeforeRun() {
  RetrieverSlot* retriever = retriever_.get();
  auto recall = memory::tools::CoderBeforeRunHook<coder::embed::BeforeRunResult>(retriever, log_);
  return [retriever, recall = std::move(recall)](const Context& ctx, std::string_view prompt,
                                                 std::string_view system_prompt,
                                                 int history_len) -> Result<std::optional<coder::embed::BeforeRunResult>> {
    if (!retriever->ready()) return std::optional<coder::embed::BeforeRunResult>();
    return recall(ctx, prompt, system_prompt, history_len);
  };
}

agent::coder::TranscriptHookFn MemorySystem::CoderTranscript(std::shared_ptr<llm::Provider> provider,
                                                             std::string model) {
  memory::tools::TurnExtractor extract = ExtractionFn(std::move(provider), std::move(model));
  if (!extract) return {};
  // Held by shared_ptr so that copies of the returned function work on the same extractions
  // object.
  auto extractions = std::make_shared<memory::tools::CoderExtractions>(std::move(extract), log_,
                                                                      std::chrono::seconds(60), ExtractionReady());
  return [extractions](const Context& run_ctx, const std::string& session_key, const std::string& run_id) {
    return memory::tools::CoderTranscriptHook<coder::embed::TranscriptLine>(*extractions, run_ctx, session_key,
                                                                            run_id);
  };
}

// The extensions keep a bare pointer to the memory system, so it must outlive them and the runners
// built from them.
void ExtendRunners(MemorySystem& memory, RunnerExtensions& extensions) {
  MemorySystem* m = &memory;
  extensions.refresh.push_back(
      [m](const BuildContext& b) { RestartMemoryConsolidation(*m, *b.config, b.provider, *b.providers); });
  extensions.toolkit.push_back([m](platform::Toolkit& toolkit, const BuildContext&) { m->RegisterTools(toolkit); });
  extensions.coder_before_run.push_back(
      [m](const BuildContext&) -> std::optional<coder::embed::BeforeRun> { return m->CoderBeforeRun(); });
  extensions.coder_transcript.push_back([m](const BuildContext& b) {
    // find is used because the configured provider may be absent from the map. It then passes
    // null, and CoderTranscript returns an empty hook.
    auto it = b.providers->find(b.provider.provider);
    return m->CoderTranscript(it != b.providers->end() ? it->second : nullptr, b.provider.model);
  });
}

// The model may have its own setting, but the provider is the main one either way. With
// memory.consolidation_model empty and a main model "m1", the job runs with "m1". A provider
// missing from the map is passed as null, which leaves consolidation stopped.
void RestartMemoryConsolidation(MemorySystem& memory, const config::Manager& config, const ProviderEnv& main,
                                const ProviderMap& providers) {
  auto it = providers.find(main.provider);
  std::string model = config.GetString("memory.consolidation_model");
  if (model.empty()) model = main.model;
  memory.RestartConsolidation(it != providers.end() ? it->second : nullptr, std::move(model));
}

}  // namespace ostrel::app
