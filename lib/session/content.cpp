/*
 * Turns messages, model responses and tool results into the JSON block arrays a session stores,
 * and reads them back as blocks, plain text or LLM messages. The builders write JSON text by hand
 * and hand it to AddBuilt, which hangs a new message under the session's active one. The reading
 * side decodes arrays through one process-wide memo keyed by the raw text, so a conversation sent
 * again is not decoded anew while its entries are kept. Switching branches can also add a summary
 * of the branch being left.
 */
#include "lib/session/content.h"

#include <utility>

#include "lib/runtime/base64.h"
#include "lib/runtime/guard.h"
#include "lib/runtime/json.h"
#include "lib/runtime/text_memo.h"

namespace ostrel::session {
namespace {

using ordered_json = nlohmann::ordered_json;

// The result includes the quotes and escapes, so callers join it into an object as it is.
std::string Str(std::string_view s) { return json::MarshalGo(nlohmann::json(s)); }

// Raw JSON compacted for embedding, or nullopt when it is not JSON.
std::optional<std::string> Raw(std::string_view raw) {
  Result<std::string> c = CompactJSON(raw);
  if (!c) return std::nullopt;
  return std::move(*c);
}

// The builders write their keys in alphabetical order, unlike EncodeBlock, so the same block can
// be stored as two different texts. The memo, keyed by text, then keeps both.
std::string TextBlock(std::string_view text) {
  return "{\"text\":" + Str(text) + ",\"type\":\"text\"}";
}

std::string ImageBlock(std::string_view bytes, std::string_view mime) {
  return "{\"data\":" + Str(EncodeBase64(bytes)) + ",\"media_type\":" + Str(mime) +
         ",\"type\":\"image\"}";
}

// The elements must already be encoded JSON, as they are joined unchecked. No blocks give "[]".
std::string JoinArray(const std::vector<std::string>& blocks) {
  std::string out = "[";
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += blocks[i];
  }
  out.push_back(']');
  return out;
}

// Reads an optional text member; absent or null leaves it empty.
bool ReadText(const ordered_json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// One stored block from a JSON value; nullopt when the value cannot be one.
// JSON null gives an empty block, as decoding null into a record does.
std::optional<ContentBlock> BlockFromJSON(const ordered_json& j) {
  ContentBlock b;
  if (j.is_null()) return b;
  if (!j.is_object()) return std::nullopt;
  // Each name is paired with the field it fills. One member of the wrong type rejects the block,
  // and through ParseBlockArray the whole array.
  for (auto [key, field] : {std::pair{"type", &b.type}, std::pair{"text", &b.text},
                            std::pair{"tool_use_id", &b.tool_use_id}, std::pair{"name", &b.name},
                            std::pair{"result", &b.result}, std::pair{"data", &b.data},
                            std::pair{"media_type", &b.media_type}}) {
    if (!ReadText(j, key, *field)) return std::nullopt;
  }
  // Args stay JSON text, in the member order they were stored with. An absent member leaves the
  // field empty, while a JSON null becomes the text "null", which EncodeBlock writes out again.
  if (auto it = j.find("args"); it != j.end()) b.args = it->dump();
  if (auto it = j.find("is_error"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    b.is_error = it->get<bool>();
  }
  if (auto it = j.find("details"); it != j.end()) b.details = nlohmann::json(*it);
  return b;
}

// The blocks of a JSON array; nullopt when `raw` is not an array of blocks.
std::optional<std::vector<ContentBlock>> ParseBlockArray(std::string_view raw) {
  // A text that fails to parse becomes JSON null here and is turned away by the array check below,
  // so both failures take one path.
  const ordered_json j = json::ParseBounded<ordered_json>(raw, kStoredJsonBounds).value_or(nullptr);
  if (!j.is_array()) return std::nullopt;
  std::vector<ContentBlock> blocks;
  blocks.reserve(j.size());
  for (const ordered_json& e : j) {
    std::optional<ContentBlock> b = BlockFromJSON(e);
    if (!b) return std::nullopt;
    blocks.push_back(std::move(*b));
  }
  return blocks;
}

using KeptBlocks = TextMemo<std::optional<std::vector<ContentBlock>>>;

// What a decoded content holds beside its text: the blocks, their strings
// kept outside the blocks, and the memo's own node.
size_t DecodedBytes(const std::optional<std::vector<ContentBlock>>& blocks) {
  // Texts that are no block array are kept as well, with nullopt as their value, so they are not
  // parsed again either. This fixed amount is what such an entry counts beside its text.
  size_t bytes = 64;
  if (!blocks) return bytes;
  // Strings with a capacity up to 15 count as stored inside the block, which sizeof already
  // covers. A capacity of 20 counts 21, with the closing NUL.
  const auto heap = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; };
  for (const ContentBlock& b : *blocks) {
    bytes += sizeof(ContentBlock) + heap(b.type) + heap(b.text) + heap(b.tool_use_id) + heap(b.name) +
             heap(b.args) + heap(b.result) + heap(b.data) + heap(b.media_type);
    // An estimate of the JSON tree from its text: details that dump to 100 bytes count 200.
    if (!b.details.is_null()) bytes += 2 * b.details.dump().size();
  }
  return bytes;
}

// The decoded contents of the conversations in use: every turn sends the
// whole conversation again, all but its newest messages decoded the turn
// before. Never destroyed: parsing may go on until the process ends.
KeptBlocks& Kept() {
  // The bounds are 8 MiB for all entries, with DecodedBytes included, and 64 KiB for one text. A
  // longer text, such as one with a large image in it, is decoded at every call.
  static auto* const kept = new KeptBlocks(/*max_bytes=*/8 << 20, /*max_text=*/64 << 10, DecodedBytes);
  return *kept;
}

// The memo returns a copy of the kept value, so a caller may change the blocks or move strings out
// of them without touching the entry.
std::optional<std::vector<ContentBlock>> DecodeBlockArray(std::string_view raw) {
  return Kept().Get(raw, ParseBlockArray);
}

// One block in field order; nullopt when its args are not JSON.
std::optional<std::string> EncodeBlock(const ContentBlock& b) {
  // The type is written even when empty; the other members only when they hold something, so a
  // false is_error or null details leave no key.
  std::string out = "{\"type\":" + Str(b.type);
  if (!b.text.empty()) out += ",\"text\":" + Str(b.text);
  if (!b.tool_use_id.empty()) out += ",\"tool_use_id\":" + Str(b.tool_use_id);
  if (!b.name.empty()) out += ",\"name\":" + Str(b.name);
  if (!b.args.empty()) {
    // Args are embedded as JSON and not as a string, so a text that does not parse would break the
    // whole array. Failing here lets MarshalContent give up instead.
    std::optional<std::string> args = Raw(b.args);
    if (!args) return std::nullopt;
    out += ",\"args\":" + *args;
  }
  if (!b.result.empty()) out += ",\"result\":" + Str(b.result);
  if (b.is_error) out += ",\"is_error\":true";
  if (!b.details.is_null()) out += ",\"details\":" + json::MarshalGo(b.details);
  if (!b.data.empty()) out += ",\"data\":" + Str(b.data);
  if (!b.media_type.empty()) out += ",\"media_type\":" + Str(b.media_type);
  out.push_back('}');
  return out;
}

// The conversion of one stored content to LLM blocks; nullopt when the
// content is not a JSON array of blocks.
std::optional<std::vector<llm::ContentBlock>> ContentBlocksToLLM(std::string_view content,
                                                                 bool omit, bool vision) {
  std::optional<std::vector<ContentBlock>> blocks = DecodeBlockArray(content);
  if (!blocks) return std::nullopt;
  bool has_tool_result = false;
  if (omit) {
    // Needs its own pass before the conversion, because an image may stand before the tool result
    // that rules it out.
    for (const ContentBlock& b : *blocks) has_tool_result |= b.type == llm::kBlockToolResult;
  }
  std::vector<llm::ContentBlock> out;
  bool dropped_for_vision = false;
  for (ContentBlock& b : *blocks) {
    // Tested before the vision check, so an image left out for this reason does not set
    // dropped_for_vision.
    if (b.type == llm::kBlockImage && has_tool_result) continue;
    if (b.type == llm::kBlockImage && !vision) {
      dropped_for_vision = true;
      continue;
    }
    llm::ContentBlock lb;
    // Moving is fine because `blocks` is this call's own copy. From here on the type must be read
    // from lb, as b.type has been moved from.
    lb.type = std::move(b.type);
    lb.text = std::move(b.text);
    if (lb.type == llm::kBlockImage) {
      if (!b.data.empty()) {
        if (Result<std::string> bytes = DecodeBase64(b.data)) {
          lb.image = std::move(*bytes);
          lb.mime_type = b.media_type.empty() ? "image/png" : std::move(b.media_type);
        }
      }
    } else if (lb.type == llm::kBlockToolUse) {
      lb.tool_use_id = std::move(b.tool_use_id);
      lb.name = std::move(b.name);
      lb.args = std::move(b.args);
    } else if (lb.type == llm::kBlockToolResult) {
      lb.tool_use_id = std::move(b.tool_use_id);
      lb.result = std::move(b.result);
      lb.result_error = b.is_error;
      lb.details = std::move(b.details);
    }
    out.push_back(std::move(lb));
  }
  // The placeholder stands in only when dropping images left nothing: a text with an image just
  // loses the image, and a content that was "[]" from the start stays empty.
  if (dropped_for_vision && out.empty()) {
    out.push_back(llm::ContentBlock{.type = std::string(llm::kBlockText),
                                    .text = std::string(kImageOmittedText)});
  }
  return out;
}

}  // namespace

// ---- Builders -----------------------------------------------------------------

std::string ContentFromUser(std::string_view text, const std::vector<ImageAttachment>& images) {
  std::vector<std::string> blocks;
  // Text comes before the images, and an empty text beside images gets no block. With neither, one
  // empty text block is written, so the array is never empty.
  if (!text.empty()) blocks.push_back(TextBlock(text));
  for (const ImageAttachment& img : images) {
    blocks.push_back(ImageBlock(img.data, img.mime_type.empty() ? "image/png" : img.mime_type));
  }
  if (blocks.empty()) blocks.push_back(TextBlock(""));
  return JoinArray(blocks);
}

std::string ContentFromResponse(const llm::Response* response) {
  if (response == nullptr) return "[]";
  std::vector<std::string> blocks;
  for (const llm::ContentBlock& b : response->content) {
    std::string out = "{";
    if (b.type == llm::kBlockToolUse) {
      // Empty or unparsable args become null, so one bad tool call does not cost the rest of the
      // response. Args of {"a": 1} are embedded compacted, as {"a":1}.
      out += "\"args\":" + (b.args.empty() ? std::string("null") : Raw(b.args).value_or("null"));
      out += ",\"name\":" + Str(b.name) + ",";
    }
    // Written for every type, even when empty. This member needs no comma before it, because the
    // tool-use part above ends with one.
    out += "\"text\":" + Str(b.text);
    if (b.type == llm::kBlockToolUse) out += ",\"tool_use_id\":" + Str(b.tool_use_id);
    out += ",\"type\":" + Str(b.type) + "}";
    blocks.push_back(std::move(out));
  }
  return JoinArray(blocks);
}

std::string ContentFromToolResult(std::string_view tool_call_id,
                                  const llm::tools::ToolResult* result) {
  if (result == nullptr) return "[]";
  std::string block = "{";
  // The comma can be written at once because is_error always follows.
  if (!result->details.is_null()) block += "\"details\":" + json::MarshalGo(result->details) + ",";
  block += "\"is_error\":" + std::string(result->error ? "true" : "false");
  block += ",\"result\":" + Str(result->output);
  block += ",\"tool_use_id\":" + Str(tool_call_id);
  block += ",\"type\":\"tool_result\"}";
  std::vector<std::string> blocks{std::move(block)};
  // The image becomes a second block in the same array, which is the pairing that
  // omit_images_beside_tool_results later undoes. Unlike a user's image it gets no default type:
  // without a MIME type it is left out.
  if (!result->image.empty() && !result->mime_type.empty()) {
    blocks.push_back(ImageBlock(result->image, result->mime_type));
  }
  return JoinArray(blocks);
}

namespace {

void AddBuilt(Session& session, std::string role, std::string content, std::string model = "") {
  Message m;
  m.id = NewMessageID();
  // The parent is whatever message is active at the moment of the call, so it must be read before
  // AddMessage gets the session.
  m.parent_id = session.active_id;
  m.role = std::move(role);
  m.content = std::move(content);
  m.model = std::move(model);
  m.created_at = Now();
  session.AddMessage(std::move(m));
}

}  // namespace

void AddUser(Session& session, std::string_view text, const std::vector<ImageAttachment>& images) {
  AddBuilt(session, "user", ContentFromUser(text, images));
}

void AddAssistant(Session& session, const llm::Response& response) {
  AddBuilt(session, "assistant", ContentFromResponse(&response), response.model);
}

void AddToolResult(Session& session, std::string_view tool_call_id,
                   const llm::tools::ToolResult& result) {
  // Tool results are stored under the role "user", so the role alone does not tell them from what
  // a person typed; the block type does.
  AddBuilt(session, "user", ContentFromToolResult(tool_call_id, &result));
}

void AddSystem(Session& session, std::string_view text) {
  // Goes through MarshalContent, so an empty text is stored as [{"type":"text"}], without a text
  // member.
  AddBuilt(session, "system", MarshalContent({ContentBlock{.type = "text", .text = std::string(text)}}));
}

// ---- Readers ------------------------------------------------------------------

void ForgetParsedContent(std::string_view raw) { Kept().Forget(raw); }

// Accepts more than arrays: a JSON string such as "hi" becomes one text block, null an empty text
// block, and a single object one block. Other input gives no blocks, so a caller cannot tell
// broken content from an empty array.
std::vector<ContentBlock> ParseContent(std::string_view raw) {
  if (raw.empty()) return {};
  Result<ordered_json> parsed = json::ParseBounded<ordered_json>(raw, kStoredJsonBounds);
  if (!parsed) return {};
  const ordered_json& j = *parsed;
  if (j.is_array() && !j.empty()) {
    // When any element is unusable this falls through to the empty result at the end; the good
    // blocks are not returned alone.
    if (std::optional<std::vector<ContentBlock>> blocks = DecodeBlockArray(raw)) return *blocks;
  }
  if (j.is_string()) return {ContentBlock{.type = "text", .text = j.get<std::string>()}};
  if (j.is_null()) return {ContentBlock{.type = "text"}};
  if (j.is_object()) {
    std::optional<ContentBlock> b = BlockFromJSON(j);
    // A lone object must name its type, so {"text":"x"} gives nothing, although the same object
    // inside an array is accepted with an empty type.
    if (b && !b->type.empty()) return {std::move(*b)};
  }
  return {};
}

std::string MarshalContent(const std::vector<ContentBlock>& blocks) {
  std::vector<std::string> encoded;
  encoded.reserve(blocks.size());
  for (const ContentBlock& b : blocks) {
    std::optional<std::string> e = EncodeBlock(b);
    // All or nothing: one block whose args are not JSON makes the whole result "[]".
    if (!e) return "[]";
    encoded.push_back(std::move(*e));
  }
  return JoinArray(encoded);
}

std::string TextContent(std::string_view raw) {
  std::vector<ContentBlock> blocks = ParseContent(raw);
  // A shortcut for the common single block, with the same result as the loop. The loop joins texts
  // without a separator: "a" and "b" give "ab".
  if (blocks.size() == 1 && blocks[0].type == "text") return blocks[0].text;
  std::string out;
  for (const ContentBlock& b : blocks) {
    if (b.type == "text") out += b.text;
  }
  return out;
}

// ---- Conversion and branch summaries --------------------------------------------

std::vector<llm::Message> ToLLMMessages(const std::vector<Message>& messages,
                                        bool omit_images_beside_tool_results, bool vision) {
  // The pointers lead into the caller's vector and are used only during this call; the returned
  // messages own their content.
  std::vector<const Message*> path;
  path.reserve(messages.size());
  for (const Message& m : messages) path.push_back(&m);
  return ToLLMMessages(path, omit_images_beside_tool_results, vision);
}

std::vector<llm::Message> ToLLMMessages(const std::vector<const Message*>& messages,
                                        bool omit_images_beside_tool_results, bool vision) {
  std::vector<llm::Message> out;
  out.reserve(messages.size());
  for (const Message* m : messages) {
    if (IsBranchMarker(*m)) continue;
    std::optional<std::vector<llm::ContentBlock>> blocks =
        ContentBlocksToLLM(m->content, omit_images_beside_tool_results, vision);
    // Contents that are not block arrays are skipped, as branch markers are, so the result can be
    // shorter than the input and positions in the two need not match.
    if (!blocks) continue;
    out.push_back(llm::Message{.role = m->role, .content = std::move(*blocks)});
  }
  return out;
}

Status SummariseBranchAndAdd(const Context& ctx, Session& session, std::string_view target_id,
                             BranchSummariser* summariser) {
  auto navigate = [&] { (void)session.Navigate(target_id); };
  if (summariser == nullptr) {
    navigate();
    return OkStatus();
  }
  // Must run before navigate(), while active_id still names the end of the branch being left.
  std::vector<Message> branch = session.CollectBranchMessages(session.active_id, target_id);
  if (branch.empty()) {
    navigate();
    return OkStatus();
  }
  Result<std::string> summary =
      Guard([&] { return summariser->SummariseBranch(ctx, branch); }, "branch summariser panic");
  // Returning before navigate() means that a failed summary leaves the session where it was, with
  // no message added.
  if (!summary) return Fail(summary.error());
  navigate();
  Message m;
  m.id = NewMessageID();
  // Read after navigate(), so the summary hangs under the message active then and not under the
  // branch it describes.
  m.parent_id = session.active_id;
  m.role = "user";
  m.content = ContentFromUser(*summary, {});
  // Marks the message as a summary, since its role is "user" like that of typed text. AddBuilt
  // sets no meta, which is why the message is built here.
  m.meta = nlohmann::json::object({{"branch_summary", true}});
  m.created_at = Now();
  session.AddMessage(std::move(m));
  return OkStatus();
}

}  // namespace ostrel::session
