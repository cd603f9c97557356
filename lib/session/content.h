#pragma once

// The content of a stored message: a JSON array of content blocks, and the
// functions around it. Builders make the content of user, assistant,
// tool-result and system messages (ContentFrom*) and add such messages to a
// session (AddUser, AddAssistant, AddToolResult, AddSystem); readers turn
// content back into blocks or text (ParseContent, MarshalContent,
// TextContent); ToLLMMessages turns a stored history into the provider-neutral
// messages a model is sent; SummariseBranchAndAdd summarises an abandoned
// branch when the conversation moves to another one.
//
// Stored shapes (the builders write keys in alphabetical order):
//   user text    {"text":T,"type":"text"}
//   image        {"data":<base64>,"media_type":M,"type":"image"}
//   assistant    {"text":T,"type":X}, a tool call adding "args" (raw JSON, null
//                when none), "name" and "tool_use_id"
//   tool result  {"details":D,"is_error":B,"result":R,"tool_use_id":I,
//                "type":"tool_result"}, "details" only when there are some
//   MarshalContent writes blocks in ContentBlock's field order instead.
//
// Threads: the functions that change a Session follow its one-thread rule;
// all others are pure.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/llm/message.h"
#include "lib/llm/tools/tool.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/session/session.h"

namespace ostrel::session {

// One stored block (distinct from llm::ContentBlock). JSON keys in field
// order; all but "type" are left out when empty, false or null.
struct ContentBlock {
  std::string type;         // "text", "image", "tool_use", "tool_result"; others kept as they come
  std::string text;
  std::string tool_use_id;  // tool_use and tool_result
  std::string name;         // tool_use: the tool's name
  std::string args;         // tool_use: raw JSON of the arguments; empty = none
  std::string result;       // tool_result: the tool's output
  bool is_error = false;    // tool_result
  nlohmann::json details;   // tool_result; null = none
  std::string data;         // image: the bytes in standard base64 with padding
  std::string media_type;   // image: MIME type

  bool operator==(const ContentBlock&) const = default;
};

// An image handed in with a user message.
struct ImageAttachment {
  std::string data;       // raw bytes
  std::string mime_type;  // empty means "image/png"
};

// Summarises an abandoned branch; supplied by the caller.
class BranchSummariser {
 public:
  virtual ~BranchSummariser() = default;
  // `branch` is oldest first, branch markers included. Returns the summary
  // text.
  virtual Result<std::string> SummariseBranch(const Context& ctx,
                                              const std::vector<Message>& branch) = 0;
};

// The text shown in place of images when the model has no vision.
inline constexpr std::string_view kImageOmittedText =
    "(Image omitted \xE2\x80\x94 model does not support vision.)";

// ---- Builders -----------------------------------------------------------------

// A text block when `text` is not empty, then one image block per attachment;
// a single empty text block when that makes none.
std::string ContentFromUser(std::string_view text, const std::vector<ImageAttachment>& images);

// One block per block of the response, in order; "[]" for nullptr or a
// response without blocks. Arguments of a tool call that are not valid JSON
// are stored as null, so the rest of the answer is kept.
std::string ContentFromResponse(const llm::Response* response);

// The tool-result block, then an image block when the result has both image
// bytes and a MIME type; "[]" for nullptr.
std::string ContentFromToolResult(std::string_view tool_call_id,
                                  const llm::tools::ToolResult* result);

// Each adds one message with AddMessage (a new ID, the active message as
// parent, now as time), which becomes the active message. Roles: "user",
// "assistant" (with the response's model), "user" (tool results are user
// messages), "system".
void AddUser(Session& session, std::string_view text, const std::vector<ImageAttachment>& images);
void AddAssistant(Session& session, const llm::Response& response);
void AddToolResult(Session& session, std::string_view tool_call_id,
                   const llm::tools::ToolResult& result);
void AddSystem(Session& session, std::string_view text);

// ---- Readers ------------------------------------------------------------------

// The blocks of `raw`, tried in order: empty input gives none; a JSON array of
// blocks with at least one element gives them; a JSON string (or null) gives
// one text block; a single object with a non-empty "type" gives that block;
// anything else gives none.
std::vector<ContentBlock> ParseContent(std::string_view raw);
// ParseContent keeps what it decoded for the texts it sees (safe from any
// thread, bounded in memory); this drops what it keeps for `raw`, for the
// messages of a conversation that is gone. Nothing kept: nothing happens.
void ForgetParsedContent(std::string_view raw);

// The JSON array of `blocks`; "[]" when empty or when a block's args are not
// valid JSON.
std::string MarshalContent(const std::vector<ContentBlock>& blocks);

// The text of ParseContent's blocks: one text block gives its text; otherwise
// the texts of all "text" blocks joined with no separator; none gives "".
std::string TextContent(std::string_view raw);

// ---- Conversion and branch summaries --------------------------------------------

// The LLM messages of a stored history, in order. Branch markers are left out,
// and so are messages whose content is not a JSON array of blocks; other
// system messages are kept. With `omit_images_beside_tool_results`, image
// blocks in a message holding a tool result are dropped; without `vision`,
// image blocks are dropped and a message left with no block reads
// kImageOmittedText. Image data is decoded from base64 ("image/png" when the
// media type is empty); undecodable data gives an image block without bytes.
std::vector<llm::Message> ToLLMMessages(const std::vector<Message>& messages,
                                        bool omit_images_beside_tool_results, bool vision);
// The same for a path of a session (Session::LinearPath).
std::vector<llm::Message> ToLLMMessages(const std::vector<const Message*>& messages,
                                        bool omit_images_beside_tool_results, bool vision);

// Moves the conversation to message `target_id`. With a summariser, and when
// the active branch has messages off the target's path, the summariser is
// asked once for a summary of those (oldest first); then the target becomes
// active and a "user" message with the summary text and meta
// {"branch_summary":true} is added below it and made active. The abandoned
// branch stays in the tree. Fails only with the summariser's error (an
// exception from it becomes one), leaving the session unchanged. Without a
// summariser, or with nothing to summarise, it only navigates (when the
// target exists).
[[nodiscard]] Status SummariseBranchAndAdd(const Context& ctx, Session& session,
                                           std::string_view target_id,
                                           BranchSummariser* summariser);

}  // namespace ostrel::session
