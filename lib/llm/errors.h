#pragma once

// The six kinds every LLM failure is sorted into, whichever provider failed,
// and the mapping from a provider's error (its text and, where known, its HTTP
// status) to a kind. Callers test the kind with Is(err, kErrX), never the text.
// Pure functions over immutable sentinels: safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/runtime/error.h"

namespace ostrel::llm {

// The provider throttled the caller.
inline constexpr Sentinel kErrRateLimit{"llm: rate limit exceeded"};
// Missing, wrong or unauthorised key.
inline constexpr Sentinel kErrAuthentication{"llm: authentication failed"};
// The conversation is too long for the model.
inline constexpr Sentinel kErrContextLength{"llm: context length exceeded"};
// The provider, or a local check, rejected the request.
inline constexpr Sentinel kErrInvalidRequest{"llm: invalid request"};
// The provider is temporarily overloaded.
inline constexpr Sentinel kErrProviderOverloaded{"llm: provider overloaded"};
// The provider rejected the conversation: a tool result and its call do not match.
inline constexpr Sentinel kErrToolPairing{"llm: tool_result/tool_use pairing invalid"};

// An error of `kind` reading "<kind text>: <detail>".
Error KindError(const Sentinel& kind, std::string_view detail);

// Sorts a provider error into a kind by its HTTP status (0 when unknown) and,
// where the status does not decide, by its text. A 400 is a context-length
// error when its text says "context" or "prompt is too long", a tool-pairing
// error when it names "tool_use_id" and "tool_result", else an invalid
// request. A mapped error reads "<kind text>: <provider text>" and matches
// the kind; it does not keep the provider error in its chain, but it keeps
// the ProviderRefusal the provider error carried. Server errors (500, 502, 503, 504) and unrecognised
// errors come back unchanged.
//
// Text rules (lower-cased text, first match wins): "rate limit" or the status
// 429 -> rate limit; an authentication word ("auth", "authentication",
// "unauthorized", "authorization", ...) or 401 or "invalid api key" ->
// authentication; "context length", "context_length", "context size"
// (the llama.cpp server's "exceed_context_size_error") or 413 -> context length;
// "overloaded" or 529 -> overloaded; both "tool_use_id" and "tool_result" ->
// tool pairing. Status numbers count only as a number of their own ("status
// 429", "429 Too Many Requests"), never inside a longer number or identifier,
// and words such as "author" are no authentication word.
Error MapProviderErrorWithStatus(const Error& err, int status);

// MapProviderErrorWithStatus(err, 0): the text rules only.
Error MapProviderError(const Error& err);

// Carried by the error of a provider's refusal (find it with
// `err.As<ProviderRefusal>()`): the HTTP status the provider answered with and
// its own error type ("rate_limit_error", "invalid_request_error",
// "RESOURCE_EXHAUSTED"; empty when it sent none). Errors a provider sends
// inside a stream carry status 0.
struct ProviderRefusal : ErrorDetail {
  int status = 0;
  std::string type;
  // Sizes a refusal as too long states as fields of its own (the llama.cpp
  // server's "n_ctx" and "n_prompt_tokens"); 0 when it states none.
  int64_t context_window = 0;
  int64_t prompt_tokens = 0;
};

// What a refusal as too long says of the model's window, in the model's own
// tokens: its window ("maximum context length is N tokens", "n_ctx", "> N
// maximum", "tokens allowed (N)") and the prompt it counted in the refused
// request ("your messages resulted in M tokens", "(M in the messages, ...)",
// "n_prompt_tokens", "prompt is too long: M tokens", "input token count
// (M)"); 0 for what it does not say.
struct RefusedSize {
  int64_t window = 0;
  int64_t prompt_tokens = 0;
};

// The sizes `err` (a refusal anywhere in its chain, or its text) names.
RefusedSize RefusedSizeOf(const Error& err);

// The status of the refusal `err` carries anywhere in its chain; 0 when none.
int RefusalStatus(const Error& err);

// The mapping for a failed provider call: MapProviderErrorWithStatus with the
// status the error carries (RefusalStatus), so a refusal is sorted by its
// status first and by its text only where the status does not decide.
Error MapProviderFailure(const Error& err);

}  // namespace ostrel::llm
