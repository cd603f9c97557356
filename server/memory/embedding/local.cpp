/*
 * Turns texts into unit-length vectors by running an ONNX graph in this process. NewLocal prepares
 * the models directory, has EnsureModel fetch the model if it is not installed, and hands the
 * directory to OpenLocal, which builds the session, checks the graph's input names and loads the
 * tokenizer. A fresh download goes through OpenLocal twice: once as the check before it is
 * installed, then for real. Embed goes through EmbedBatch, which cuts the texts into chunks for
 * RunChunk, where tokenising, inference and pooling happen. RunChunk and Close share the model
 * under one mutex, so the model cannot be released during a run.
 */
#include "server/memory/embedding/local.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>
#include <system_error>
#include <utility>

#include "lib/runtime/scope_exit.h"

namespace ostrel::memory::embedding {
namespace {

namespace fs = std::filesystem;

// Compared exactly with the names the graph reports, so a graph that calls its inputs anything
// else is refused by OpenLocal.
constexpr const char* kInputIds = "input_ids";
constexpr const char* kAttentionMask = "attention_mask";
constexpr const char* kTokenTypeIds = "token_type_ids";
constexpr const char* kLastHiddenState = "last_hidden_state";

// Scales `v` to unit length (a zero vector stays zero).
void Normalize(float* v, size_t n) {
  // Summed in double so that adding several hundred small float squares loses little precision.
  // For {3, 4} the sum is 25, the norm 5 and the result {0.6, 0.8}.
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<double>(v[i]) * v[i];
  const double norm = std::sqrt(sum);
  // Without this return a zero vector would be divided by zero and become NaN.
  if (norm <= 0) return;
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(v[i] / norm);
}

// Debian's ONNX Runtime carries the ONNX operator schemas twice (its own copy
// and the shared libonnx), so the first session of a process writes one
// "Schema error: ... already registered" line per operator to std::cerr,
// several hundred in all. While a session is created those lines are caught
// and dropped; anything else written to std::cerr meanwhile is passed on.
std::unique_ptr<Ort::Session> CreateSession(Ort::Env& env, const std::string& path,
                                            const Ort::SessionOptions& so) {
  // The buffer of std::cerr belongs to the whole process. Two overlapping swaps could save each
  // other's temporary buffer as the original and leave std::cerr pointing at a destroyed stream.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::ostringstream caught;
  std::streambuf* const original = std::cerr.rdbuf(caught.rdbuf());
  // Declared after `caught`, so it runs while that buffer still exists, and it also runs when the
  // session constructor throws. The original buffer goes back first; otherwise the replayed lines
  // would land in `caught` again.
  ScopeExit restore{[original, &caught] {
    std::cerr.rdbuf(original);
    std::istringstream lines(caught.str());
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("Schema error: ") || line.find("already registered") == std::string::npos) {
        std::cerr << line << '\n';
      }
    }
  }};
  return std::make_unique<Ort::Session>(env, path.c_str(), so);
}

}  // namespace

// The inference session with what it needs to run: the graph's inputs that
// this embedder feeds, the output it reads, and the tokenizer.
struct LocalEmbedder::Model {
  // Failures come back as errors; the runtime's own log would repeat them.
  Ort::Env env{ORT_LOGGING_LEVEL_FATAL, "ostrel-embeddings"};
  // Declared after `env` so that it is destroyed before it: a session must not outlive its
  // environment.
  std::unique_ptr<Ort::Session> session;
  std::vector<std::string> inputs;  // among input_ids, attention_mask, token_type_ids
  std::string output;
  std::unique_ptr<WordPieceTokenizer> tokenizer;
};

LocalEmbedder::LocalEmbedder(std::unique_ptr<Model> model, std::function<void(size_t)> on_chunk)
    : on_chunk_(std::move(on_chunk)), model_(std::move(model)) {}

LocalEmbedder::~LocalEmbedder() { Close(); }

// Taking the mutex makes this wait for a running chunk. A batch with chunks still to go then fails
// at its next one, because RunChunk tests `closed_` before it touches the model.
void LocalEmbedder::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  model_.reset();
}

Result<Embedding> LocalEmbedder::Embed(const Context& ctx, std::string_view text) {
  Result<std::vector<Embedding>> batch = EmbedBatch(ctx, {std::string(text)});
  if (!batch) return Fail(batch.error());
  if (batch->empty()) return Fail(kErrEmbeddingFailed);
  return std::move(batch->front());
}

