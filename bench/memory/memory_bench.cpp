// Speed of the memory system, printed as plain lines:
//
//   embed      LocalEmbedder embeddings per second over batches of mixed
//              sentences, and the same batches, tokenised beforehand, run
//              through a bare ONNX Runtime session of the same model; the
//              ratio shows what tokenising, pooling and locking cost. The
//              real model is used when it is installed under
//              $OSTREL_IO_MODELS_DIR/BAAI_bge-small-en-v1.5, else the tiny
//              test model.
//   retrieve   HybridRetriever::Retrieve p50 and p95 over --memories rows
//              (100,000 by default) with random 384-value embeddings, on a
//              throwaway database of the PostgreSQL test cluster (run it
//              under testing/pg_test_cluster run ...). The query vectors
//              are random too, so the figures are the database's and the
//              fusion's, not the model's. The access counts a recall
//              queues are written before the next recall starts, and the
//              time that takes is printed apart. The table is vacuumed
//              after the load, as a store that grew over time has been by
//              autovacuum: unvacuumed, autovacuum's first pass over the
//              rows just loaded ran during the first recalls and was most
//              of their tail. --fillfactor=N loads the rows into pages
//              filled to N percent instead of the schema's 70, the room
//              the access counts' new row versions take on the same page.
//              The last line is the text search of one word that an
//              eighth of the memories hold, which ranks all of them.
//
// The tiny model and the database fixture come from testing/, so the bench
// is built where the tests are; for figures worth quoting, an optimised
// build without sanitizers:
//
//   cmake -S . -B build/relbench -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_BUILD_TESTS=ON
//   cmake --build build/relbench --target memory_bench
//   build/relbench/bench/memory/memory_bench embed --texts=256 --rounds=5
//   testing/pg_test_cluster run build/relbench/bench/memory/memory_bench retrieve

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/context.h"
#include "server/db/migrate.h"
#include "server/db/pool.h"
#include "server/memory/embedding/local.h"
#include "server/memory/embedding/tokenizer.h"
#include "server/memory/postgres/pg_store.h"
#include "server/memory/retrieval/hybrid.h"
#include "testing/fakes/modelhub/fake_model_hub.h"
#include "testing/pg.h"

namespace {

namespace fs = std::filesystem;
using namespace ostrel;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kWords[] = {
    "the",  "owner", "prefers", "dark",   "mode", "meeting", "tuesday", "deploys", "go",
    "through", "review", "coffee", "tea",  "music", "travel", "plans", "for", "spring",
    "budget", "report", "is",     "due",  "on",   "friday",  "and",    "needs",  "charts"};

int Flag(int argc, char** argv, std::string_view name, int fallback) {
  const std::string prefix = "--" + std::string(name) + "=";
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with(prefix)) return std::atoi(a.substr(prefix.size()).data());
  }
  return fallback;
}

std::vector<std::string> Sentences(size_t n, std::mt19937& rng) {
  std::uniform_int_distribution<size_t> word(0, std::size(kWords) - 1);
  std::uniform_int_distribution<int> length(4, 40);
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    std::string s;
    for (int w = length(rng); w > 0; --w) {
      if (!s.empty()) s += ' ';
      s += kWords[word(rng)];
    }
    out.push_back(std::move(s));
  }
  return out;
}

