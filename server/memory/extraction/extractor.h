#pragma once

// The Extractor turns a finished agent turn into long-term memories: one LLM
// completion asks which facts of the exchange deserve remembering, the reply's
// JSON array is parsed, local filters drop items that look volatile or like
// observations of tool output, and what is left (at most MaxExtractions, each
// redacted, none a near-duplicate of a stored memory) is stored with origin
// "extraction".
//
// Extraction is best effort: ExtractFromTurn reports nothing, every failure
// ends in a log record. An Extractor holds only its configuration and
// borrowed collaborators, so one may serve many turns at once from any
// thread; the provider, store, embedder and redactor must outlive it and be
// safe from any thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/llm/provider.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "server/memory/memory.h"

namespace ostrel::memory::extraction {

// A zero field takes its default; any other value, a negative one included,
// is used as it is.
struct Config {
  std::string model;        // sent with the request, possibly empty
  int max_tokens = 0;       // default 1024
  double min_confidence = 0;  // default 0.6; items below it are dropped
  int max_extractions = 0;  // default 5 stored memories per turn
};

inline constexpr int kDefaultMaxTokens = 1024;
inline constexpr double kDefaultMinConfidence = 0.6;
inline constexpr int kDefaultMaxExtractions = 5;
// A stored memory at least this similar to an item makes it a duplicate.
inline constexpr double kDuplicateThreshold = 0.92;

// One element of the model's JSON array. Missing keys leave the zero value;
// unknown keys are ignored.
struct ExtractionItem {
  std::string content;
  std::string type;
  std::vector<std::string> tags;
  double confidence = 0;
  bool is_volatile = false;  // JSON "volatile"

  bool operator==(const ExtractionItem&) const = default;
};

class Extractor {
 public:
  // `provider` and `store` are required for ExtractFromTurn to do anything;
  // `embedder` and `redactor` may be null. Records carry "component"
  // "memory-extraction".
  Extractor(llm::Provider* provider, Store* store, Embedder* embedder, const Redactor* redactor,
            Config config, log::Logger logger = log::Default());

  // Extracts and stores the memories of one turn. `ctx` bounds every LLM,
  // embedder and store call; the ids become the memories' provenance. Never
  // fails: failures are logged, memories stored before one stay stored.
  void ExtractFromTurn(const Context& ctx, std::string_view session_id, std::string_view run_id,
                       std::string_view user_text, std::string_view assistant_text) const;

  // The configuration with defaults applied.
  const Config& config() const { return cfg_; }

 private:
  llm::Provider* const provider_;
  Store* const store_;
  Embedder* const embedder_;
  const Redactor* const redactor_;
  const Config cfg_;
  const log::Logger log_;
};

// The text of the first "text" block of `response` whose text is not empty;
// nullopt when there is none.
std::optional<std::string> ReplyText(const llm::Response& response);

// The part of `text` from its first `open` to its last `close`, both
// included; nullopt when either is missing or the last `close` comes first.
std::optional<std::string_view> JSONSpan(std::string_view text, char open, char close);

// The fixed system prompt of the extraction request.
std::string_view SystemPrompt();

// The items of the JSON array spanning from the reply's first "[" to its last
// "]". Errors: "no JSON array found in response"; "parse extraction JSON:
// <decoder error>" for malformed JSON or a value of the wrong type (a quoted
// confidence), in which case no item of the reply is used.
[[nodiscard]] Result<std::vector<ExtractionItem>> ParseExtractionResponse(std::string_view text);

// The kept items in their order and the number rejected. An item is rejected
// when it is volatile with a confidence below 0.9, when IsVolatileContent of
// its content holds, or, with `tool_output`, when its type is exactly "fact"
// and its confidence is below 0.85.
struct FilterOutcome {
  std::vector<ExtractionItem> kept;
  int rejected = 0;
};
FilterOutcome FilterExtractionItems(std::vector<ExtractionItem> items, bool tool_output);

// Whether a text looks like transient state: one of the volatile phrases in
// its Unicode lower-cased form, else one of the volatile patterns anywhere in
// it.
bool IsVolatileContent(std::string_view text);

// Whether an assistant's answer looks like it reports tool output: one of the
// tool-output markers in its lower-cased form.
bool LooksLikeToolOutput(std::string_view assistant_text);

}  // namespace ostrel::memory::extraction
