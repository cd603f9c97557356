/*
 * Merges groups of similar memories into single ones written by an LLM. Run lists memories from
 * the store, GreedyCluster groups them by embedding, and SummarizeCluster sends a group to the
 * provider and decodes the JSON reply. Run then stores the result before it deletes the members,
 * so a failed summary or a failed store leaves the old memories in place. A cluster that fails is
 * logged and skipped, while a failed listing or an ended context ends the pass with an error.
 * StartPeriodic repeats Run at the configured interval.
 */
#include "server/memory/consolidation/consolidation.h"

#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "lib/runtime/json.h"
#include "lib/runtime/periodic.h"
#include "server/memory/extraction/extractor.h"

namespace ostrel::memory::consolidation {
namespace {

using namespace std::chrono_literals;

// The four keys asked for here are the ones DecodeSummary reads, so a renamed key must change in
// both places.
constexpr std::string_view kSystemPrompt =
    "You are a memory consolidation assistant. Given a group of related memories, produce a single concise "
    "summary that captures all the key information.\n"
    "\n"
    "Output a JSON object with:\n"
    "- \"content\": the consolidated summary (1-3 sentences, self-contained)\n"
    "- \"type\": the most appropriate type from \"fact\", \"preference\", \"decision\", \"entity\", "
    "\"procedure\", \"context\"\n"
    "- \"tags\": combined and deduplicated tags from the original memories\n"
    "- \"confidence\": your confidence this summary is accurate and complete (0.0-1.0)\n"
    "\n"
    "Output ONLY the JSON object, no other text.";

Config WithDefaults(Config c) {
  // Zero means unset, so a threshold of exactly 0 cannot be configured: it becomes 0.85. Negative
  // values pass through unchanged.
  if (c.similarity_threshold == 0) c.similarity_threshold = 0.85;
  if (c.min_cluster_size == 0) c.min_cluster_size = 2;
  if (c.max_memories == 0) c.max_memories = 500;
  if (c.interval == std::chrono::nanoseconds::zero()) c.interval = 24h;
  return c;
}

std::string JoinTags(const std::vector<std::string>& tags) {
  std::string out;
  for (const std::string& t : tags) out += (out.empty() ? "" : ", ") + t;
  return out;
}

// Decodes the merged memory; a null member counts as absent. Throws
// nlohmann's errors for malformed JSON and values of the wrong type.
SummaryResult DecodeSummary(std::string_view span) {
  const nlohmann::json j = nlohmann::json::parse(span);
  // Throws the library's own exception type, so that the single catch in SummarizeCluster covers
  // this case as well as malformed JSON.
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "summary is not a JSON object", &j);
  SummaryResult s;
  // Leaves the default in place when a key is absent or null: a reply without "confidence" yields
  // 0. A present value of the wrong type, such as the string "high" for the confidence, makes
  // get_to throw.
  auto read = [&j](const char* key, auto& out) {
    auto it = j.find(key);
    if (it != j.end() && !it->is_null()) it->get_to(out);
  };
  read("content", s.content);
  read("type", s.type);
  read("tags", s.tags);
  read("confidence", s.confidence);
  return s;
}

}  // namespace

std::string_view SummarySystemPrompt() { return kSystemPrompt; }

double CosineSimilarity(const Embedding& a, const Embedding& b) {
  // Vectors of different lengths count as unrelated instead of as an error, so GreedyCluster can
  // pass in mixed embeddings.
  if (a.size() != b.size() || a.empty()) return 0;
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    na += static_cast<double>(a[i]) * a[i];
    nb += static_cast<double>(b[i]) * b[i];
  }
  const double d = std::sqrt(na) * std::sqrt(nb);
  // A zero vector has norm 0 and would otherwise divide by zero.
  return d == 0 ? 0 : dot / d;
}