fs::path ModelDirToUse(bool& real) {
  if (const char* dir = std::getenv("OSTREL_IO_MODELS_DIR")) {
    const fs::path p = fs::path(dir) / "BAAI_bge-small-en-v1.5";
    if (fs::exists(p / "model.onnx")) {
      real = true;
      return p;
    }
  }
  real = false;
  return ::ostrel::testing::TinyModelDir();
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int RunEmbed(int argc, char** argv) {
  const size_t texts_n = static_cast<size_t>(Flag(argc, argv, "texts", 256));
  const int rounds = Flag(argc, argv, "rounds", 5);
  bool real = false;
  const fs::path dir = ModelDirToUse(real);
  std::printf("model: %s (%s)\n", dir.c_str(), real ? "installed model" : "tiny test model");

  std::mt19937 rng(42);
  const std::vector<std::string> texts = Sentences(texts_n, rng);
  const Context ctx = Context::Background();

  Result<std::unique_ptr<memory::embedding::LocalEmbedder>> local =
      memory::embedding::OpenLocal(dir, {});
  if (!local) {
    std::fprintf(stderr, "open model: %s\n", local.error().message().c_str());
    return 1;
  }
  (void)(*local)->EmbedBatch(ctx, texts);  // warm-up
  Clock::time_point start = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    Result<std::vector<memory::Embedding>> v = (*local)->EmbedBatch(ctx, texts);
    if (!v) {
      std::fprintf(stderr, "embed: %s\n", v.error().message().c_str());
      return 1;
    }
  }
  const double local_rate = static_cast<double>(texts_n * rounds) / Seconds(Clock::now() - start);

  // The same chunks, tokenised and padded once, through a bare session.
  Result<std::unique_ptr<memory::embedding::WordPieceTokenizer>> tok =
      memory::embedding::LoadTokenizer(dir / "tokenizer.json");
  if (!tok) {
    std::fprintf(stderr, "%s\n", tok.error().message().c_str());
    return 1;
  }
  struct Batch {
    std::vector<int64_t> ids, mask, types;
    std::array<int64_t, 2> shape;
  };
  std::vector<Batch> batches;
  for (size_t s = 0; s < texts.size(); s += memory::embedding::kChunkSize) {
    const size_t e = std::min(texts.size(), s + memory::embedding::kChunkSize);
    std::vector<std::vector<int64_t>> enc;
    size_t longest = 1;
    for (size_t i = s; i < e; ++i) {
      enc.push_back((*tok)->Encode(texts[i]));
      longest = std::max(longest, enc.back().size());
    }
    Batch b;
    b.shape = {static_cast<int64_t>(enc.size()), static_cast<int64_t>(longest)};
    b.ids.assign(enc.size() * longest, (*tok)->pad_id());
    b.mask.assign(enc.size() * longest, 0);
    b.types.assign(enc.size() * longest, 0);
    for (size_t i = 0; i < enc.size(); ++i) {
      std::copy(enc[i].begin(), enc[i].end(), b.ids.begin() + static_cast<ptrdiff_t>(i * longest));
      std::fill_n(b.mask.begin() + static_cast<ptrdiff_t>(i * longest), enc[i].size(), 1);
    }
    batches.push_back(std::move(b));
  }
  Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "bench");
  Ort::SessionOptions so;
  so.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  Ort::Session session(env, (dir / "model.onnx").c_str(), so);
  Ort::AllocatorWithDefaultOptions alloc;
  std::vector<std::string> inputs;
  for (size_t i = 0; i < session.GetInputCount(); ++i) {
    inputs.push_back(session.GetInputNameAllocated(i, alloc).get());
  }
  const std::string output = "last_hidden_state";
  const Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  auto run_all = [&] {
    for (Batch& b : batches) {
      std::vector<Ort::Value> values;
      std::vector<const char*> names;
      for (const std::string& n : inputs) {
        std::vector<int64_t>& d = n == "input_ids" ? b.ids : n == "attention_mask" ? b.mask : b.types;
        values.push_back(Ort::Value::CreateTensor<int64_t>(mem, d.data(), d.size(), b.shape.data(), 2));
        names.push_back(n.c_str());
      }
      const char* out = output.c_str();
      (void)session.Run(Ort::RunOptions{nullptr}, names.data(), values.data(), values.size(), &out, 1);
    }
  };
  run_all();  // warm-up
  start = Clock::now();
  for (int r = 0; r < rounds; ++r) run_all();
  const double ort_rate = static_cast<double>(texts_n * rounds) / Seconds(Clock::now() - start);

  std::printf("LocalEmbedder: %.1f embeddings/s (%zu texts x %d rounds, chunks of %zu)\n",
              local_rate, texts_n, rounds, memory::embedding::kChunkSize);
  std::printf("ONNX Runtime alone, pre-tokenised: %.1f embeddings/s\n", ort_rate);
  std::printf("ratio LocalEmbedder / ONNX Runtime: %.3f\n", local_rate / ort_rate);
  return 0;
}

