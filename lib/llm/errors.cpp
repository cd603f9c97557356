#include "lib/llm/errors.h"

#include <memory>
#include <string>

#include "lib/runtime/text.h"

namespace ostrel::llm {
namespace {

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// `phrase` occurs in `text` starting at a word boundary (it may run on, so
// "rate limit" also finds "rate limited", but "accurate limit" is no match).
bool HasPhrase(std::string_view text, std::string_view phrase) {
  for (size_t pos = text.find(phrase); pos != std::string_view::npos;
       pos = text.find(phrase, pos + 1)) {
    if (pos == 0 || !IsAlnum(text[pos - 1])) return true;
  }
  return false;
}

// `code` occurs as a number of its own: not inside a longer number, an
// identifier or a decimal ("429 too many requests", "status: 429" match;
// "14290", "req_429a", "1.429" do not).
bool HasStatus(std::string_view text, std::string_view code) {
  for (size_t pos = text.find(code); pos != std::string_view::npos;
       pos = text.find(code, pos + 1)) {
    const size_t end = pos + code.size();
    if (pos > 0) {
      char before = text[pos - 1];
      if (IsAlnum(before) || before == '_') continue;
      if ((before == '.' || before == ',') && pos > 1 && IsDigit(text[pos - 2])) continue;
    }
    if (end < text.size()) {
      char after = text[end];
      if (IsAlnum(after) || after == '_') continue;
      if ((after == '.' || after == ',') && end + 1 < text.size() && IsDigit(text[end + 1])) continue;
    }
    return true;
  }
  return false;
}

// A word about authentication or authorisation: "auth", "oauth",
// "authentication", "authenticate(d)", "unauthenticated", "authorization",
// "authorized", "unauthorised", "reauth", ... but not "author", "authored",
// "authority". Words are runs of letters and digits.
bool IsAuthWord(std::string_view word) {
  for (std::string_view prefix : {"un", "re", "o"}) {
    if (word.starts_with(prefix) && word.substr(prefix.size()).starts_with("auth")) {
      word.remove_prefix(prefix.size());
      break;
    }
  }
  if (!word.starts_with("auth")) return false;
  std::string_view rest = word.substr(4);
  return rest.empty() || rest.starts_with("entic") || rest.starts_with("oriz") ||
         rest.starts_with("oris");
}

bool HasAuthWord(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (!IsAlnum(text[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < text.size() && IsAlnum(text[i])) ++i;
    if (IsAuthWord(text.substr(start, i - start))) return true;
  }
  return false;
}

bool IsToolPairingText(std::string_view text) {
  return HasPhrase(text, "tool_use_id") && HasPhrase(text, "tool_result");
}

// A refused API key in the words of the services: "Invalid API key", and
// Google's "API key not valid" (reason API_KEY_INVALID), which it sends with
// status 400 INVALID_ARGUMENT rather than 401.
bool IsRefusedKeyText(std::string_view text) {
  return HasPhrase(text, "invalid api key") || HasPhrase(text, "api key not valid") ||
         HasPhrase(text, "api_key_invalid");
}

const Sentinel* KindFromText(std::string_view text) {
  if (HasPhrase(text, "rate limit") || HasStatus(text, "429")) return &kErrRateLimit;
  if (HasAuthWord(text) || HasStatus(text, "401") || IsRefusedKeyText(text)) {
    return &kErrAuthentication;
  }
  if (HasPhrase(text, "context length") || HasPhrase(text, "context_length") || HasPhrase(text, "context size") ||
      HasPhrase(text, "exceed_context_size") || HasStatus(text, "413")) {
    return &kErrContextLength;
  }
  if (HasPhrase(text, "overloaded") || HasStatus(text, "529")) return &kErrProviderOverloaded;
  if (IsToolPairingText(text)) return &kErrToolPairing;
  return nullptr;
}

// The number right after the first `phrase` in `text` that is followed by
// digits (spaces skipped); 0 when there is none.
int64_t NumberAfter(std::string_view text, std::string_view phrase) {
  for (size_t pos = text.find(phrase); pos != std::string_view::npos; pos = text.find(phrase, pos + 1)) {
    size_t i = pos + phrase.size();
    while (i < text.size() && text[i] == ' ') ++i;
    int64_t n = 0;
    size_t digits = 0;
    for (; i < text.size() && IsDigit(text[i]) && digits < 12; ++i, ++digits) n = n * 10 + (text[i] - '0');
    if (digits > 0) return n;
  }
  return 0;
}

// The number right before the first `phrase` in `text` ("1234 in the
// messages"); 0 when there is none.
int64_t NumberBefore(std::string_view text, std::string_view phrase) {
  for (size_t pos = text.find(phrase); pos != std::string_view::npos; pos = text.find(phrase, pos + 1)) {
    size_t end = pos;
    while (end > 0 && text[end - 1] == ' ') --end;
    size_t start = end;
    while (start > 0 && IsDigit(text[start - 1]) && end - start < 12) --start;
    if (start == end) continue;
    int64_t n = 0;
    for (size_t i = start; i < end; ++i) n = n * 10 + (text[i] - '0');
    return n;
  }
  return 0;
}

}  // namespace

Error KindError(const Sentinel& kind, std::string_view detail) {
  std::string message(kind.text());
  message.append(": ").append(detail);
  return Error::FromSentinel(kind, std::move(message));
}

Error MapProviderErrorWithStatus(const Error& err, int status) {
  // Mapped once already (by the provider, say): mapping again would only
  // repeat the kind's text.
  for (const Sentinel* kind : {&kErrRateLimit, &kErrAuthentication, &kErrContextLength, &kErrInvalidRequest,
                               &kErrProviderOverloaded, &kErrToolPairing}) {
    if (Is(err, *kind)) return err;
  }
  const std::string text = AsciiLower(err.message());
  const Sentinel* kind = nullptr;
  switch (status) {
    case 400:
      // Anthropic refuses an oversized conversation with "prompt is too
      // long" and never says "context".
      if (IsRefusedKeyText(text)) {
        kind = &kErrAuthentication;
      } else if (HasPhrase(text, "context") || HasPhrase(text, "prompt is too long")) {
        kind = &kErrContextLength;
      } else if (IsToolPairingText(text)) {
        kind = &kErrToolPairing;
      } else {
        kind = &kErrInvalidRequest;
      }
      break;
    case 401:
    case 403:
      kind = &kErrAuthentication;
      break;
    case 404:
    case 422:
      kind = &kErrInvalidRequest;
      break;
    case 413:
      kind = &kErrContextLength;
      break;
    case 429:
      kind = &kErrRateLimit;
      break;
    case 500:
    case 502:
    case 503:
    case 504:
      return err;
    case 529:
      kind = &kErrProviderOverloaded;
      break;
    default:
      kind = KindFromText(text);
      break;
  }
  if (kind == nullptr) return err;
  Error mapped = KindError(*kind, err.message());
  if (const ProviderRefusal* refusal = err.As<ProviderRefusal>()) {
    // The status and the sizes stay readable for the caller of the mapping.
    return Error::WithDetail(mapped.message(), std::make_shared<ProviderRefusal>(*refusal), &mapped);
  }
  return mapped;
}

Error MapProviderError(const Error& err) { return MapProviderErrorWithStatus(err, 0); }

int RefusalStatus(const Error& err) {
  const ProviderRefusal* refusal = err.As<ProviderRefusal>();
  return refusal != nullptr ? refusal->status : 0;
}

Error MapProviderFailure(const Error& err) { return MapProviderErrorWithStatus(err, RefusalStatus(err)); }

RefusedSize RefusedSizeOf(const Error& err) {
  RefusedSize size;
  if (const ProviderRefusal* refusal = err.As<ProviderRefusal>()) {
    size.window = refusal->context_window;
    size.prompt_tokens = refusal->prompt_tokens;
  }
  // OpenAI and vLLM: "This model's maximum context length is 8192 tokens.
  // However, you requested 9000 tokens (8000 in the messages, 1000 in the
  // completion)" or "However, your messages resulted in 9000 tokens".
  const std::string text = AsciiLower(err.message());
  if (size.window <= 0) size.window = NumberAfter(text, "maximum context length is");
  if (size.prompt_tokens <= 0) size.prompt_tokens = NumberBefore(text, "in the messages");
  if (size.prompt_tokens <= 0) size.prompt_tokens = NumberAfter(text, "messages resulted in");
  if (size.prompt_tokens <= 0) size.prompt_tokens = NumberAfter(text, "you requested");
  // Anthropic: "prompt is too long: 210000 tokens > 200000 maximum".
  if (size.prompt_tokens <= 0) size.prompt_tokens = NumberAfter(text, "prompt is too long:");
  if (size.window <= 0 && size.prompt_tokens > 0) size.window = NumberBefore(text, "maximum");
  // Gemini: "The input token count (1234567) exceeds the maximum number of
  // tokens allowed (1048576)".
  if (size.prompt_tokens <= 0) size.prompt_tokens = NumberAfter(text, "input token count (");
  if (size.window <= 0) size.window = NumberAfter(text, "tokens allowed (");
  return size;
}

}  // namespace ostrel::llm
