#include "coder/embed/compaction_policy.h"

#include <algorithm>
#include <chrono>
#include <format>

#include "coder/agent/tokens.h"
#include "lib/llm/errors.h"
#include "lib/llm/registry.h"
#include "lib/runtime/guard.h"
#include "lib/runtime/log.h"
#include "lib/runtime/utf8.h"

namespace ostrel::coder::embed {
namespace {

// The least a tool result is cut to for the model, however small the window.
constexpr size_t kMinToolResultBytes = 4096;

// The window of `model` of `provider`: the configured one when set, else the
// registry's, else kDefaultContextWindow; lowered to what refusals taught.
int WindowOf(std::string_view provider, std::string_view model, int configured) {
  int window = configured;
  if (window <= 0) {
    Result<llm::ModelInfo> info = llm::Resolve(provider, model);
    window = info && info->context_window > 0 ? info->context_window : kDefaultContextWindow;
  }
  const int learned = llm::LearnedContextWindow(provider, model);
  return learned > 0 ? std::min(window, learned) : window;
}

const std::string& SummariserModel(const CompactionConfig& config) {
  return config.compaction_model.empty() ? config.model : config.compaction_model;
}

const std::string& SummariserProvider(const CompactionConfig& config) {
  return config.compaction_provider.empty() ? config.provider : config.compaction_provider;
}

// The estimate of what `request` holds of the conversation: its system
// prompt and its messages, counted as the compaction counts a stored path
// (the tool definitions, which no compaction shortens, are left out).
int64_t RequestTokens(const llm::Request& request) {
  int64_t chars = static_cast<int64_t>(request.system.size());
  for (const llm::Message& m : request.messages) {
    for (const llm::ContentBlock& b : m.content) {
      chars += static_cast<int64_t>(b.text.size() + b.args.size() + b.result.size() + b.name.size());
      if (!b.image.empty()) chars += agent::kImageChars;
    }
  }
  return agent::CharsToTokens(chars);
}

// Learns from the model's refusal of the run's latest request as too long:
// the window it teaches becomes the model's for the rest of the process.
// True when the window fell, so that what is sent next is smaller.
bool LearnFromRefusal(const CompactionConfig& config, const Error& refusal) {
  const int64_t sent = config.sent ? config.sent->tokens : 0;
  const int current = ResolveContextWindow(config);
  const int taught = llm::WindowAfterRefusal(refusal, sent, current);
  const bool fell = llm::LowerContextWindow(config.provider, config.model, taught);
  if (fell) {
    log::ForComponent("coder-embed")
        .Info("model refused a request as too long; using a smaller window for it",
              {{"provider", config.provider},
               {"model", config.model},
               {"sent_tokens", sent},
               {"window", ResolveContextWindow(config)}});
  }
  return fell;
}

// The most one request of the summariser may hold: its own window less the
// room for its answer.
int SummariserBound(const CompactionConfig& config) {
  const int window = SummariserContextWindow(config);
  return window - ReserveFor(config, window);
}

// True when `value` comes within a fifth of `limit` (0: none): a turn adds
// little between two checks, so the next request still fits.
bool Near(int64_t value, int64_t limit) { return limit > 0 && value >= limit - limit / 5; }

// True when the path, sent with the system prompt, comes near a limit of the
// request check: its message count or its text.
bool NearRequestLimits(const CompactionConfig& config, const std::vector<const session::Message*>& path,
                       std::string_view system_prompt) {
  if (Near(static_cast<int64_t>(path.size()), config.max_messages)) return true;
  if (config.max_content_chars <= 0) return false;
  int64_t text = static_cast<int64_t>(system_prompt.size());
  for (const session::Message* m : path) text += agent::TextChars(*m);
  return Near(text, config.max_content_chars);
}

bool OverThreshold(const CompactionConfig& config, session::Session& session,
                   std::string_view system_prompt, int threshold) {
  if (config.compactor == nullptr) return false;
  const std::vector<const session::Message*> path = session.LinearPath();
  return !path.empty() && (NearRequestLimits(config, path, system_prompt) ||
                           agent::EstimatePathTokensWithSystem(path, system_prompt) > threshold);
}

// Runs the compaction of a pre-run or post-turn trigger: a failure is
// logged and the turn goes on, as the conversation still fits the model
// (the triggers fire well before it does not); the next turn's compactions
// try again, and a request the model refuses as too long is compacted then.
void CompactOrLog(const Context& ctx, std::string_view reason, const CompactionConfig& config,
                  session::Session& session, std::string_view session_id, agent::SessionStore& store,
                  std::string_view system_prompt, const EventSink& sink, const CompactionHooks& hooks) {
  Status s = RunCompaction(ctx, reason, config, session, session_id, store, system_prompt, sink, hooks);
  if (!s) {
    log::ForComponent("coder-embed")
        .Warn("compaction failed; it is tried again on a later turn",
              {{"reason", std::string(reason)}, {"session_file", std::string(session_id)}, {"error", s.error()}});
  }
}

// Where the turn whose first message is `first_id` begins on the active path:
// that message's place, or just after the summary when it was summarised.
int TurnStart(session::Session& session, const std::string& first_id) {
  const std::vector<const session::Message*> path = session.LinearPath();
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i]->id == first_id) return static_cast<int>(i);
  }
  return path.empty() ? 0 : 1;
}