// Every seed is compared with the unassigned memories after it. If nothing clusters, 500 embedded
// memories cost 500 * 499 / 2 = 124,750 comparisons. The clusters hold copies, so the input stays
// untouched.
std::vector<Cluster> GreedyCluster(const std::vector<Memory>& memories, double threshold) {
  std::vector<bool> assigned(memories.size(), false);
  std::vector<Cluster> out;
  for (size_t j = 0; j < memories.size(); ++j) {
    if (assigned[j] || memories[j].embedding.empty()) continue;
    assigned[j] = true;
    Cluster c{.centroid = memories[j].embedding, .members = {memories[j]}};
    // Runs forward only: a seed that attracts no one is not offered to later clusters, even if
    // their centroid would lie close to it.
    for (size_t k = j + 1; k < memories.size(); ++k) {
      const Embedding& e = memories[k].embedding;
      if (assigned[k] || e.empty()) continue;
      if (CosineSimilarity(c.centroid, e) < threshold) continue;
      assigned[k] = true;
      c.members.push_back(memories[k]);
      // Lengths can differ here only when the threshold is 0 or less, since such a pair scores 0.
      // The member then joins without moving the centroid, which keeps e[i] below within bounds.
      if (e.size() == c.centroid.size()) {
        // The new member is already in the list, so n includes it. The second member gives c * 1/2
        // + e/2 and the third c * 2/3 + e/3, which keeps the plain mean without summing the
        // members again.
        const float n = static_cast<float>(c.members.size());
        Embedding next(c.centroid.size());
        for (size_t i = 0; i < next.size(); ++i) next[i] = c.centroid[i] * (n - 1) / n + e[i] / n;
        c.centroid = std::move(next);
      }
    }
    if (c.members.size() >= 2) out.push_back(std::move(c));
  }
  return out;
}

// cfg_ is const, so the defaults are filled in here, once, and the other methods read final
// values.
Job::Job(Store& store, Embedder* embedder, llm::Provider& provider, Config config, log::Logger logger)
    : store_(store),
      embedder_(embedder),
      provider_(provider),
      cfg_(WithDefaults(std::move(config))),
      log_(logger.Component("memory-consolidation")) {}

Result<SummaryResult> Job::SummarizeCluster(const Context& ctx, const Cluster& cluster) {
  std::string user = "Related memories to consolidate:\n\n";
  for (size_t i = 0; i < cluster.members.size(); ++i) {
    // Members are numbered from 1 in cluster order, seed first; the tag line is left out for a
    // member without tags.
    const Memory& m = cluster.members[i];
    user += std::to_string(i + 1) + ". [" + m.type + "] " + m.content + "\n";
    if (!m.tags.empty()) user += "   Tags: " + JoinTags(m.tags) + "\n";
  }
  llm::Request req;
  req.model = cfg_.model;
  req.system = std::string(kSystemPrompt);
  req.options.max_tokens = 512;
  req.options.temperature = 0.1;
  req.messages.push_back(llm::NewTextMessage(llm::kRoleUser, user));
  Result<llm::Response> resp = provider_.Complete(ctx, req);
  if (!resp) return Fail(Wrap(resp.error(), "summarize LLM call"));
  std::optional<std::string> text = extraction::ReplyText(*resp);
  if (!text) return Fail("empty summarization response");
  // Takes the object out of the reply, so prose around it does no harm. The span is a view, so
  // `text` has to stay alive until DecodeSummary is done.
  std::optional<std::string_view> span = extraction::JSONSpan(*text, '{', '}');
  if (!span) return Fail("no JSON object in summary response");
  // Must come before the parse: a reply beyond the bounds, for example one nested very deeply, is
  // refused before a JSON tree is built from it.
  if (Status within = json::CheckBounds(*span, json::kModelTextBounds); !within) {
    return Fail(Wrap(within.error(), "parse summary JSON"));
  }
  SummaryResult s;
  try {
    s = DecodeSummary(*span);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Wrap(Error(e.what()), "parse summary JSON"));
  }
  // Covers an absent or null "content" too. The text is to replace the members, so an empty one
  // must never reach Run.
  if (s.content.empty()) return Fail("empty summary content");
  return s;
}

