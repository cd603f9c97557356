#pragma once

// Compaction replaces the older part of a conversation's active path by one
// summary message written by a model, keeps the recent part verbatim, and
// carries forward which files were read and which were modified. Compactor is
// the contract the run calls between loop runs; DefaultCompactor implements
// it with one non-streamed model call (two when the cut falls inside a turn).
//
// The summary message sits at the start of the path: role "user" or
// "system", one text block (the summary, then the file lists), and metadata
// {"compacted": true, "originalCount", "readFiles", "modifiedFiles"}. A later
// compaction reads its text as the previous summary and merges its file
// lists, so the compactor itself keeps no state.
//
// Threads: Compact must be the only user of the session while it runs; a
// DefaultCompactor is otherwise safe from any thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/llm/provider.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/session/session.h"

namespace ostrel::coder::agent {

// What a before-compaction hook is shown.
struct CompactionPreparation {
  std::vector<session::Message> to_replace;    // the path from its start up to the cut
  std::vector<session::Message> to_summarize;  // what goes to the summariser
  std::vector<session::Message> turn_prefix;   // the beginning of a split turn, else empty
  std::string prev_summary;                    // the earlier summary's text, else empty
  bool is_split_turn = false;
  int first_kept_index = 0;  // index on the path of the first kept message
  std::vector<std::string> read_files;      // sorted: read and not modified
  std::vector<std::string> modified_files;  // sorted: written or edited
  int tokens_before = 0;                    // estimate of the whole path
};

// What a before-compaction hook decides: cancel, or supply the summary text
// (empty: let the model write it).
struct CompactionDecision {
  bool cancel = false;
  std::string summary;
};

using CompactionBeforeHook = std::function<CompactionDecision(const CompactionPreparation&)>;

struct CompactionOptions {
  // Compact only when the measured size reaches it; 0 or less disables.
  int token_threshold = 0;
  // Turns kept verbatim when keep_recent_tokens is not set.
  int keep_last_n_turns = 0;
  // Estimated tokens kept verbatim; 0 or less: the size of the last
  // keep_last_n_turns turns.
  int keep_recent_tokens = 0;
  // Output budget of the summariser; 0 or less means 1024.
  int reserve_tokens = 0;
  // Role of the summary message: "system" or "user".
  std::string summarise_role;
  // Appended to the built-in summary instructions.
  std::string custom_instructions;
  // May cancel or supply the summary; an exception from it fails Compact.
  CompactionBeforeHook on_before_compact;
  // Counted with the path against token_threshold, so that a caller that
  // decides to compact by the size of everything it sends (path and system
  // prompt) and Compact measure alike.
  std::string system_prompt;
  // The most tokens one request of the summariser may hold (0 or less: no
  // bound). A conversation larger than that is summarised in parts, each
  // part updating the summary of those before it, and a message too large
  // for a part alone is cut to fit, so that what the compaction must shrink
  // is never too large for the summariser itself.
  int max_input_tokens = 0;
};

inline constexpr std::string_view kSummaryMetaCompacted = "compacted";
inline constexpr std::string_view kSummaryMetaOriginalCount = "originalCount";
inline constexpr std::string_view kSummaryMetaReadFiles = "readFiles";
inline constexpr std::string_view kSummaryMetaModifiedFiles = "modifiedFiles";

class Compactor {
 public:
  virtual ~Compactor() = default;
  // Compacts `session` in place when it is over the threshold. Doing nothing
  // (under the threshold, nothing to cut or to summarise, a cancelling hook)
  // is success. On failure the session is unchanged.
  [[nodiscard]] virtual Status Compact(const Context& ctx, session::Session& session,
                                       const CompactionOptions& options) = 0;
};

class DefaultCompactor final : public Compactor {
 public:
  // `provider` may be null, which every Compact that gets past the threshold
  // check refuses. An empty `prompt_template` selects the built-in prompts;
  // otherwise every "{{.Messages}}" in it is replaced by the conversation.
  // A summariser request the model refuses as too long is made again in
  // smaller parts, halved each time down to a floor; with
  // `registry_provider` (the provider's name in the model registry) the
  // refusal also lowers the window the process uses for `model`
  // (llm::LowerContextWindow).
  DefaultCompactor(std::shared_ptr<llm::Provider> provider, std::string model,
                   std::string prompt_template = {}, std::string registry_provider = {})
      : provider_(std::move(provider)),
        model_(std::move(model)),
        prompt_template_(std::move(prompt_template)),
        registry_provider_(std::move(registry_provider)) {}

