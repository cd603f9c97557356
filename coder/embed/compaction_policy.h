#pragma once

// When a coding-agent run compacts its conversation: before the loop runs,
// after a successful turn, after the model refused the request as too long,
// and after it refused the pairing of tool calls and results. This file
// resolves the compactor and the context window from the run's settings,
// computes the threshold (context window minus the reserve), tests the
// triggers, runs one compaction with its events, hooks and save, and runs a
// whole turn through the loop with every trigger and both recoveries
// (RunLoopWithCompaction), for the run task of the embedding facade.
//
// Both the triggers and the compactor measure the active path together with
// the system prompt, so a triggered compaction that finds the conversation
// under the threshold is never reported as one.
//
// Threads: everything runs on the run's thread, which is the only user of
// the session meanwhile.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coder/agent/compactor.h"
#include "coder/agent/events.h"
#include "coder/agent/loop.h"
#include "coder/agent/session_store.h"
#include "lib/llm/provider.h"
#include "lib/llm/retry/retry.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/session/content.h"
#include "lib/session/session.h"

namespace ostrel::coder::embed {

// Bits of the compaction policy.
inline constexpr int kCompactPreRun = 1;
inline constexpr int kCompactPostTurn = 2;
inline constexpr int kCompactOnOverflow = 4;

struct CompactionPolicy {
  int bits = 0;
  bool HasPreRun() const { return (bits & kCompactPreRun) != 0; }
  bool HasPostTurn() const { return (bits & kCompactPostTurn) != 0; }
  bool HasOnOverflow() const { return (bits & kCompactOnOverflow) != 0; }
};

// Why a compaction ran.
inline constexpr std::string_view kReasonPreRun = "pre_run";
inline constexpr std::string_view kReasonPostTurn = "post_turn";
inline constexpr std::string_view kReasonOverflow = "overflow";
inline constexpr std::string_view kReasonToolResultPairing = "tool_result_pairing";

inline constexpr int kDefaultContextWindow = 128000;
inline constexpr int kDefaultReserveTokens = 16384;
inline constexpr int kDefaultKeepLastNTurns = 2;
inline constexpr std::string_view kDefaultSummariseRole = "user";

// What the host's compaction-end hook is told.
struct CompactionResult {
  std::string reason;
  int tokens_before = 0;
  int tokens_after = 0;
  int64_t duration_ms = 0;
  std::optional<Error> err;
};

// The size of the latest request of the run, as FitRequestToWindow sent it:
// what a refusal as too long refused. Used on the run's thread only.
struct SentRequest {
  int64_t tokens = 0;  // the estimate of its system prompt and messages
};

// The settings of a run that the compaction policy reads; 0 and empty select
// the defaults above.
struct CompactionConfig {
  CompactionPolicy policy;
  // Used as it is when set; otherwise ResolveCompactor builds one.
  std::shared_ptr<agent::Compactor> compactor;
  // The summariser's provider; the run's provider when absent.
  std::shared_ptr<llm::Provider> compaction_llm_provider;
  std::shared_ptr<llm::Provider> llm_provider;
  std::string compaction_model;  // the run's model when empty
  std::string model;
  std::string provider;  // provider name, for the model registry
  // The summariser's provider name, for the model registry; `provider` when
  // empty.
  std::string compaction_provider;
  int context_window = 0;
  int reserve_tokens = 0;
  int keep_last_n_turns = 0;
  int keep_recent_tokens = 0;
  std::string compaction_custom_instructions;
  std::string summarise_role;
  std::optional<llm::retry::Policy> retry_policy;
  // The most messages one request to the model may hold (0: no limit). The
  // conversation is compacted once its active path comes within a fifth of
  // it, whatever its size in tokens, so a long run of short messages never
  // reaches the limit.
  int max_messages = 0;
  // The most characters of text one request may hold (0: no limit), counted
  // as the request check counts them: text blocks and the system prompt. The
  // conversation is compacted once it comes within a fifth of it, whatever
  // the window, so that a model with a window larger than the check allows
  // is compacted before the check refuses it.
  int64_t max_content_chars = 0;
  // Written by FitRequestToWindow, read after a refusal; may be null.
  std::shared_ptr<SentRequest> sent;
};

// The host's compaction hooks; each may be empty. An exception from the
// start or end hook is ignored; one from the before-compaction hook fails
// the compaction.
struct CompactionHooks {
  std::function<void(std::string_view reason, int tokens_before)> on_compaction_start;
  std::function<void(const CompactionResult& result)> on_compaction_end;
  agent::CompactionBeforeHook on_compaction_before;
};

// Where compaction events go: the run's non-blocking emit.
using EventSink = std::function<void(agent::Event event)>;

// The configured compactor; else, when any policy bit is set and a provider
// exists, a DefaultCompactor over the compaction provider (or the run's),
// retried under the run's retry policy when it has attempts, with the
// compaction model (or the run's); else null: no compaction at all.
std::shared_ptr<agent::Compactor> ResolveCompactor(const CompactionConfig& config);

// The configured window; else the model registry's for provider and model;
// else kDefaultContextWindow; lowered to the window the model's refusals
// taught (llm::LearnedContextWindow), when they taught a smaller one.
int ResolveContextWindow(const CompactionConfig& config);

// The tokens kept free of the conversation in a window of `window` tokens,
// for the answer: the configured reserve (kDefaultReserveTokens when 0 or
// less), or a quarter of the window when that reserve would take half of it
// or more (a small local model's window, a window a refusal taught).
int ReserveFor(const CompactionConfig& config, int window);

// The context window minus its reserve.
int CompactionThreshold(const CompactionConfig& config);

// The window of the model that summarises: the run's own when the
// summariser is the run's model, else the one the registry or the
// summariser's refusals give it (kDefaultContextWindow when unknown).
int SummariserContextWindow(const CompactionConfig& config);

// The request of the run's next model call, fitted to the window as it is
// now known: it asks for an answer of a quarter of the window at most, and a
// tool result larger than half of the threshold is cut, with a note of what
// was left out, in what the model is sent (the conversation keeps it whole).
// nullopt when `request` fits as it is (it is then sent without a copy).
// Records the estimate of what is sent in `config.sent`.
std::optional<llm::Request> FitRequestToWindow(const CompactionConfig& config, const llm::Request& request);

// True when the policy bit is set, `config.compactor` is set, the active path
// is not empty and either its estimate with the system prompt is above
// `threshold` or it comes near `max_messages` or `max_content_chars`.
bool ShouldCompactPreRun(const CompactionConfig& config, session::Session& session,
                         std::string_view system_prompt, int threshold);
bool ShouldCompactPostTurn(const CompactionConfig& config, session::Session& session,
                           std::string_view system_prompt, int threshold);

// Compacts `session` with `config.compactor` for `reason`, emitting
// EventCompactionStart and EventCompactionEnd and calling the start and end
// hooks, then saves the session under `session_id`. Nothing happens (and no
// event is sent) when the threshold is 0 or less, when there is no
// compactor, or when the conversation with the system prompt is below the
// threshold and not near a request limit. For kReasonOverflow the model
// itself found the request too long, and near a request limit the next
// request would be refused, so the conversation is then compacted whatever
// the estimate says, keeping at most a quarter of it verbatim. What one
// request of the summariser is given stays within the threshold. Errors:
// "<reason> compaction: <cause>", "<reason> compaction save: <cause>" (the
// compacted session stays in memory).
[[nodiscard]] Status RunCompaction(const Context& ctx, std::string_view reason,
                                   const CompactionConfig& config, session::Session& session,
                                   std::string_view session_id, agent::SessionStore& store,
                                   std::string_view system_prompt, const EventSink& sink,
                                   const CompactionHooks& hooks);

// What the host of RunLoopWithCompaction is told around the loop's runs:
// before each run of the loop (after any pre-run compaction) and after each
// run that succeeded. Either may be empty.
struct LoopCallbacks {
  std::function<void()> before_loop;
  std::function<void()> after_loop_success;
  // Before the loop goes on with a turn that overflowed, once compaction
  // made room: `turn_start` is where the turn now begins on the active path
  // (after the summary when its first messages were summarised).
  std::function<void(int turn_start)> before_continue;
};

// One turn of the run through `loop` (which works on `session`), answering
// the user's message the session's active path ends in (stored as the run
// began), with the compactor of `config`: pre-run compaction, the loop, then
// recovery, then after success post-turn compaction. On a context-length
// error (policy bit 4), or a request the request check refused at its
// limits, the conversation is compacted, the turn's attempt with it, and the
// loop goes on with the turn where it stopped, so the tool calls it had made
// are not made again; a long turn may need this several times. On a pairing
// error (any policy) the failed attempt is taken off the active path back to
// the user's message (the attempt stays in the tree as a side branch), the
// conversation is compacted and the loop answers the message once more. A
// pre-run or post-turn compaction that fails is logged and leaves the turn
// as it is: the next turn's compactions try again. Errors: an overflow
// compaction's; "context overflow: <loop error>" when compaction could not
// shorten the conversation; "tool result pairing (compaction failed): <loop
// error>"; the loop's.
[[nodiscard]] Status RunLoopWithCompaction(const Context& ctx, agent::Loop& loop, const CompactionConfig& config,
                                           session::Session& session, std::string_view session_id,
                                           agent::SessionStore& store, const EventSink& sink,
                                           const CompactionHooks& hooks, const LoopCallbacks& callbacks = {});

}  // namespace ostrel::coder::embed