Result<std::vector<Embedding>> LocalEmbedder::EmbedBatch(const Context& ctx,
                                                         const std::vector<std::string>& texts) {
  std::vector<Embedding> out;
  if (texts.empty()) return out;
  out.reserve(texts.size());
  // 70 texts run as chunks of 32, 32 and 6. The lock is taken inside RunChunk, not here, so other
  // callers can get in between chunks.
  for (size_t start = 0; start < texts.size(); start += kChunkSize) {
    if (std::optional<Error> err = ctx.Err()) return Fail(*err);
    const size_t end = std::min(texts.size(), start + kChunkSize);
    std::vector<std::string> chunk;
    chunk.reserve(end - start);
    for (size_t i = start; i < end; ++i) {
      chunk.push_back(texts[i].empty() ? std::string(" ") : texts[i]);  // never an empty input
    }
    Result<std::vector<Embedding>> vectors = RunChunk(chunk);
    // Vectors of earlier chunks are dropped with `out`, so the caller gets the whole batch or an
    // error.
    if (!vectors) return Fail(vectors.error());
    for (Embedding& v : *vectors) out.push_back(std::move(v));
  }
  return out;
}

Result<std::vector<Embedding>> LocalEmbedder::RunChunk(const std::vector<std::string>& texts) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(EmbeddingFailed("embedder is closed"));
  if (on_chunk_) on_chunk_(texts.size());
  Model& m = *model_;

  // Token ids padded to the longest text of the chunk; the mask marks the
  // real tokens.
  std::vector<std::vector<int64_t>> encoded;
  encoded.reserve(texts.size());
  // Starts at 1 so that the sequence dimension of the tensors is never zero.
  size_t longest = 1;
  for (const std::string& t : texts) {
    encoded.push_back(m.tokenizer->Encode(t));
    longest = std::max(longest, encoded.back().size());
  }
  const size_t batch = texts.size();
  // Flat row-major arrays, one row of `longest` entries per text. With texts of 5 and 3 tokens,
  // `longest` is 5, the second row starts at index 5, and its mask reads 1 1 1 0 0.
  std::vector<int64_t> ids(batch * longest, m.tokenizer->pad_id());
  std::vector<int64_t> mask(batch * longest, 0);
  // Stays all zero because each text is a single segment, not a pair.
  std::vector<int64_t> types(batch * longest, 0);
  for (size_t b = 0; b < batch; ++b) {
    std::copy(encoded[b].begin(), encoded[b].end(), ids.begin() + static_cast<ptrdiff_t>(b * longest));
    std::fill_n(mask.begin() + static_cast<ptrdiff_t>(b * longest), encoded[b].size(), 1);
  }

  std::vector<Embedding> out;
  try {
    const Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const std::array<int64_t, 2> shape{static_cast<int64_t>(batch), static_cast<int64_t>(longest)};
    std::vector<Ort::Value> values;
    std::vector<const char*> names;
    for (const std::string& name : m.inputs) {
      // OpenLocal admits just three input names, so the last branch can only mean token_type_ids.
      std::vector<int64_t>& data = name == kInputIds ? ids : name == kAttentionMask ? mask : types;
      // The tensor wraps the vector's memory without copying it, so `ids`, `mask` and `types` must
      // stay alive and unresized until Run returns.
      values.push_back(Ort::Value::CreateTensor<int64_t>(mem, data.data(), data.size(),
                                                         shape.data(), shape.size()));
      names.push_back(name.c_str());
    }
    const char* output = m.output.c_str();
    std::vector<Ort::Value> results = m.session->Run(Ort::RunOptions{nullptr}, names.data(),
                                                     values.data(), values.size(), &output, 1);
    const Ort::TensorTypeAndShapeInfo info = results[0].GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      return Fail(EmbeddingFailed("model output is not float"));
    }
    const std::vector<int64_t> dims = info.GetShape();
    const float* data = results[0].GetTensorData<float>();
    // The rank decides whether pooling is still to be done: three dimensions hold one vector per
    // token, two hold one per text.
    if (dims.size() == 3) {
      // [batch, sequence, hidden]: mean over the tokens the mask marks.
      if (dims[0] != static_cast<int64_t>(batch) || dims[1] != static_cast<int64_t>(longest) ||
          dims[2] != kDimensions) {
        return Fail(EmbeddingFailed("unexpected model output shape"));
      }
      for (size_t b = 0; b < batch; ++b) {
        Embedding v(kDimensions, 0.0f);
        // Real tokens fill the front of each row, so stopping at this count skips the padding just
        // as the mask would. For b = 1, longest = 5 and s = 2, the token's values start at (5 + 2)
        // * 384 = 2688.
        const size_t tokens = encoded[b].size();
        for (size_t s = 0; s < tokens; ++s) {
          const float* row = data + (b * longest + s) * kDimensions;
          for (int d = 0; d < kDimensions; ++d) v[d] += row[d];
        }
        for (float& x : v) x /= static_cast<float>(tokens);
        Normalize(v.data(), v.size());
        out.push_back(std::move(v));
      }
    } else if (dims.size() == 2) {
      // One vector per text already.
      if (dims[1] != kDimensions) return Fail(EmbeddingFailed("unexpected model output shape"));
      for (int64_t b = 0; b < dims[0]; ++b) {
        Embedding v(data + b * kDimensions, data + (b + 1) * kDimensions);
        Normalize(v.data(), v.size());
        out.push_back(std::move(v));
      }
    } else {
      return Fail(EmbeddingFailed("unexpected model output shape"));
    }
  } catch (const Ort::Exception& e) {
    return Fail(EmbeddingFailed(e.what()));
  }
  // The two-dimensional branch takes its row count from the model, so a count that differs from
  // the number of texts is caught here.
  if (out.size() != texts.size()) {
    return Fail(EmbeddingFailed("expected " + std::to_string(texts.size()) + " embeddings, got " +
                                std::to_string(out.size())));
  }
  return out;
}