  // Compactor. Errors: "compaction: SummariseRole must be %q or %q, got %q";
  // "compaction: session and Provider must be non-nil"; the context's error
  // (before or after the model call); "compaction summarise: %w" and
  // "compaction turn prefix: %w" around the provider's error; "compaction:
  // OnBeforeCompact panic: ..." when the hook throws.
  [[nodiscard]] Status Compact(const Context& ctx, session::Session& session,
                               const CompactionOptions& options) override;

  const std::string& model() const { return model_; }
  llm::Provider* provider() const { return provider_.get(); }

 private:
  [[nodiscard]] Result<std::string> Summarise(const Context& ctx,
                                              const std::vector<session::Message>& messages,
                                              const std::string& prev_summary, int reserve,
                                              const std::string& custom_instructions,
                                              int max_input_tokens) const;
  // Summarise with parts of at most `part_bytes` (0: one part).
  [[nodiscard]] Result<std::string> SummariseInParts(const Context& ctx,
                                                     const std::vector<session::Message>& messages,
                                                     const std::string& prev_summary, int reserve,
                                                     const std::string& custom_instructions,
                                                     size_t part_bytes) const;
  // The part size to try after the model refused `refusal`, the error of a
  // summariser request (Call), as too long when parts were `part_bytes`:
  // nullopt when the error is no such refusal or the parts are at their
  // floor already.
  std::optional<size_t> SmallerParts(const Error& refusal, size_t part_bytes) const;
  // One request of Summarise: `conversation` (one part) into the summary.
  [[nodiscard]] Result<std::string> SummarisePart(const Context& ctx, const std::string& conversation,
                                                  const std::string& prev_summary, int reserve,
                                                  const std::string& custom_instructions) const;
  [[nodiscard]] Result<std::string> SummariseTurnPrefix(const Context& ctx,
                                                        const std::vector<session::Message>& prefix,
                                                        int reserve, int max_input_tokens) const;
  [[nodiscard]] Result<std::string> Call(const Context& ctx, std::string prompt,
                                         int max_tokens) const;

  const std::shared_ptr<llm::Provider> provider_;
  const std::string model_;
  const std::string prompt_template_;
  const std::string registry_provider_;
};

// The conversation as the summariser reads it: one rendering per message,
// joined with "\n\n"; branch markers and messages that render empty are left
// out.
std::string SerializeConversation(const std::vector<session::Message>& messages);

// SerializeConversation in parts of at most `max_chars` bytes each (0: one
// part), split between messages; a message longer than a part is cut, at a
// character boundary, with a note of how much was left out. No part for no
// rendered message.
std::vector<std::string> SerializeConversationInParts(const std::vector<session::Message>& messages,
                                                      size_t max_chars);

// Where a compaction cuts: the index of the first kept message, and, when the
// cut falls inside a turn, the index where that turn starts (else -1).
struct CutPoint {
  int first_kept = 0;
  int turn_start = -1;
  bool split_turn = false;
};

// The cut that keeps the newest `keep_tokens` tokens of messages[start, end),
// never between a tool call and its result: the first user, assistant or
// custom message (not a tool result) at or after the place the budget is
// reached, else the earliest such message; `start` when there is none.
CutPoint FindCutPoint(const std::vector<session::Message>& messages, int start, int end,
                      int keep_tokens);

}  // namespace ostrel::coder::agent
