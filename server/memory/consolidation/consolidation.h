#pragma once

// The consolidation job keeps long-term memory small: each pass lists the
// newest memories, groups those whose embeddings are close (greedy
// clustering against a running centroid), asks an LLM to merge each group
// into one memory, stores that memory with origin "consolidation" and
// deletes the members of the group.
//
// A member is deleted only if it is still as it was listed: the deletion
// compares its update time, which moves on every change and every recall, so
// a member recalled or edited while its summary was being written stays
// beside the merged memory.
//
// A Job holds its configuration and borrowed collaborators (the store, the
// embedder, the provider must outlive it); Run and StartPeriodic may be
// called from any thread, one pass at a time per job.

#include <chrono>
#include <string>
#include <vector>

#include "lib/llm/provider.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/memory/memory.h"

namespace ostrel::memory::consolidation {

// A zero field takes its default.
struct Config {
  double similarity_threshold = 0;  // default 0.85: to the cluster's centroid
  int min_cluster_size = 0;         // default 2: a pass needs this many memories listed
  int max_memories = 0;             // default 500: memories listed per pass, newest first
  std::string model;                // of the summarising request
  std::chrono::nanoseconds interval{0};  // default 24 h between passes
};

// A group of similar memories: the seed first, then the others in the order
// they joined. `centroid` is the running mean of their embeddings.
struct Cluster {
  Embedding centroid;
  std::vector<Memory> members;
  double avg_score = 0;  // always 0
};

// The LLM's merged memory.
struct SummaryResult {
  std::string content;
  std::string type;
  std::vector<std::string> tags;
  double confidence = 0;
};

class Job {
 public:
  // `embedder` may be null (merged memories are then stored without an
  // embedding). Records carry "component" "memory-consolidation".
  Job(Store& store, Embedder* embedder, llm::Provider& provider, Config config,
      log::Logger logger = log::Default());

  // One pass. Errors: "list memories: <cause>"; the context's error when it
  // ends between clusters (what was merged stays merged). Failures of one
  // cluster are logged and leave its members as they are.
  [[nodiscard]] Status Run(const Context& ctx);
  // Runs a pass every interval, the first one interval after the start,
  // until `ctx` ends; a failed pass is logged ("consolidation run failed").
  // Blocks: start it on a thread of its own.
  void StartPeriodic(const Context& ctx);

  const Config& config() const { return cfg_; }

 private:
  [[nodiscard]] Result<SummaryResult> SummarizeCluster(const Context& ctx, const Cluster& cluster);

  Store& store_;
  Embedder* const embedder_;
  llm::Provider& provider_;
  const Config cfg_;
  const log::Logger log_;
};

// The cosine similarity of two vectors in 64-bit arithmetic; 0 when their
// lengths differ or are 0, or when either is a zero vector.
double CosineSimilarity(const Embedding& a, const Embedding& b);

// Greedy clustering in the given order: each unassigned memory with an
// embedding seeds a cluster that every later unassigned memory at least
// `threshold` similar to the running centroid joins. Only clusters of two or
// more are returned, in the order of their seeds; memories without an
// embedding are never clustered.
std::vector<Cluster> GreedyCluster(const std::vector<Memory>& memories, double threshold);

// The system prompt of the summarising request.
std::string_view SummarySystemPrompt();

}  // namespace ostrel::memory::consolidation
