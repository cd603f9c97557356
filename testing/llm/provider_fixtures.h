#pragma once

// What the tests of the llm::Provider implementations share: reading a
// stream to its end, and the tool conversation each wire client is checked
// against (a question, a call of a tool, its result with an image, and the
// tool itself). Plain functions; a StreamIterator is read by one thread.

#include <string>
#include <utility>
#include <vector>

#include "lib/llm/message.h"
#include "lib/llm/stream.h"

namespace ostrel::testing {

// Every event of `it` until its queue closes, in order.
inline std::vector<llm::StreamEvent> DrainEvents(llm::StreamIterator& it) {
  std::vector<llm::StreamEvent> events;
  for (llm::StreamEvent& ev : it.Events()) events.push_back(std::move(ev));
  return events;
}

// The conversation for `model`, system "You are terse.": the user asks
// "What is in a.txt?"; the assistant says "Reading." and calls read
// {"path":"a.txt"} as "toolu_1"; the user returns "hello" for it with a PNG
// image (bytes "PNG"). The one tool is read(path: string), "Reads a file".
inline llm::Request ToolConversation(std::string model) {
  llm::Request req{.model = std::move(model), .system = "You are terse."};
  req.messages = {
      llm::NewTextMessage("user", "What is in a.txt?"),
      llm::Message{.role = "assistant",
                   .content = {llm::ContentBlock{.type = "text", .text = "Reading."},
                               llm::ContentBlock{.type = "tool_use",
                                                 .tool_use_id = "toolu_1",
                                                 .name = "read",
                                                 .args = R"({"path":"a.txt"})"}}},
      llm::Message{.role = "user",
                   .content = {llm::ContentBlock{.type = "tool_result", .tool_use_id = "toolu_1", .result = "hello"},
                               llm::ContentBlock{.type = "image", .image = "PNG", .mime_type = "image/png"}}},
  };
  req.tools = {{.name = "read",
                .description = "Reads a file",
                .parameters = R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})"}};
  return req;
}

}  // namespace ostrel::testing