void Emit(const EventSink& sink, agent::Event event) {
  if (sink) sink(std::move(event));
}

// Takes the attempt that began after `before` off the active path: the
// active message goes back to `before`, and the attempt stays in the tree.
// False when there is nothing to go back to.
bool RewindTo(session::Session& session, const std::string& before) {
  if (before.empty()) {
    session.active_id.clear();
    return false;
  }
  return session.Navigate(before);
}

}  // namespace

std::shared_ptr<agent::Compactor> ResolveCompactor(const CompactionConfig& config) {
  if (config.compactor) return config.compactor;
  if (config.policy.bits == 0) return nullptr;
  std::shared_ptr<llm::Provider> provider =
      config.compaction_llm_provider ? config.compaction_llm_provider : config.llm_provider;
  if (provider == nullptr) return nullptr;
  if (config.retry_policy && config.retry_policy->max_attempts > 0) {
    provider = std::make_shared<llm::retry::Provider>(std::move(provider), *config.retry_policy);
  }
  return std::make_shared<agent::DefaultCompactor>(std::move(provider), SummariserModel(config),
                                                   /*prompt_template=*/"", SummariserProvider(config));
}

int ResolveContextWindow(const CompactionConfig& config) {
  return WindowOf(config.provider, config.model, config.context_window);
}

int ReserveFor(const CompactionConfig& config, int window) {
  const int reserve = config.reserve_tokens > 0 ? config.reserve_tokens : kDefaultReserveTokens;
  return reserve >= window / 2 ? window / 4 : reserve;
}

int CompactionThreshold(const CompactionConfig& config) {
  const int window = ResolveContextWindow(config);
  return window - ReserveFor(config, window);
}

int SummariserContextWindow(const CompactionConfig& config) {
  const bool own = SummariserModel(config) == config.model && SummariserProvider(config) == config.provider;
  if (own) return ResolveContextWindow(config);
  return WindowOf(SummariserProvider(config), SummariserModel(config), 0);
}

std::optional<llm::Request> FitRequestToWindow(const CompactionConfig& config, const llm::Request& request) {
  const int window = ResolveContextWindow(config);
  const int reserve = ReserveFor(config, window);
  // A quarter of the window at most, whatever the reserve: a server that
  // counts the answer asked for against the window (vLLM) refuses more, and
  // a small reserve set to compact later must not shorten every answer.
  const int answer = std::max(1, window / 4);
  // Half of the threshold, at four bytes a token: one result leaves room
  // for the rest of the conversation.
  const size_t bound = std::max(kMinToolResultBytes, static_cast<size_t>(std::max(0, window - reserve)) * 2);
  const bool ask_less = request.options.max_tokens <= 0 || request.options.max_tokens > answer;
  auto too_large = [bound](const llm::ContentBlock& b) {
    return b.type == llm::kBlockToolResult && b.result.size() > bound;
  };
  const bool cut = std::ranges::any_of(request.messages, [&](const llm::Message& m) {
    return std::ranges::any_of(m.content, too_large);
  });
  if (!ask_less && !cut) {
    // The common case: sent as it is, and not copied.
    if (config.sent) config.sent->tokens = RequestTokens(request);
    return std::nullopt;
  }
  llm::Request fitted = request;
  if (ask_less) fitted.options.max_tokens = answer;
  for (llm::Message& m : fitted.messages) {
    for (llm::ContentBlock& b : m.content) {
      if (!too_large(b)) continue;
      const size_t kept = utf8::TruncateBytes(b.result, bound).size();
      const size_t left_out = b.result.size() - kept;
      b.result.resize(kept);
      b.result += std::format("\n[... {} more bytes of this result left out: too long for the model's window ...]",
                              left_out);
    }
  }
  if (config.sent) config.sent->tokens = RequestTokens(fitted);
  return fitted;
}

