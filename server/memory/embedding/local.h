#pragma once

// LocalEmbedder runs the sentence-embedding model "BAAI/bge-small-en-v1.5"
// (ONNX, 384 dimensions) inside the server process, on the CPU, with ONNX
// Runtime. The model files are fetched from the model hub the first time and
// kept in a model directory; afterwards no network is needed.
//
// Each text is tokenised with the model's own tokenizer.json (cut to the
// model's maximum), the batch runs through the graph, the token outputs are
// mean-pooled over the attention mask and the vector is scaled to unit
// length.
//
// Safe from any thread: one inference session, and `mu_` admits one chunk of
// at most 32 texts at a time, so concurrent batches interleave chunk by
// chunk. Close waits for the chunk in progress.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/memory/embedding/hub.h"
#include "server/memory/embedding/tokenizer.h"
#include "server/memory/memory.h"

namespace ostrel::memory::embedding {

inline constexpr int kDimensions = 384;
// Texts per run of the model.
inline constexpr size_t kChunkSize = 32;

struct LocalOptions {
  // Where models are kept (the server: OSTREL_IO_MODELS_DIR, else
  // ~/.ostrel/models). Created with mode 0700 when missing.
  std::filesystem::path models_dir;
  // Where and how the model is fetched when it is not there yet (the server
  // reads the hub's address from OSTREL_IO_MODEL_HUB_URL).
  HubOptions hub;
  // Threads ONNX Runtime may use inside one run; 0 lets it choose.
  int intra_op_threads = 0;
  // Called under the embedder's lock with the size of each chunk just before
  // it runs; for diagnostics and tests. Must not call back into the embedder.
  std::function<void(size_t)> on_chunk;
};

class LocalEmbedder final : public Embedder {
 public:
  ~LocalEmbedder() override;  // Close()

  // memory::Embedder
  // 384, without looking at the model.
  int Dimensions() const override { return kDimensions; }
  // EmbedBatch of the one text.
  Result<Embedding> Embed(const Context& ctx, std::string_view text) override;
  // One unit vector per text, in order; an empty text is embedded as " ".
  // The context is checked before each chunk of 32 and its error returned
  // unwrapped; model failures read "memory: embedding failed: <cause>",
  // "memory: embedding failed: embedder is closed" after Close. Never a
  // partial result.
  Result<std::vector<Embedding>> EmbedBatch(const Context& ctx,
                                            const std::vector<std::string>& texts) override;

  // Releases the model; later embeddings fail. Idempotent.
  void Close();

 private:
  struct Model;
  friend Result<std::unique_ptr<LocalEmbedder>> OpenLocal(const std::filesystem::path& model_dir,
                                                          LocalOptions options);
  LocalEmbedder(std::unique_ptr<Model> model, std::function<void(size_t)> on_chunk);
  Result<std::vector<Embedding>> RunChunk(const std::vector<std::string>& texts);

  const std::function<void(size_t)> on_chunk_;
  std::mutex mu_;
  std::unique_ptr<Model> model_;  // guarded by mu_; null once closed
  bool closed_ = false;           // guarded by mu_
};

// Creates the models directory, makes sure the model is installed (failures
// read "ensure embedding model: <cause>", e.g. "ensure embedding model:
// download model BAAI/bge-small-en-v1.5: ..."; a download that does not open
// as a model is not installed), and opens it ("create
// inference session: <cause>", "create embedding pipeline: <cause>"). `ctx`
// bounds the download.
[[nodiscard]] Result<std::unique_ptr<LocalEmbedder>> NewLocal(const Context& ctx,
                                                              LocalOptions options);

// Opens the model in `model_dir` (model.onnx and tokenizer.json) without any
// download; for the benchmark, which also runs the bare graph.
[[nodiscard]] Result<std::unique_ptr<LocalEmbedder>> OpenLocal(const std::filesystem::path& model_dir,
                                                               LocalOptions options);

}  // namespace ostrel::memory::embedding
