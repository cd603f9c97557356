#pragma once

// Argument summaries for audit records, transcripts, the safety judge and
// approval requests: the arguments as compact JSON with the values of secret
// keys replaced, cut to a length. Secret keys are hidden at every depth of the
// arguments (inside nested objects and arrays too), so no summary that
// leaves the process carries a password or token the model passed to a tool.
// Pure functions; safe from any thread.

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace ostrel::gateway::loop {

// The value that replaces a secret.
inline constexpr std::string_view kRedacted = "[redacted]";

// True when `key`, lower-cased, is one of the secret names: "password",
// "passwd", "pwd", "token", "secret", "api_key", "apikey", "authorization",
// "auth", "key" (the whole key, not a part of it).
bool IsSensitiveKey(std::string_view key);

// A copy of `value` in which the value of every object member with a
// sensitive key, at any depth, is "[redacted]".
nlohmann::json RedactSecrets(const nlohmann::json& value);

// A text with what must not be kept removed (the personal data the memory
// store removes before it writes), or empty for none.
using TextRedactor = std::function<std::string(std::string_view text)>;

// "{}" for null or an empty object; otherwise RedactSecrets(args), every
// text in it (keys stay) passed through `redact` when one is given, as
// compact JSON with keys in byte order, cut to its first `max_len` bytes with
// "..." appended when `max_len` is positive and the text is longer. The texts
// are redacted before the cut, so a cut never leaves a part of what redaction
// would remove.
std::string ParamsSummaryForAudit(const nlohmann::json& args, int max_len, const TextRedactor& redact = nullptr);

// The arguments as the safety judge reviews them: RedactSecrets(args) as
// compact JSON with keys in byte order, in which every text value longer than
// `max_value_len` bytes (when positive) is cut on its own, at a character
// boundary, with "..." appended. Every key stays, so a short argument ("path")
// is never pushed out by a long one ("content"). "{}" for null or an empty
// object.
std::string ArgsSummaryForJudge(const nlohmann::json& args, int max_value_len);

// The arguments as the owner sees them in an approval request: like
// ArgsSummaryForJudge, every key stays, and the values of path arguments
// ("path", "file", "filename", "dir", "directory", "cwd", or a key ending in
// "path") stay whole. Other texts are shown whole while the summary fits;
// otherwise the longest are cut to the same length, as little as needed, and
// each cut one ends in "... (N bytes)" with its whole size. The summary fits
// when its HTML-escaped form (the form a chat message carries) is at most
// `budget` bytes; only when even short cuts cannot make it fit (paths beyond
// the budget, very many arguments) is its end cut, with "...". "<", ">" and
// "&" are written as they are, not as JSON escapes: the owner reads a shell
// command as the model wrote it, and the channel escapes the notice itself.
std::string ArgsSummaryForApproval(const nlohmann::json& args, size_t budget);

// The budget of an approval request's arguments: they fit a chat message
// with room to spare for the rest of the notice.
inline constexpr size_t kApprovalSummaryBudget = 3000;

}  // namespace ostrel::gateway::loop