// Uses only the thread count and `on_chunk` from the options; the models directory and hub
// settings play no part here.
Result<std::unique_ptr<LocalEmbedder>> OpenLocal(const fs::path& model_dir, LocalOptions options) {
  auto model = std::make_unique<LocalEmbedder::Model>();
  try {
    Ort::SessionOptions so;
    so.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    if (options.intra_op_threads > 0) so.SetIntraOpNumThreads(options.intra_op_threads);
    const std::string path = (model_dir / kOnnxFile).string();
    model->session = CreateSession(model->env, path, so);
  } catch (const Ort::Exception& e) {
    return Fail(Wrap(Error(e.what()), "create inference session"));
  }

  // Everything below fails as the pipeline; the session goes with `model`.
  const std::string what = "create embedding pipeline";
  try {
    Ort::AllocatorWithDefaultOptions alloc;
    bool has_ids = false;
    for (size_t i = 0; i < model->session->GetInputCount(); ++i) {
      // The name is held by a temporary that frees it at the end of this statement, so it is
      // copied into a string.
      const std::string name = model->session->GetInputNameAllocated(i, alloc).get();
      if (name == kInputIds || name == kAttentionMask || name == kTokenTypeIds) {
        model->inputs.push_back(name);
        has_ids = has_ids || name == kInputIds;
      } else {
        // Refused at opening, since a run would have no value to supply for such an input.
        return Fail(Wrap(Error("model input " + name + " is not one this embedder feeds"), what));
      }
    }
    // The mask and token types are optional: RunChunk feeds whichever of them the graph declares.
    if (!has_ids) return Fail(Wrap(Error("model has no input_ids input"), what));
    const size_t outputs = model->session->GetOutputCount();
    if (outputs == 0) return Fail(Wrap(Error("model has no output"), what));
    // The first output is the fallback; last_hidden_state replaces it wherever it stands in the
    // list.
    model->output = model->session->GetOutputNameAllocated(0, alloc).get();
    for (size_t i = 0; i < outputs; ++i) {
      const std::string name = model->session->GetOutputNameAllocated(i, alloc).get();
      if (name == kLastHiddenState) model->output = name;
    }
  } catch (const Ort::Exception& e) {
    return Fail(Wrap(Error(e.what()), what));
  }
  Result<std::unique_ptr<WordPieceTokenizer>> tokenizer = LoadTokenizer(model_dir / kTokenizerFile);
  if (!tokenizer) return Fail(Wrap(tokenizer.error(), what));
  model->tokenizer = std::move(*tokenizer);
  // The constructor is private and reachable here through friendship, which std::make_unique does
  // not have.
  return std::unique_ptr<LocalEmbedder>(
      new LocalEmbedder(std::move(model), std::move(options.on_chunk)));
}

Result<std::unique_ptr<LocalEmbedder>> NewLocal(const Context& ctx, LocalOptions options) {
  std::error_code ec;
  const bool created = fs::create_directories(options.models_dir, ec);
  if (ec) return Fail(Wrap(OsError("mkdir", options.models_dir.string(), ec.value()),
                           "create model directory"));
  // A directory made here is private; one the user made keeps its mode.
  if (created) fs::permissions(options.models_dir, fs::perms::owner_all, ec);
  // A check supplied by the caller is kept in place of this one. EnsureModel runs it on new
  // downloads only; a model already installed is first opened by the final OpenLocal.
  if (!options.hub.verify) {
    // A download is installed only once it opens as a model.
    options.hub.verify = [](const fs::path& dir) -> Status {
      // Default options keep the caller's `on_chunk` out of this trial opening, which creates the
      // session and tokenizer but embeds nothing.
      Result<std::unique_ptr<LocalEmbedder>> opened = OpenLocal(dir, LocalOptions{});
      if (!opened) return Fail(opened.error());
      (*opened)->Close();
      return OkStatus();
    };
  }
  Result<fs::path> dir = EnsureModel(ctx, options.models_dir, options.hub);
  if (!dir) return Fail(Wrap(dir.error(), "ensure embedding model"));
  return OpenLocal(*dir, std::move(options));
}

}  // namespace ostrel::memory::embedding
