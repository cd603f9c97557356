/*
 * Checks how provider errors are sorted into kinds and how window and prompt sizes are read from
 * them. One table of status, text and expected sentinel drives the mapping; another feeds
 * RefusedSizeOf with plain texts and with an error that carries a ProviderRefusal. Messages are
 * compared in full besides the kind, so a change of wording fails here too. One refusal is also
 * mapped twice, to show that the mapping leaves its own results alone.
 */
#include "lib/llm/errors.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace ostrel::llm {
namespace {

using ::ostrel::testing::ErrorIs;

TEST(MapProviderErrorTest, StatusAndTextTable) {
  struct Case {
    std::string name;
    int status;
    std::string text;
    const Sentinel* want;  // nullptr: the provider error comes back unchanged
  };
  // Three paths run through the table: most listed statuses ignore the text, 400 picks its kind by
  // text, and 0 or an unlisted status such as 501 falls to the text rules. Their order matters:
  // "status 429: overloaded" fits two rules, and the rate limit is tested first. Numbers must
  // stand alone: in "1.413" the point follows a digit, so 413 is skipped, while in "status 529."
  // no digit follows the point and 529 counts.
  const Case cases[] = {
      // Status decides.
      {"400 context any case", 400, "Input exceeds the Context window", &kErrContextLength},
      {"400 context wins over pairing", 400, "context: tool_use_id without tool_result", &kErrContextLength},
      {"400 pairing", 400, "unexpected tool_use_id found in tool_result blocks", &kErrToolPairing},
      {"400 plain", 400, "max_tokens: field required", &kErrInvalidRequest},
      {"401", 401, "nope", &kErrAuthentication},
      {"403", 403, "forbidden", &kErrAuthentication},
      {"404 ignores text", 404, "context length exceeded", &kErrInvalidRequest},
      {"422 ignores text", 422, "rate limit", &kErrInvalidRequest},
      {"413", 413, "payload too large", &kErrContextLength},
      {"429", 429, "slow down", &kErrRateLimit},
      {"400 key not valid", 400,
       "gemini: status 400 Bad Request: API key not valid. Please pass a valid API key. (type INVALID_ARGUMENT)",
       &kErrAuthentication},
      {"400 key reason", 400, R"({"error":{"code":400,"details":[{"reason":"API_KEY_INVALID"}]}})",
       &kErrAuthentication},
      {"400 other argument", 400, "Invalid value at 'contents' (type INVALID_ARGUMENT)", &kErrInvalidRequest},
      {"500 unchanged", 500, "rate limit", nullptr},
      {"503 unchanged", 503, "overloaded", nullptr},
      {"529", 529, "busy", &kErrProviderOverloaded},
      // Text rules (status 0 or one the table does not name).
      {"rate limit words", 0, "Rate limit reached for requests", &kErrRateLimit},
      {"rate limited", 0, "you are being rate limited", &kErrRateLimit},
      {"429 status form", 0, "POST /v1/messages: 429 Too Many Requests", &kErrRateLimit},
      {"429 before overloaded", 0, "status 429: overloaded", &kErrRateLimit},
      {"401 status form", 0, "unexpected status code: 401", &kErrAuthentication},
      {"auth word", 0, "auth failed", &kErrAuthentication},
      {"authentication_error", 0, "{\"type\":\"authentication_error\"}", &kErrAuthentication},
      {"unauthorized", 0, "Unauthorized", &kErrAuthentication},
      {"AuthenticationError class", 0, "AuthenticationError: bad key", &kErrAuthentication},
      {"invalid api key", 0, "Invalid API key provided", &kErrAuthentication},
      {"context_length", 0, "context_length_exceeded", &kErrContextLength},
      {"context length", 0, "maximum context length is 8192 tokens", &kErrContextLength},
      {"413 status form", 0, "HTTP 413 payload too large", &kErrContextLength},
      {"overloaded_error", 0, "{\"type\":\"overloaded_error\"}", &kErrProviderOverloaded},
      {"529 status form", 0, "got status 529.", &kErrProviderOverloaded},
      {"pairing text", 0, "tool_use_id abc has no tool_result", &kErrToolPairing},
      {"501 uses text", 501, "invalid api key", &kErrAuthentication},
      {"unknown text", 0, "something broke", nullptr},
      // Words and status forms, not arbitrary substrings.
      {"author is not auth", 0, "the author field is missing", nullptr},
      {"authority is not auth", 0, "certificate authority unknown", nullptr},
      {"429 inside a number", 0, "request took 14290 ms", nullptr},
      {"429 inside an id", 0, "request id req_429abc failed", nullptr},
      {"413 in a decimal", 0, "took 1.413 seconds", nullptr},
      {"401 in a uuid", 0, "id 8f3e-401b-9c2d failed", nullptr},
      {"accurate limit", 0, "an accurate limit was set", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built from text alone, without a kind or a ProviderRefusal, so only the text and the status
    // passed below can decide.
    const Error provider(c.text);
    Error got = MapProviderErrorWithStatus(provider, c.status);
    if (c.want == nullptr) {
      // The very same error value.
      EXPECT_EQ(got.message(), c.text);
      // No sentinel and no cause: the error came back without being wrapped.
      EXPECT_EQ(got.sentinel(), nullptr);
      EXPECT_EQ(got.cause(), nullptr);
    } else {
      EXPECT_THAT(got, ErrorIs(*c.want));
      EXPECT_EQ(got.message(), std::string(c.want->text()) + ": " + c.text);
    }
  }
}

// Wrap gives "rate limit: sdk: too many requests", and the phrase in front decides the kind.
// KindError then builds a new error from that message alone, so the provider's sentinel is no
// longer found in the chain.
TEST(MapProviderErrorTest, MappedErrorKeepsOnlyTheText) {
  static constexpr Sentinel kProviderSentinel{"sdk: too many requests"};
  const Error provider = Wrap(Error(kProviderSentinel), "rate limit");
  Error got = MapProviderError(provider);
  EXPECT_THAT(got, ErrorIs(kErrRateLimit));
  EXPECT_FALSE(Is(got, kProviderSentinel));
  EXPECT_EQ(got.message(), "llm: rate limit exceeded: rate limit: sdk: too many requests");
}

// What the compatible servers' refusals as too long say of the window, from
// their text or from the fields a refusal carries; the mapping keeps those
// fields, and sorts the llama.cpp server's words as too long.
TEST(RefusedSizeTest, ReadsTheWindowAndThePromptTheServersName) {
  // Makes a status 400 refusal whose sizes sit in the attached ProviderRefusal instead of the
  // text.
  auto refusal = [](std::string text, int64_t window, int64_t prompt) {
    auto detail = std::make_shared<ProviderRefusal>();
    detail->status = 400;
    detail->context_window = window;
    detail->prompt_tokens = prompt;
    return Error::WithDetail(std::move(text), std::move(detail));
  };
  // These rows depend on the order of lookups in RefusedSizeOf. With 5000 requested and 4000 "in
  // the messages", the prompt is 4000, because the messages are looked up first. In "210000 tokens
  // > 200000 maximum" the window is the number before "maximum", tried only once a prompt size is
  // known. "maximum context length is exceeded" has no digits after the phrase, so the window
  // stays 0 and the byte count is not taken for tokens.
  const struct {
    const char* name;
    Error err;
    int64_t window;
    int64_t prompt;
  } cases[] = {
      {"openai messages",
       Error("This model's maximum context length is 8192 tokens. However, your messages resulted in 9120 tokens. "
             "Please reduce the length of the messages."),
       8192, 9120},
      {"openai and vllm with the completion",
       Error("openai: status 400 Bad Request: {\"object\":\"error\",\"message\":\"This model's maximum context "
             "length is 4096 tokens. However, you requested 5000 tokens (4000 in the messages, 1000 in the "
             "completion).\"}"),
       4096, 4000},
      {"llama.cpp fields",
       refusal("openai: status 400 Bad Request: the request exceeds the available context size, try increasing it "
               "(type exceed_context_size_error)",
               16384, 20111),
       16384, 20111},
      {"anthropic", Error("prompt is too long: 210000 tokens > 200000 maximum"), 200000, 210000},
      {"gemini", Error("The input token count (1234567) exceeds the maximum number of tokens allowed (1048576)."),
       1048576, 1234567},
      {"names nothing", Error("maximum context length is exceeded: the request has 285275 bytes"), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RefusedSize size = RefusedSizeOf(c.err);
    EXPECT_EQ(size.window, c.window);
    EXPECT_EQ(size.prompt_tokens, c.prompt);
  }

  const Error llama = refusal(
      "openai: status 400 Bad Request: the request exceeds the available context size, try increasing it "
      "(type exceed_context_size_error)",
      16384, 20111);
  // Both routes reach the same kind: the first takes 400 from the refusal and finds "context" in
  // the text, the second has status 0 and matches "context size".
  for (const Error& mapped : {MapProviderFailure(llama), MapProviderErrorWithStatus(llama, 0)}) {
    EXPECT_THAT(mapped, ErrorIs(kErrContextLength));
    // The text names no sizes, so this number can only come from the ProviderRefusal copied into
    // the mapped error.
    EXPECT_EQ(RefusedSizeOf(mapped).window, 16384);
    EXPECT_EQ(RefusalStatus(mapped), 400);
    // Mapped again, it stays as it was.
    EXPECT_EQ(MapProviderFailure(mapped).message(), mapped.message());
  }
}

TEST(KindErrorTest, ReadsKindThenDetail) {
  Error e = KindError(kErrInvalidRequest, "model name is empty");
  EXPECT_THAT(e, ErrorIs(kErrInvalidRequest));
  EXPECT_EQ(e.message(), "llm: invalid request: model name is empty");
}

}  // namespace
}  // namespace ostrel::llm