// Random query vectors: the figures are the store's and the fusion's.
class RandomEmbedder final : public memory::Embedder {
 public:
  int Dimensions() const override { return 384; }
  Result<memory::Embedding> Embed(const Context&, std::string_view) override {
    std::normal_distribution<float> d;
    memory::Embedding v(384);
    for (float& x : v) x = d(rng_);
    return v;
  }
  Result<std::vector<memory::Embedding>> EmbedBatch(const Context& ctx,
                                                    const std::vector<std::string>& texts) override {
    std::vector<memory::Embedding> out;
    for (const std::string& t : texts) out.push_back(*Embed(ctx, t));
    return out;
  }

 private:
  std::mt19937 rng_{7};
};

int RunRetrieve(int argc, char** argv) {
  const int memories = Flag(argc, argv, "memories", 100000);
  const int queries = Flag(argc, argv, "queries", 200);
  const int fillfactor = Flag(argc, argv, "fillfactor", 0);  // 0: the schema's
  Result<::ostrel::testing::PgCluster> cluster = ::ostrel::testing::TestClusterFromEnv();
  if (!cluster) {
    std::fprintf(stderr, "retrieve: %s (run under testing/pg_test_cluster run)\n",
                 cluster.error().message().c_str());
    return 1;
  }
  Result<std::unique_ptr<::ostrel::testing::PgDatabase>> database =
      ::ostrel::testing::PgDatabase::Create(*cluster, {.name_hint = "memory_bench"});
  if (!database) {
    std::fprintf(stderr, "create database: %s\n", database.error().message().c_str());
    return 1;
  }
  const Context ctx = Context::Background();
  Result<std::unique_ptr<db::Pool>> pool = db::NewPool(ctx, (*database)->AdminParams().ConnInfo());
  if (!pool) {
    std::fprintf(stderr, "%s\n", pool.error().message().c_str());
    return 1;
  }
  if (Status s = db::Migrate(ctx, **pool); !s) {
    std::fprintf(stderr, "migrate: %s\n", s.error().message().c_str());
    return 1;
  }

  std::printf("loading %d memories...\n", memories);
  Clock::time_point start = Clock::now();
  // Rows first, the HNSW index after: building it once is far quicker than
  // growing it row by row, and quicker still when its graph fits in
  // maintenance_work_mem (about 2.5 KB a memory; past that the build goes on
  // on disk, many times slower: 512 MB at 1,000,000 had not finished after
  // 17 minutes).
  const int64_t index_mb = std::max<int64_t>(512, static_cast<int64_t>(memories) * 5 / 2 / 1024);
  const std::string load =
      "SET maintenance_work_mem = '" + std::to_string(index_mb) + "MB';" +
      (fillfactor > 0 ? "ALTER TABLE memories SET (fillfactor = " + std::to_string(fillfactor) + ");" : "") +
      "DROP INDEX idx_memories_embedding;"
      "INSERT INTO memories (content, type, embedding, tags, confidence) "
      "SELECT 'memory ' || i || ' about ' || "
      "(ARRAY['tea','coffee','deploys','meetings','travel','music','books','code'])[1 + i % 8] "
      "|| ' and ' || md5(i::text), 'fact', "
      "(SELECT array_agg(random()::real - 0.5) FROM generate_series(1, 384) WHERE i > 0)::vector, "
      "ARRAY['t' || (i % 10)], 0.8 "
      "FROM generate_series(1, " + std::to_string(memories) + ") AS i;"
      "CREATE INDEX idx_memories_embedding ON memories USING hnsw (embedding vector_cosine_ops) "
      "WITH (m = 16, ef_construction = 64);";
  if (Status s = (*database)->Exec(load); !s) {
    std::fprintf(stderr, "load: %s\n", s.error().message().c_str());
    return 1;
  }
  // A statement of its own: VACUUM does not run inside the load's implicit
  // transaction.
  if (Status s = (*database)->Exec("VACUUM ANALYZE memories"); !s) {
    std::fprintf(stderr, "vacuum: %s\n", s.error().message().c_str());
    return 1;
  }
  std::printf("loaded, indexed and vacuumed in %.1f s (fillfactor %s)\n", Seconds(Clock::now() - start),
              fillfactor > 0 ? std::to_string(fillfactor).c_str() : "of the schema");

  memory::postgres::PgStore store(**pool);
  RandomEmbedder embedder;
  memory::retrieval::HybridRetriever retriever(store, embedder);
  std::mt19937 rng(3);
  const std::vector<std::string> texts = Sentences(static_cast<size_t>(queries) + 20, rng);
  auto pct = [](std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
  };
  // One Retrieve per text; false when one fails.
  auto pass = [&](const char* label) {
    std::vector<double> ms, count_ms;
    size_t hits = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
      const Clock::time_point t0 = Clock::now();
      Result<std::vector<memory::RetrievalResult>> r = retriever.Retrieve(ctx, texts[i], nullptr, 4000);
      const Clock::time_point t1 = Clock::now();
      if (!r) {
        std::fprintf(stderr, "retrieve: %s\n", r.error().message().c_str());
        return false;
      }
      // Recall runs once per turn, so the next one does not meet a backlog
      // of access counts; their writing is timed apart.
      retriever.Flush();
      if (i >= 20) {  // the first ones warm the caches
        ms.push_back(Seconds(t1 - t0) * 1000);
        count_ms.push_back(Seconds(Clock::now() - t1) * 1000);
        hits += r->size();
      }
    }
    std::printf("Retrieve over %d memories, %zu queries (%s): p50 %.2f ms, p95 %.2f ms (%.1f results each)\n",
                memories, ms.size(), label, pct(ms, 0.50), pct(ms, 0.95),
                static_cast<double>(hits) / static_cast<double>(ms.size()));
    std::printf("  access counts written after each recall: p50 %.2f ms, p95 %.2f ms\n", pct(count_ms, 0.5),
                pct(count_ms, 0.95));
    return true;
  };
  if (!pass("first pass")) return 1;

  // Where the time goes: each search alone, over the same queries.
  std::vector<double> vector_ms, text_ms;
  for (size_t i = 20; i < texts.size(); ++i) {
    const memory::Embedding q = *embedder.Embed(ctx, texts[i]);
    Clock::time_point t0 = Clock::now();
    (void)store.VectorSearch(ctx, q, memory::retrieval::kSearchDepth, nullptr);
    Clock::time_point t1 = Clock::now();
    (void)store.TextSearch(ctx, texts[i], memory::retrieval::kSearchDepth, nullptr);
    Clock::time_point t2 = Clock::now();
    vector_ms.push_back(Seconds(t1 - t0) * 1000);
    text_ms.push_back(Seconds(t2 - t1) * 1000);
  }
  std::printf("  VectorSearch alone: p50 %.2f ms, p95 %.2f ms\n", pct(vector_ms, 0.5), pct(vector_ms, 0.95));
  std::printf("  TextSearch alone:   p50 %.2f ms, p95 %.2f ms\n", pct(text_ms, 0.5), pct(text_ms, 0.95));
  // The same texts again, now that the searches alone have seen them.
  if (!pass("second pass")) return 1;

  // The random texts ask for words no memory holds all of. One word that an
  // eighth of the memories hold is ranked over every one of them, each read
  // from its row (last: it fills the caches with rows).
  std::vector<double> common_ms;
  for (int round = 0; round < 5; ++round) {
    for (std::string_view word : {"tea", "coffee", "deploys", "meetings", "travel", "music", "books", "code"}) {
      const Clock::time_point t0 = Clock::now();
      (void)store.TextSearch(ctx, word, memory::retrieval::kSearchDepth, nullptr);
      common_ms.push_back(Seconds(Clock::now() - t0) * 1000);
    }
  }
  std::printf("  TextSearch of a word in 1 of 8 memories: p50 %.2f ms, p95 %.2f ms\n", pct(common_ms, 0.5),
              pct(common_ms, 0.95));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 && !std::string_view(argv[1]).starts_with("--") ? argv[1] : "";
  if (mode == "embed") return RunEmbed(argc, argv);
  if (mode == "retrieve") return RunRetrieve(argc, argv);
  if (mode.empty()) {
    const int e = RunEmbed(argc, argv);
    return e != 0 ? e : RunRetrieve(argc, argv);
  }
  std::fprintf(stderr,
               "usage: memory_bench [embed|retrieve] [--texts=N --rounds=N --memories=N --queries=N "
               "--fillfactor=N]\n");
  return 2;
}
