/*
 * Turns memory records into their two outward forms, JSON objects and the text block given to the
 * model, and holds the small helpers for type checks and embedding errors. The JSON builders nest:
 * a search result contains a memory, which contains its source. They use an ordered JSON type, so
 * the order of the assignments is the order of the members in the output.
 */
#include "server/memory/memory.h"

#include <algorithm>
#include <charconv>

#include "lib/runtime/gotext.h"

namespace ostrel::memory {
namespace {

// Each label ends in a space because FormatForPrompt appends the content straight after it.
std::string_view LabelOf(std::string_view type) {
  if (type == kTypePreference) return "[Preference] ";
  if (type == kTypeDecision) return "[Decision] ";
  if (type == kTypeEntity) return "[Entity] ";
  if (type == kTypeProcedure) return "[Procedure] ";
  if (type == kTypeContext) return "[Context] ";
  return "[Fact] ";  // fact, and any type the store should never have let in
}

// A float as the double with the same shortest text (0.1f becomes 0.1, not
// 0.10000000149011612), so JSON shows the value the float stands for.
double ShortestDouble(float f) {
  // The shortest text of a float fits easily in 32 characters. to_chars writes no terminating
  // null, so the parse back is bounded by `end`.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), f);
  // The plain widened value remains the result if formatting fails.
  double d = f;
  if (ec == std::errc()) std::from_chars(buf, end, d);
  return d;
}

}  // namespace

bool IsValid(std::string_view type) {
  return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

Error EmbeddingFailed(std::string_view detail) {
  return Error::FromSentinel(kErrEmbeddingFailed,
                             std::string(kErrEmbeddingFailed.text()) + ": " + std::string(detail));
}

nlohmann::ordered_json ToJson(const Source& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!s.session_id.empty()) j["session_id"] = s.session_id;
  if (!s.run_id.empty()) j["run_id"] = s.run_id;
  // Written even when empty, unlike the two ids.
  j["origin"] = s.origin;
  return j;
}

nlohmann::ordered_json ToJson(const Memory& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = m.id;
  j["content"] = m.content;
  j["type"] = m.type;
  j["source"] = ToJson(m.source);
  if (!m.embedding.empty()) {
    nlohmann::ordered_json values = nlohmann::ordered_json::array();
    // Pushing the float itself would widen it to a double and print the extra digits.
    for (float f : m.embedding) values.push_back(ShortestDouble(f));
    j["embedding"] = std::move(values);
  }
  if (!m.tags.empty()) j["tags"] = m.tags;
  j["confidence"] = m.confidence;
  j["access_count"] = m.access_count;
  j["created_at"] = FormatRFC3339Nano(m.created_at);
  j["updated_at"] = FormatRFC3339Nano(m.updated_at);
  j["last_access"] = FormatRFC3339Nano(m.last_access);
  if (!m.metadata.empty()) {
    nlohmann::ordered_json meta = nlohmann::ordered_json::object();
    // The map iterates in key order, so equal metadata gives the same member order each time.
    for (const auto& [k, v] : m.metadata) meta[k] = v;
    j["metadata"] = std::move(meta);
  }
  return j;
}

nlohmann::ordered_json ToJson(const RetrievalResult& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["memory"] = ToJson(r.memory);
  j["score"] = r.score;
  return j;
}

// A preference "likes tea" with tags "drinks" and "hot" in first place becomes "1. [Preference]
// likes tea (tags: drinks, hot)". Results keep the order given, and the early return avoids a
// heading with nothing under it.
std::string FormatForPrompt(const std::vector<RetrievalResult>& results) {
  if (results.empty()) return "";
  std::string out =
      "## Recalled Memories\n\n"
      "The following information was retrieved from long-term memory and may be relevant:\n\n";
  int n = 0;
  for (const RetrievalResult& r : results) {
    // Incrementing before use makes the numbering start at 1.
    out += std::to_string(++n);
    out += ". ";
    out += LabelOf(r.memory.type);
    out += r.memory.content;
    if (!r.memory.tags.empty()) {
      out += " (tags: ";
      for (size_t i = 0; i < r.memory.tags.size(); ++i) {
        if (i > 0) out += ", ";
        out += r.memory.tags[i];
      }
      out += ")";
    }
    out += "\n";
  }
  out +=
      "\nUse this information naturally in your response. Do not explicitly mention that you "
      "recalled memories unless asked.";
  return out;
}

}  // namespace ostrel::memory
