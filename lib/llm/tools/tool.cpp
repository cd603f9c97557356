/*
 * Checks tool names, decodes the argument text a model wrote, runs an executor on it and numbers
 * calls. ExecuteRaw is the main path: ParseArguments first, then the executor, with a failure at
 * either step turned into output text with the error flag set. Call ids are written by
 * GenerateToolCallID and read back by ParseToolCallID, so the "call_" prefix must stay the same in
 * both.
 */
#include "lib/llm/tools/tool.h"

#include <exception>
#include <limits>

#include "lib/llm/tools/tools_internal.h"
#include "lib/runtime/gotext.h"
#include "lib/runtime/json.h"
#include "lib/runtime/text.h"

namespace ostrel::llm::tools {
namespace {

// nlohmann's messages begin "[json.exception.parse_error.101] "; the tag
// means nothing to a model reading the result.
std::string JsonErrorText(const nlohmann::json::exception& e) {
  // The view points into the exception's own buffer, so the text is copied into a string before
  // returning. A message without the closing "] " is kept whole.
  std::string_view text = e.what();
  if (!text.empty() && text.front() == '[') {
    if (size_t end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

std::string_view JsonTypeName(const nlohmann::json& v) {
  return v.type_name();  // "array", "number", "string", "boolean"
}

}  // namespace

Status ValidateToolDef(const ToolDef& def) {
  std::string_view name = TrimSpace(def.name);
  if (name.empty()) return Fail("tool name is empty");
  if (!internal::OnlyLettersDigitsUnderscore(name)) {
    return Fail("tool name " + Quote(name) +
                " contains invalid character (use letters, digits, underscore)");
  }
  return OkStatus();
}

Result<nlohmann::json> ParseArguments(std::string_view raw) {
  std::string_view text = TrimSpace(raw);
  if (text.empty() || text == "null" || text == "[]") return nlohmann::json::object();
  // Runs before the parser, so text nested too deeply is refused before any value is built from
  // it.
  if (Status within = json::CheckBounds(text, json::kModelTextBounds); !within) {
    return Fail(within.error());
  }
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(JsonErrorText(e));
  }
  // Valid JSON can still be the wrong kind: "42" parses, then fails with "cannot decode JSON
  // number as an argument object".
  if (!parsed.is_object()) {
    return Fail("cannot decode JSON " + std::string(JsonTypeName(parsed)) + " as an argument object");
  }
  return parsed;
}

ToolResult ExecuteRaw(const Context& ctx, const ExecutorFunc& executor, std::string_view raw_args) {
  ToolResult result;
  Result<nlohmann::json> args = ParseArguments(raw_args);
  if (!args) {
    result.output = "invalid arguments: " + args.error().message();
    result.error = true;
    return result;
  }
  // The executor belongs to another component: an exception from it becomes
  // an error result like any other failure.
  Result<std::string> out = Fail("tool executor is empty");
  // An empty std::function would throw when called; skipping it leaves the failure set above as
  // the outcome.
  if (executor) {
    try {
      out = executor(ctx, *args);
    } catch (const std::exception& e) {
      out = Fail(std::string("tool executor threw: ") + e.what());
    } catch (...) {
      out = Fail("tool executor threw a non-standard exception");
    }
  }
  if (!out) {
    result.output = out.error().message();
    result.error = true;
    return result;
  }
  result.output = std::move(*out);
  return result;
}

std::string GenerateToolCallID(int64_t n) { return "call_" + std::to_string(n); }

std::optional<int64_t> ParseToolCallID(std::string_view id) {
  constexpr std::string_view kPrefix = "call_";
  // Without the size test a bare "call_" would skip the loop and be read as number 0.
  if (!id.starts_with(kPrefix) || id.size() == kPrefix.size()) return std::nullopt;
  int64_t n = 0;
  for (char c : id.substr(kPrefix.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Tested before multiplying, because signed overflow is undefined. With n at
    // 922337203685477580, a next digit of 7 gives exactly the int64_t maximum and passes; for 8
    // the limit drops to 922337203685477579 and the id is refused.
    if (n > (std::numeric_limits<int64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

void NormalizeToolCall(ToolCall& call, int64_t index) { call.id = GenerateToolCallID(index); }

void NormalizeToolCalls(std::vector<ToolCall>& calls, int64_t first) {
  for (size_t i = 0; i < calls.size(); ++i) {
    NormalizeToolCall(calls[i], first + static_cast<int64_t>(i));
  }
}

}  // namespace ostrel::llm::tools
