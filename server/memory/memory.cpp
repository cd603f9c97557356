#include "server/memory/memory.h"

#include <algorithm>

namespace ostrel::memory {
namespace {

std::string_view LabelOf(std::string_view type) {
  if (type == kTypePreference) return "[Preference] ";
  if (type == kTypeDecision) return "[Decision] ";
  if (type == kTypeEntity) return "[Entity] ";
  if (type == kTypeProcedure) return "[Procedure] ";
  if (type == kTypeContext) return "[Context] ";
  return "[Fact] ";  // fact, and any type the store should never have let in
}

}  // namespace

bool IsValid(std::string_view type) {
  return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

Error EmbeddingFailed(std::string_view detail) {
  return Error::FromSentinel(kErrEmbeddingFailed,
                             std::string(kErrEmbeddingFailed.text()) + ": " + std::string(detail));
}

std::string FormatForPrompt(const std::vector<RetrievalResult>& results) {
  if (results.empty()) return "";
  std::string out =
      "## Recalled Memories\n\n"
      "The following information was retrieved from long-term memory and may be relevant:\n\n";
  int n = 0;
  for (const RetrievalResult& r : results) {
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
