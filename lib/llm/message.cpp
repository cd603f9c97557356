/*
 * Builds and reads conversation messages and keeps tool calls paired with their results.
 * MergeToolResultMessages rewrites a history so that each assistant message with tool calls is
 * followed by one user message answering all of them, with AnswerToolCalls gathering the results;
 * ValidateToolPairing changes nothing and reports a result that has no call. Other functions check
 * request limits, number tool calls, turn a JSON schema into a tool definition and carry a stream
 * debug log in the Context.
 */
#include "lib/llm/message.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "lib/llm/errors.h"
#include "lib/runtime/gotext.h"

namespace ostrel::llm {
namespace {

const ContextKey<StreamDebugLog> kStreamDebugKey;

// A text block holding "" does not count, so a user message with only such text still passes as a
// result message below.
bool HasNonEmptyText(const Message& m) {
  return std::ranges::any_of(m.content, [](const ContentBlock& b) {
    return b.type == kBlockText && !b.text.empty();
  });
}

// Appends the "tool_result" blocks of `m` to `taken`; a result directly
// followed by an image with bytes is joined with that image.
void TakeResults(const Message& m, std::vector<ContentBlock>& taken) {
  const auto& blocks = m.content;
  for (size_t k = 0; k < blocks.size(); ++k) {
    const ContentBlock& b = blocks[k];
    if (b.type != kBlockToolResult) continue;
    // Only the very next block is looked at: in the order result, text, image the image is not
    // joined and is left out.
    if (k + 1 < blocks.size() && blocks[k + 1].type == kBlockImage && !blocks[k + 1].image.empty()) {
      taken.push_back(ContentBlock{.type = std::string(kBlockToolResult),
                                   .image = blocks[k + 1].image,
                                   .mime_type = blocks[k + 1].mime_type,
                                   .tool_use_id = b.tool_use_id,
                                   .result = b.result,
                                   .result_error = b.result_error});
      ++k;  // the image is consumed
      continue;
    }
    taken.push_back(b);
  }
}

}  // namespace

std::string Response::Text() const {
  std::string out;
  for (const ContentBlock& b : content) {
    if (b.type == kBlockText) out += b.text;
  }
  return out;
}

std::vector<tools::ToolCall> Response::ToolCalls() const {
  std::vector<tools::ToolCall> calls;
  for (const ContentBlock& b : content) {
    if (b.type == kBlockToolUse) {
      calls.push_back(tools::ToolCall{.id = b.tool_use_id, .name = b.name, .arguments = b.args});
    }
  }
  return calls;
}

Message NewTextMessage(std::string_view role, std::string_view text) {
  return Message{.role = std::string(role),
                 .content = {ContentBlock{.type = std::string(kBlockText), .text = std::string(text)}}};
}

bool HasToolUse(const Message& message) {
  return std::ranges::any_of(message.content,
                             [](const ContentBlock& b) { return b.type == kBlockToolUse; });
}

// Takes the place of a result that never came, marked as an error, so that each call gets an
// answer.
ContentBlock SkippedToolResult(std::string_view tool_use_id) {
  return ContentBlock{.type = std::string(kBlockToolResult),
                      .tool_use_id = std::string(tool_use_id),
                      .result = "Skipped.",
                      .result_error = true};
}

bool IsToolCallMessage(const Message& message) {
  return message.role == kRoleAssistant && HasToolUse(message);
}

// Goes by what is missing: a user message with only images or no blocks at all also counts, while
// one with a result beside non-empty text does not.
bool IsToolResultMessage(const Message& message) {
  return message.role == kRoleUser && !HasNonEmptyText(message);
}

// `call` must be a valid index, as its message is read without a check. Results come from the
// unbroken run of result messages right after it; `next` is the index behind that run, or call + 1
// when there is none.
ToolCallAnswers AnswerToolCalls(const std::vector<Message>& messages, size_t call) {
  size_t i = call + 1;
  std::vector<ContentBlock> taken;
  while (i < messages.size() && IsToolResultMessage(messages[i])) TakeResults(messages[i++], taken);
  // Points into `taken`, which must not change from here on.
  std::map<std::string, const ContentBlock*> by_id;
  for (const ContentBlock& b : taken) by_id[b.tool_use_id] = &b;  // the later one wins
  Message answers{.role = std::string(kRoleUser)};
  // The calls set the order: for calls a, b and results b, c the answers are a skipped result for
  // a, then b's result; c is dropped.
  for (const ContentBlock& b : messages[call].content) {
    if (b.type != kBlockToolUse) continue;
    auto it = by_id.find(b.tool_use_id);
    answers.content.push_back(it != by_id.end() ? *it->second : SkippedToolResult(b.tool_use_id));
  }
  return ToolCallAnswers{.answers = std::move(answers), .next = i};
}

std::vector<Message> MergeToolResultMessages(const std::vector<Message>& messages) {
  std::vector<Message> out;
  out.reserve(messages.size());
  size_t i = 0;
  while (i < messages.size() && IsToolResultMessage(messages[i])) ++i;  // leading results
  while (i < messages.size()) {
    const Message& m = messages[i];
    if (!IsToolCallMessage(m)) {
      if (!IsToolResultMessage(m)) out.push_back(m);  // a stray result message is dropped
      ++i;
      continue;
    }
    out.push_back(m);
    ToolCallAnswers answered = AnswerToolCalls(messages, i);
    out.push_back(std::move(answered.answers));
    i = answered.next;
  }
  return out;
}

Status ValidateToolPairing(const std::vector<Message>& messages) {
  std::optional<std::set<std::string>> open;  // nullopt: no assistant message yet, or closed
  for (size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    if (m.role == kRoleAssistant) {
      // Starts a new set, so ids from earlier assistant messages no longer count. Without tool
      // calls the set stays empty, and a result that follows is an orphan.
      open.emplace();
      for (const ContentBlock& b : m.content) {
        if (b.type == kBlockToolUse) open->insert(b.tool_use_id);
      }
    } else if (m.role == kRoleUser) {
      for (const ContentBlock& b : m.content) {
        if (b.type != kBlockToolResult) continue;
        if (!open || !open->contains(b.tool_use_id)) {
          return Fail("orphan tool_result at message " + std::to_string(i) + ": tool_use_id " +
                      Quote(b.tool_use_id) + " not found in preceding assistant");
        }
      }
      // Comes after the loop, so results sharing a message with text are still checked against the
      // open calls.
      if (HasNonEmptyText(m)) open.reset();
    }
  }
  return OkStatus();
}

Status ValidateRequest(const Request& request, const ValidationOptions& options) {
  // A limit of 0 or less is off, and a count equal to the limit passes.
  if (options.max_messages > 0 && std::ssize(request.messages) > options.max_messages) {
    return Fail(KindError(kErrInvalidRequest, "messages count " +
                                                  std::to_string(request.messages.size()) +
                                                  " exceeds max " +
                                                  std::to_string(options.max_messages)));
  }
  if (options.max_content_chars > 0) {
    // Adds up bytes, not characters, of the system prompt and text blocks; tool arguments, results
    // and images are left out.
    int64_t total = static_cast<int64_t>(request.system.size());
    for (const Message& m : request.messages) {
      for (const ContentBlock& b : m.content) {
        if (b.type == kBlockText) total += static_cast<int64_t>(b.text.size());
      }
    }
    if (total > options.max_content_chars) {
      return Fail(KindError(kErrInvalidRequest, "content length " + std::to_string(total) +
                                                    " exceeds max " +
                                                    std::to_string(options.max_content_chars)));
    }
  }
  return OkStatus();
}

int64_t NextToolCallIndex(const std::vector<Message>& messages) {
  int64_t next = 0;
  for (const Message& m : messages) {
    for (const ContentBlock& b : m.content) {
      if (b.type != kBlockToolUse && b.type != kBlockToolResult) continue;
      // `next` ends one above the highest number found: ids numbered 0 and 4 give 5, and none give
      // 0. The largest int64_t is skipped, since adding 1 would overflow.
      if (std::optional<int64_t> n = tools::ParseToolCallID(b.tool_use_id); n && *n >= next &&
          *n < std::numeric_limits<int64_t>::max()) {
        next = *n + 1;
      }
    }
  }
  return next;
}

std::string GenerateToolCallID(int64_t n) { return tools::GenerateToolCallID(n); }

Result<tools::ToolDef> ToolDefFromSchema(std::string_view name, std::string_view description,
                                         const nlohmann::json& schema) {
  tools::ToolDef def{.name = std::string(name), .description = std::string(description)};
  if (!schema.is_null() && !schema.empty()) {
    // dump() throws when a string in the schema is not valid UTF-8; callers get a failed Result
    // instead.
    try {
      def.parameters = schema.dump();
    } catch (const nlohmann::json::exception& e) {
      return Fail(std::string("marshal tool schema: ") + e.what());
    }
  }
  return def;
}

Context WithStreamDebug(const Context& ctx, StreamDebugLog log) {
  return WithValue(ctx, kStreamDebugKey, std::move(log));
}

// A stored log that tests false gives null as well, so callers need only the null check.
const StreamDebugLog* GetStreamDebug(const Context& ctx) {
  const StreamDebugLog* log = ctx.Value(kStreamDebugKey);
  return (log != nullptr && *log) ? log : nullptr;
}

}  // namespace ostrel::llm