Status Job::Run(const Context& ctx) {
  log_.Info("starting consolidation pass");
  const Filter filter{.limit = cfg_.max_memories};
  Result<std::vector<Memory>> listed = store_.List(ctx, &filter);
  if (!listed) return Fail(Wrap(listed.error(), "list memories"));
  if (static_cast<int>(listed->size()) < cfg_.min_cluster_size) {
    log_.Info("not enough memories to consolidate", {{"count", listed->size()}});
    return OkStatus();
  }
  const std::vector<Cluster> clusters = GreedyCluster(*listed, cfg_.similarity_threshold);
  if (clusters.empty()) {
    log_.Info("no clusters found for consolidation");
    return OkStatus();
  }
  log_.Info("found clusters for consolidation", {{"clusters", clusters.size()}});

  int merged_clusters = 0;
  for (const Cluster& cluster : clusters) {
    // Checked before each request, so an ended context costs no further LLM call; clusters already
    // merged stay merged.
    if (Status st = ctx.Check(); !st) return st;
    Result<SummaryResult> summary = SummarizeCluster(ctx, cluster);
    if (!summary) {
      log_.Warn("failed to summarize cluster", {{"error", summary.error()}, {"members", cluster.members.size()}});
      continue;
    }
    Memory merged{.content = summary->content,
                  .type = IsValid(summary->type) ? summary->type : std::string(kTypeFact),
                  .source = Source{.origin = std::string(kOriginConsolidation)},
                  .tags = summary->tags,
                  .confidence = summary->confidence};
    // Without an embedder, or when embedding fails, the memory is stored all the same with an
    // empty embedding. GreedyCluster skips such memories.
    if (embedder_ != nullptr) {
      Result<Embedding> e = embedder_->Embed(ctx, merged.content);
      if (e) {
        merged.embedding = std::move(*e);
      } else {
        log_.Warn("failed to embed consolidated summary", {{"error", e.error()}});
      }
    }
    // The store must succeed before any member is deleted. In the reverse order, a failure here
    // would lose the content of the whole group.
    Result<std::string> id = store_.Create(ctx, merged);
    if (!id) {
      log_.Warn("failed to store consolidated memory", {{"error", id.error()}});
      continue;
    }
    ++merged_clusters;
    int deleted = 0;
    for (const Memory& member : cluster.members) {
      // The update time read at listing: a member recalled or changed since
      // then no longer matches and is kept.
      Result<bool> gone = store_.DeleteIfUnchanged(ctx, member.id, member.updated_at);
      // An error and a changed member both leave that member in the store beside the merged
      // memory, and the loop goes on with the next one.
      if (!gone) {
        log_.Warn("failed to delete merged memory", {{"error", gone.error()}, {"id", member.id}});
      } else if (!*gone) {
        log_.Warn("merged memory kept: it changed during consolidation", {{"id", member.id}});
      } else {
        ++deleted;
      }
    }
    // "merged" counts the members actually deleted, so it can be smaller than the cluster. The
    // content is cut to 80 bytes for the log.
    log_.Info("consolidated cluster",
              {{"id", *id}, {"merged", deleted}, {"content", summary->content.substr(0, 80)}});
  }
  log_.Info("consolidation pass complete", {{"clusters_merged", merged_clusters}});
  // Reached even if no cluster could be merged; such failures show only in the log and in the
  // clusters_merged count.
  return OkStatus();
}

void Job::StartPeriodic(const Context& ctx) {
  // The lambda captures by reference, which holds because RunPeriodic blocks until the context
  // ends. An error from Run is logged and does not stop later passes.
  RunPeriodic(ctx, cfg_.interval, [&] {
    if (Status st = Run(ctx); !st) log_.Error("consolidation run failed", {{"error", st.error()}});
  });
}

}  // namespace ostrel::memory::consolidation
