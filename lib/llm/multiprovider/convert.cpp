/*
 * Translates between the provider-neutral llm types and the toolkit's messages, parts, usage and
 * stream chunks. On the way out, BuildGenerateOptions runs the conversation through
 * MessagesToToolkit, which merges tool results, renames tool ids and then builds toolkit messages
 * one by one, while tool definitions become declarations with parsed schemas. On the way back,
 * ResponseFromToolkit converts a finished reply and EmitChunk turns each streamed chunk into
 * events. The prefix of the model name selects the provider-specific branches. Parsed schemas are
 * held in a static memo shared between calls.
 */
#include "lib/llm/multiprovider/convert.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "lib/runtime/json.h"
#include "lib/runtime/log.h"
#include "lib/runtime/text_memo.h"

namespace ostrel::llm::multiprovider {
namespace {

// The three tests are case-sensitive and need the provider prefix: "googleai/x" is Gemini, but a
// bare "x" matches none of them and takes the general path.
bool IsGemini(std::string_view model) { return model.starts_with("googleai/"); }
bool IsAnthropic(std::string_view model) { return model.starts_with("anthropic/"); }
bool IsOpenAI(std::string_view model) { return model.starts_with("openai/"); }

// A "user" message with something to say: non-empty text or image bytes.
bool IsUserContentMessage(const llm::Message& m) {
  if (m.role != kRoleUser) return false;
  return std::ranges::any_of(m.content, [](const ContentBlock& b) {
    return (b.type == kBlockText && !b.text.empty()) || (b.type == kBlockImage && !b.image.empty());
  });
}

// Gathers the results after each tool-call message into one answer in call
// order. Unlike llm::MergeToolResultMessages, result messages that follow no
// tool-call message (at the start, or after a plain message) pass on
// unchanged instead of being dropped.
std::vector<llm::Message> MergeToolResults(const std::vector<llm::Message>& messages) {
  // The output holds each plain message as it came, and each tool-call message followed directly
  // by its one answer message. Later steps rely on that adjacency when they look at the previous
  // message.
  std::vector<llm::Message> out;
  out.reserve(messages.size());
  size_t i = 0;
  while (i < messages.size()) {
    const llm::Message& m = messages[i];
    out.push_back(m);
    if (!IsToolCallMessage(m)) {
      ++i;
      continue;
    }
    ToolCallAnswers answered = AnswerToolCalls(messages, i);
    out.push_back(std::move(answered.answers));
    // Jumps past the results already gathered, so they are not copied a second time. For call,
    // result, result, text with the call at 0, `next` is 3, and the output is call, answer, text.
    i = answered.next;
  }
  return out;
}

// Every run of consecutive user content messages becomes one user message.
std::vector<llm::Message> MergeConsecutiveUserTextMessages(std::vector<llm::Message> messages) {
  std::vector<llm::Message> out;
  out.reserve(messages.size());
  for (llm::Message& m : messages) {
    // A message that is not user content, such as an assistant turn or an answer holding only tool
    // results, ends the run. The check for an empty `out` has to come before back().
    if (IsUserContentMessage(m) && !out.empty() && IsUserContentMessage(out.back())) {
      auto& into = out.back().content;
      // Blocks are appended in order and stay separate; their texts are not joined. Moving them is
      // allowed because `messages` is this function's own copy.
      into.insert(into.end(), std::make_move_iterator(m.content.begin()),
                  std::make_move_iterator(m.content.end()));
      continue;
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Accepts "call_" plus at least one ASCII digit: "call_7" and "call_007" pass, "call_" and
// "call_7a" do not. The length of the number is not limited, so an id can pass here and still have
// no value in ParseCallN.
bool IsNormalizedToolID(std::string_view id) {
  constexpr std::string_view kPrefix = "call_";
  if (!id.starts_with(kPrefix) || id.size() == kPrefix.size()) return false;
  return std::ranges::all_of(id.substr(kPrefix.size()), [](char c) { return c >= '0' && c <= '9'; });
}

// The number of a "call_N" id; -1 for other ids and numbers beyond 63 bits.
int64_t ParseCallN(std::string_view id) {
  std::optional<int64_t> n = tools::ParseToolCallID(id);
  return n ? *n : -1;
}

// Renames every tool id to "call_N" in one pass in conversation order, so ids
// from any provider are safe for every other; drops results of unknown ids.
// Works on the caller's own copy, in place.
void NormalizeToolIDsInMessages(std::vector<llm::Message>& messages) {
  // Maps old id to new id. The first pass fills it from the tool calls alone; the second applies
  // it to calls and results, so both sides of a pair get the same name.
  std::map<std::string, std::string> renamed;
  int64_t counter = 0;
  for (const llm::Message& m : messages) {
    for (const ContentBlock& b : m.content) {
      // An id seen before keeps its first mapping, and calls without an id are left out of the
      // map.
      if (b.type != kBlockToolUse || b.tool_use_id.empty() || renamed.contains(b.tool_use_id)) continue;
      if (IsNormalizedToolID(b.tool_use_id)) {
        renamed[b.tool_use_id] = b.tool_use_id;
        const int64_t n = ParseCallN(b.tool_use_id);
        // Keeps the counter above the numbers met so far: after "call_3" it is 4, so a following
        // "toolu_x" becomes "call_4". The -1 of an unparsable number fails the first test, since
        // the counter starts at 0 and only grows; the second test prevents n + 1 from overflowing.
        if (n >= counter && n < std::numeric_limits<int64_t>::max()) counter = n + 1;
      } else {
        renamed[b.tool_use_id] = GenerateToolCallID(counter++);
      }
    }
  }
  // Blocks with an empty id do not count as carrying one, so the second pass neither drops nor
  // renames them.
  auto carries_id = [](const ContentBlock& b) {
    return (b.type == kBlockToolResult || b.type == kBlockToolUse) && !b.tool_use_id.empty();
  };
  // Erasing has to come before renaming: it compares old ids with the map's keys, and it
  // guarantees that at() below finds an entry instead of throwing. A message can end up with no
  // blocks here; MessagesToToolkit handles that case.
  for (llm::Message& m : messages) {
    // A result no call carries goes (tool_use ids are all known).
    std::erase_if(m.content,
                  [&](const ContentBlock& b) { return carries_id(b) && !renamed.contains(b.tool_use_id); });
    for (ContentBlock& b : m.content) {
      if (carries_id(b)) b.tool_use_id = renamed.at(b.tool_use_id);
    }
  }
}

// Puts the system prompt into a user content message: in front of its first
// text, or as a new first text block when it has none.
void PrependSystemToFirstUserMessage(llm::Message& m, std::string_view system) {
  // With the system prompt "Be brief." and a first text "Hi", the block becomes "Be brief.\n\nHi".
  // An image-only message gets the new text block in front of the image.
  for (ContentBlock& b : m.content) {
    if (b.type == kBlockText) {
      b.text = std::string(system) + "\n\n" + b.text;
      return;
    }
  }
  m.content.insert(m.content.begin(), ContentBlock{.type = std::string(kBlockText), .text = std::string(system)});
}

// Turns the model's raw argument text into a JSON value. Empty text, text that ParseBounded
// refuses and a JSON null all give an empty object, so one malformed call does not stop the
// conversion. Other values, arrays included, pass through as they are.
nlohmann::json DecodeArgs(std::string_view args) {
  if (args.empty()) return nlohmann::json::object();
  Result<nlohmann::json> v = json::ParseBounded(args, json::kModelTextBounds);
  if (!v || v->is_null()) return nlohmann::json::object();
  return std::move(*v);
}

// Consumes part of its input: text and result strings are moved out of the blocks, while ids,
// names, images and media types stay. MessagesToToolkit depends on what stays, both for tool
// images and for looking up names in the previous message.
std::vector<Part> ContentToParts(std::vector<ContentBlock>& blocks,
                                 const std::map<std::string, std::string>* names, bool anthropic) {
  // For Anthropic, a message holding a tool result sends no separate image blocks; for other
  // models this is false and images are kept.
  const bool holds_tool_result =
      anthropic && std::ranges::any_of(blocks, [](const ContentBlock& b) { return b.type == kBlockToolResult; });
  std::vector<Part> parts;
  for (ContentBlock& b : blocks) {
    if (b.type == kBlockText) {
      if (!b.text.empty()) parts.push_back(Part::Text(std::move(b.text)));
    } else if (b.type == kBlockImage) {
      // An image needs both bytes and a media type, since the data URL is built from the two;
      // otherwise the block is skipped.
      if (!b.image.empty() && !b.mime_type.empty() && !holds_tool_result) {
        parts.push_back(Part::Media(b.mime_type, DataURL(b.mime_type, b.image)));
      }
    } else if (b.type == kBlockToolUse) {
      parts.push_back(Part::ToolRequest(b.name, b.tool_use_id, DecodeArgs(b.args)));
    } else if (b.type == kBlockToolResult) {
      // "tool" is the fallback when the message does not directly follow an assistant message or
      // the id has no named call there.
      std::string name = "tool";
      if (names != nullptr) {
        if (auto it = names->find(b.tool_use_id); it != names->end()) name = it->second;
      }
      // The output is wrapped as a JSON string and not parsed: a result reading {"a":1} travels as
      // text made of those characters.
      parts.push_back(Part::ToolResponse(std::move(name), b.tool_use_id, nlohmann::json(std::move(b.result))));
    }
    // "thinking" and unknown blocks are not sent back.
  }
  return parts;
}

// Tool images as user content, for providers that take no image inside a
// tool result. None for Anthropic, whose images travel on its direct path.
std::vector<Part> ExtractMergedImageParts(const std::vector<ContentBlock>& blocks, bool anthropic) {
  // Reads the images that merging attached to tool_result blocks. ContentToParts does not look at
  // them for such blocks and leaves them in place, so this can run after it on the same content.
  // Each image gets a text part in front that tells the model where it came from.
  std::vector<Part> parts;
  if (anthropic) return parts;
  for (const ContentBlock& b : blocks) {
    if (b.type != kBlockToolResult || b.image.empty() || b.mime_type.empty()) continue;
    parts.push_back(Part::Text("Image from tool result:"));
    parts.push_back(Part::Media(b.mime_type, DataURL(b.mime_type, b.image)));
  }
  return parts;
}

// Covers the half-open range [from, to), separated by spaces, as does PartCountsLine, so the n-th
// entry of both lines describes the same message.
std::string RolesLine(const std::vector<Message>& msgs, size_t from, size_t to) {
  std::string line;
  for (size_t i = from; i < to; ++i) {
    if (!line.empty()) line += ' ';
    line += RoleName(msgs[i].role);
  }
  return line;
}

std::string PartCountsLine(const std::vector<Message>& msgs, size_t from, size_t to) {
  std::string line;
  for (size_t i = from; i < to; ++i) {
    if (!line.empty()) line += ' ';
    line += std::to_string(msgs[i].content.size());
  }
  return line;
}

// Logs roles and part counts, not message content. `merged_count` is the length after merging, so
// it can be smaller than the caller's conversation.
void LogGeminiConversion(const std::vector<Message>& out, size_t merged_count) {
  const log::Logger logger = log::ForComponent("multiprovider");
  logger.Info("gemini conversion", {{"messages", static_cast<int64_t>(out.size())},
                                    {"input_messages", static_cast<int64_t>(merged_count)}});
  // Above 24 messages only the first and last 12 are shown, and the two ranges cannot overlap:
  // with 25 messages they are 0 to 11 and 13 to 24, leaving out one.
  constexpr size_t kShowAll = 24;
  constexpr size_t kEnds = 12;
  if (out.size() <= kShowAll) {
    logger.Info("gemini conversion roles", {{"roles", RolesLine(out, 0, out.size())},
                                            {"parts", PartCountsLine(out, 0, out.size())}});
    return;
  }
  const size_t tail = out.size() - kEnds;
  logger.Info("gemini conversion roles", {{"first", RolesLine(out, 0, kEnds)},
                                          {"last", RolesLine(out, tail, out.size())}});
  logger.Info("gemini conversion parts", {{"first", PartCountsLine(out, 0, kEnds)},
                                          {"last", PartCountsLine(out, tail, out.size())}});
}

// A call without input still yields "{}", so the stored arguments are a JSON object and not an
// empty string.
std::string EncodeInput(const std::optional<nlohmann::json>& input) {
  if (!input) return "{}";
  return json::MarshalGo(*input);
}

}  // namespace

// Prepares its own copy of the conversation in three steps whose order matters, then builds the
// toolkit messages. Gemini differs in where the system prompt goes, how the conversation opens,
// how empty assistant turns are kept and how tool responses are grouped.
std::vector<Message> MessagesToToolkit(const std::vector<llm::Message>& messages,
                                       std::string_view system, std::string_view model) {
  const bool gemini = IsGemini(model);
  const bool anthropic = IsAnthropic(model);
  // Has to run before the user messages are merged. A result message that also holds an image
  // counts as user content, so merging first could join it with a following text; it would then no
  // longer be a tool-result message, and its results would be lost to the call.
  std::vector<llm::Message> msgs = MergeToolResults(messages);
  if (gemini) msgs = MergeConsecutiveUserTextMessages(std::move(msgs));
  NormalizeToolIDsInMessages(msgs);

  std::vector<Message> out;
  // Models other than Gemini get the system prompt as a separate first message. For Gemini it is
  // written into the first user content message inside the loop, and `system_placed` keeps it from
  // being repeated in later ones.
  if (!gemini && !system.empty()) {
    out.push_back(Message{.role = Role::kSystem, .content = {Part::Text(std::string(system))}});
  }
  bool system_placed = false;
  for (size_t i = 0; i < msgs.size(); ++i) {
    llm::Message& m = msgs[i];
    if (m.role == kRoleSystem) continue;  // system prompts travel only as above
    // `out` is empty only until the first message is produced, so at most one opener is added. A
    // conversation starting with the assistant's "Hello" becomes user "Continue.", model "Hello".
    if (gemini && out.empty() &&
        (m.role == kRoleAssistant || (m.role == kRoleUser && !IsUserContentMessage(m)))) {
      // Gemini refuses a conversation that does not open with user content.
      out.push_back(Message{.role = Role::kUser, .content = {Part::Text("Continue.")}});
    }
    // Must come before ContentToParts, which moves the text out of the blocks.
    if (gemini && !system.empty() && !system_placed && IsUserContentMessage(m)) {
      PrependSystemToFirstUserMessage(m, system);
      system_placed = true;
    }
    // The previous message has already been converted, so its texts may be gone, but its ids,
    // names, role and block types are intact, and nothing else is read from it below.
    const llm::Message* prev = i > 0 ? &msgs[i - 1] : nullptr;
    std::optional<std::map<std::string, std::string>> names;
    // Toolkit tool responses carry a name that the result block does not hold, so it is looked up
    // among the previous message's calls. Ids on both sides are already renamed and therefore
    // match.
    if (m.role == kRoleUser && prev != nullptr && prev->role == kRoleAssistant) {
      names.emplace();
      for (const ContentBlock& b : prev->content) {
        if (b.type == kBlockToolUse && !b.tool_use_id.empty() && !b.name.empty()) {
          (*names)[b.tool_use_id] = b.name;
        }
      }
    }
    std::vector<Part> parts = ContentToParts(m.content, names ? &*names : nullptr, anthropic);
    // Happens when a message holds only thinking, empty text or nothing. For Gemini an assistant
    // turn is kept as a single space, as otherwise the user messages around it would become
    // neighbours; elsewhere the message is left out.
    if (parts.empty()) {
      if (gemini && m.role == kRoleAssistant) {
        out.push_back(Message{.role = Role::kModel, .content = {Part::Text(" ")}});
      }
      continue;
    }
    if (m.role == kRoleAssistant) {
      out.push_back(Message{.role = Role::kModel, .content = std::move(parts)});
      continue;
    }
    // `parts` is not empty at this point, so all_of cannot be true merely for lack of parts.
    const bool all_responses = std::ranges::all_of(
        parts, [](const Part& p) { return p.kind == PartKind::kToolResponse; });
    if (m.role == kRoleUser && all_responses && prev != nullptr && IsToolCallMessage(*prev)) {
      // Two answered calls become one tool message with two parts for Gemini, and two tool
      // messages with one part each for other models, in call order.
      if (gemini) {
        out.push_back(Message{.role = Role::kTool, .content = std::move(parts)});
      } else {
        for (Part& p : parts) out.push_back(Message{.role = Role::kTool, .content = {std::move(p)}});
      }
      // Images follow after all the tool messages, as one user message, so they do not separate
      // the responses from one another.
      std::vector<Part> images = ExtractMergedImageParts(m.content, anthropic);
      if (!images.empty()) out.push_back(Message{.role = Role::kUser, .content = std::move(images)});
      continue;
    }
    // Takes what the branches above did not: user text and images, results mixed with other parts,
    // and results that do not follow a tool-call message.
    out.push_back(Message{.role = Role::kUser, .content = std::move(parts)});
  }

  if (gemini) {
    if (const char* debug = std::getenv(std::string(kGeminiDebugEnv).c_str()); debug != nullptr && *debug != '\0') {
      LogGeminiConversion(out, msgs.size());
    }
  }
  return out;
}

// Keeps the order of the definitions. Declarations with the same parameter text can point to one
// shared schema object.
std::vector<ToolDeclaration> ToolRefsFromDefs(const std::vector<tools::ToolDef>& defs) {
  std::vector<ToolDeclaration> out;
  out.reserve(defs.size());
  for (const tools::ToolDef& def : defs) {
    out.push_back(ToolDeclaration{.name = def.name,
                                  .description = def.description,
                                  .input_schema = SchemaFromParams(def.parameters)});
  }
  return out;
}

namespace {

// Yields an object schema for any input. With exceptions off, malformed text gives a discarded
// value, which is not an object; so empty text, broken JSON and values such as [1] all get the
// default schema without properties.
nlohmann::json ParseSchema(std::string_view parameters) {
  nlohmann::json schema;
  if (!parameters.empty()) schema = nlohmann::json::parse(parameters, nullptr, /*allow_exceptions=*/false);
  if (!schema.is_object()) {
    return nlohmann::json{{"$schema", kSchemaDraft202012},
                          {"type", "object"},
                          {"properties", nlohmann::json::object()}};
  }
  // A schema that names its own draft keeps it; only a missing or null "$schema" is filled in.
  if (auto it = schema.find("$schema"); it == schema.end() || it->is_null()) {
    schema["$schema"] = kSchemaDraft202012;
  }
  return schema;
}

}  // namespace

// The returned pointer is to const because one parsed schema can serve many requests at once; a
// caller that needs a change has to copy it first.
std::shared_ptr<const nlohmann::json> SchemaFromParams(std::string_view parameters) {
  // A run sends the same tools with every request: each schema is parsed
  // once and shared.
  static TextMemo<std::shared_ptr<const nlohmann::json>> schemas(/*max_bytes=*/4 << 20, /*max_text=*/256 << 10);
  return schemas.Get(parameters, [](std::string_view text) {
    return std::make_shared<const nlohmann::json>(ParseSchema(text));
  });
}

// The `model` argument, not request.model, is sent and also selects the provider branches in
// MessagesToToolkit. Tools and config stay at their defaults when the request has none.
GenerateRequest BuildGenerateOptions(const Request& request, std::string_view model) {
  GenerateRequest out{.model = std::string(model),
                      .messages = MessagesToToolkit(request.messages, request.system, model)};
  if (!request.tools.empty()) out.tools = ToolRefsFromDefs(request.tools);
  if (!request.config.is_null()) out.config = request.config;
  return out;
}

Response ResponseFromToolkit(const GenerateResponse& response, std::string_view model) {
  Response out{.model = std::string(model)};
  if (response.message) out.content = PartsToContent(response.message->content);
  out.usage = UsageFromToolkit(response.usage, model);
  out.stop_reason = response.finish_reason.empty() ? "end_turn" : response.finish_reason;
  // Guarantees at least one block, so callers can rely on non-empty content even when the reply
  // had no message or held only parts that PartsToContent drops.
  if (out.content.empty()) out.content.push_back(ContentBlock{.type = std::string(kBlockText)});
  return out;
}

// Absent usage gives a default TokenUsage. Otherwise the counts are adjusted by provider first and
// NormalizeTokenTotal runs last, so that it works on the adjusted numbers.
TokenUsage UsageFromToolkit(const std::optional<Usage>& usage, std::string_view model) {
  TokenUsage out;
  if (!usage) return out;
  out.input_tokens = usage->input_tokens;
  out.output_tokens = usage->output_tokens;
  out.cache_read_tokens = usage->cached_content_tokens;
  if (IsOpenAI(model)) {
    // OpenAI's input count includes the cached tokens, so they are taken out to avoid counting
    // them twice: 1000 input with 800 cached becomes 200 input and 800 cache reads. The second
    // condition keeps the result from going negative.
    if (out.cache_read_tokens > 0 && out.input_tokens >= out.cache_read_tokens) {
      out.input_tokens -= out.cache_read_tokens;
    }
  } else if (usage->thoughts_tokens > 0) {
    out.output_tokens += usage->thoughts_tokens;
  }
  NormalizeTokenTotal(out);
  return out;
}

// Keeps the order of the parts. Media and tool responses in a reply have no counterpart here and
// are dropped.
std::vector<ContentBlock> PartsToContent(const std::vector<Part>& parts) {
  std::vector<ContentBlock> out;
  for (const Part& p : parts) {
    switch (p.kind) {
      case PartKind::kText:
        out.push_back(ContentBlock{.type = std::string(kBlockText), .text = p.text});
        break;
      case PartKind::kReasoning:
        out.push_back(ContentBlock{.type = std::string(kBlockThinking), .text = p.text});
        break;
      case PartKind::kToolRequest:
        out.push_back(ContentBlock{.type = std::string(kBlockToolUse),
                                   .tool_use_id = p.ref,
                                   .name = p.name,
                                   .args = EncodeInput(p.input)});
        break;
      case PartKind::kMedia:
      case PartKind::kToolResponse:
        break;
    }
  }
  return out;
}

// Calls `emit` synchronously, once or twice per part, in part order, and skips empty text. It
// sends no end, usage or done events; those are left to the caller.
void EmitChunk(const Chunk& chunk, const std::function<void(StreamEvent)>& emit) {
  for (const Part& p : chunk.content) {
    switch (p.kind) {
      case PartKind::kText:
        if (!p.text.empty()) emit(StreamEvent{.type = std::string(kEventTextDelta), .delta = p.text});
        break;
      case PartKind::kReasoning:
        if (!p.text.empty()) {
          emit(StreamEvent{.type = std::string(kEventThinkingDelta), .thinking = p.text});
        }
        break;
      case PartKind::kToolRequest:
        // The start event goes out even when the call has no input yet; a delta with the encoded
        // input follows directly after it when there is one.
        emit(StreamEvent{.type = std::string(kEventToolCallStart), .tool_call_id = p.ref, .name = p.name});
        if (p.input) emit(StreamEvent{.type = std::string(kEventToolCallDelta), .args = json::MarshalGo(*p.input)});
        break;
      case PartKind::kMedia:
      case PartKind::kToolResponse:
        break;
    }
  }
}

}  // namespace ostrel::llm::multiprovider