bool ShouldCompactPreRun(const CompactionConfig& config, session::Session& session,
                         std::string_view system_prompt, int threshold) {
  return config.policy.HasPreRun() && OverThreshold(config, session, system_prompt, threshold);
}

bool ShouldCompactPostTurn(const CompactionConfig& config, session::Session& session,
                           std::string_view system_prompt, int threshold) {
  return config.policy.HasPostTurn() && OverThreshold(config, session, system_prompt, threshold);
}

Status RunCompaction(const Context& ctx, std::string_view reason, const CompactionConfig& config,
                     session::Session& session, std::string_view session_id, agent::SessionStore& store,
                     std::string_view system_prompt, const EventSink& sink, const CompactionHooks& hooks) {
  const int threshold = CompactionThreshold(config);
  if (threshold <= 0 || config.compactor == nullptr) return OkStatus();
  const std::vector<const session::Message*> path = session.LinearPath();
  const int tokens_before = agent::EstimatePathTokensWithSystem(path, system_prompt);
  // The estimate can be well under what the model counts (code and JSON take
  // more tokens per character), so a refusal as too long compacts anyway;
  // so does a path near a limit of the request check.
  const bool overflow = reason == kReasonOverflow;
  const bool forced = overflow || NearRequestLimits(config, path, system_prompt);
  // The compactor measures the same way and would leave the session as it is.
  if (tokens_before < threshold && !forced) return OkStatus();
  const auto started = std::chrono::steady_clock::now();

  Emit(sink, agent::EventCompactionStart{std::string(reason), tokens_before});
  if (hooks.on_compaction_start) {
    (void)Guard([&] { hooks.on_compaction_start(reason, tokens_before); });  // a crash is ignored
  }

  int keep_recent_tokens = config.keep_recent_tokens;
  if (overflow) {
    // What is kept verbatim must leave room: the last turns alone may hold
    // most of the request (one long run of tool calls, say).
    const int quarter = std::max(1, tokens_before / 4);
    keep_recent_tokens = keep_recent_tokens > 0 ? std::min(keep_recent_tokens, quarter) : quarter;
  }
  agent::CompactionOptions options{
      .token_threshold = forced ? std::min(threshold, std::max(1, tokens_before)) : threshold,
      .keep_last_n_turns = config.keep_last_n_turns > 0 ? config.keep_last_n_turns : kDefaultKeepLastNTurns,
      .keep_recent_tokens = keep_recent_tokens,
      .reserve_tokens = ReserveFor(config, SummariserContextWindow(config)),
      .summarise_role =
          config.summarise_role.empty() ? std::string(kDefaultSummariseRole) : config.summarise_role,
      .custom_instructions = config.compaction_custom_instructions,
      .on_before_compact = hooks.on_compaction_before,
      .system_prompt = std::string(system_prompt),
      .max_input_tokens = SummariserBound(config),
  };
  const std::string what = std::string(reason) + " compaction";
  std::optional<Error> err;
  int tokens_after = 0;
  Status compacted = Guard([&] { return config.compactor->Compact(ctx, session, options); }, "panic");
  if (!compacted) {
    err = Wrap(compacted.error(), what);
  } else {
    tokens_after = agent::EstimatePathTokensWithSystem(session.LinearPath(), system_prompt);
    if (Status saved = store.Save(ctx, session_id, session); !saved) err = Wrap(saved.error(), what + " save");
  }

  CompactionResult result{.reason = std::string(reason),
                          .tokens_before = tokens_before,
                          .tokens_after = tokens_after,
                          .duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - started)
                                             .count(),
                          .err = err};
  Emit(sink, agent::EventCompactionEnd{result.reason, result.tokens_before, result.tokens_after,
                                       result.duration_ms, result.err});
  if (hooks.on_compaction_end) {
    (void)Guard([&] { hooks.on_compaction_end(result); });  // a crash is ignored
  }
  if (err) return std::unexpected(*err);
  return OkStatus();
}

Status RunLoopWithCompaction(const Context& ctx, agent::Loop& loop, const CompactionConfig& config,
                             session::Session& session, std::string_view session_id, agent::SessionStore& store,
                             const EventSink& sink, const CompactionHooks& hooks,
                             const LoopCallbacks& callbacks) {
  auto run_loop = [&]() -> Status {
    if (callbacks.before_loop) callbacks.before_loop();
    Status ran = loop.Answer(ctx);
    if (ran && callbacks.after_loop_success) callbacks.after_loop_success();
    return ran;
  };
  const std::string& system_prompt = loop.options().system_prompt;
  const int threshold = CompactionThreshold(config);

  if (ShouldCompactPreRun(config, session, system_prompt, threshold)) {
    CompactOrLog(ctx, kReasonPreRun, config, session, session_id, store, system_prompt, sink, hooks);
  }

  // The turn's attempt begins after `before`: the user's message is its
  // first message.
  const std::string prompt_id = session.active_id;
  const session::Message* prompt = session.Find(prompt_id);
  const std::string before = prompt != nullptr ? prompt->parent_id : std::string();
  Status ran = run_loop();
  // Each recovery must shorten the conversation, so this ends.
  while (!ran) {
    const Error err = ran.error();
    const bool live = !ctx.Done() && config.compactor != nullptr;
    // A request the request check refused while the conversation is at its
    // limits is too long for it, as one the model refuses.
    const bool too_long = Is(err, llm::kErrContextLength) ||
                          (Is(err, llm::kErrInvalidRequest) &&
                           NearRequestLimits(config, session.LinearPath(), system_prompt));
    if (live && config.policy.HasOnOverflow() && too_long) {
      // A refusal by the model (not the request check) teaches its window:
      // the threshold, the parts of the summary and the cut of a large tool
      // result are all smaller from now on.
      const bool window_fell = Is(err, llm::kErrContextLength) && LearnFromRefusal(config, err);
      // The attempt stays on the path: its tool calls were made and answered,
      // and running the turn again would make them again.
      const std::vector<session::Message> attempt = session.LinearHistory();
      size_t first = 0;
      while (first < attempt.size() && attempt[first].id != before) ++first;
      first = first < attempt.size() ? first + 1 : 0;
      if ((first >= attempt.size() || attempt.size() < 2) && !window_fell) {
        return std::unexpected(Wrap(err, "context overflow"));
      }
      const std::string first_id = first < attempt.size() ? attempt[first].id : std::string();
      if (Status s = RunCompaction(ctx, kReasonOverflow, config, session, session_id, store, system_prompt,
                                   sink, hooks);
          !s) {
        return s;
      }
      // Either the conversation or the window shrank, so each round sends
      // less; the window stops at its floor, so this ends.
      if (session.LinearHistory().size() >= attempt.size() && !window_fell) {
        return std::unexpected(Wrap(err, "context overflow"));
      }
      if (callbacks.before_continue) callbacks.before_continue(TurnStart(session, first_id));
      ran = loop.Continue(ctx);
      if (ran && callbacks.after_loop_success) callbacks.after_loop_success();
    } else if (live && Is(err, llm::kErrToolPairing)) {
      (void)RewindTo(session, prompt_id);
      if (Status s = RunCompaction(ctx, kReasonToolResultPairing, config, session, session_id, store,
                                   system_prompt, sink, hooks);
          !s) {
        return std::unexpected(Wrap(err, "tool result pairing (compaction failed)"));
      }
      if (Status again = run_loop(); !again) return again;
      break;
    } else {
      return ran;
    }
  }

  if (ShouldCompactPostTurn(config, session, system_prompt, threshold)) {
    // The answer is in the session: a failed compaction must not fail it.
    CompactOrLog(ctx, kReasonPostTurn, config, session, session_id, store, system_prompt, sink, hooks);
  }
  return OkStatus();
}

}  // namespace ostrel::coder::embed
