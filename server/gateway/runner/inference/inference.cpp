/*
 * Translates between the runner's completion types and the LLM client's, in both directions.
 * Complete checks the context, finds the provider, builds the request, calls the provider and
 * converts a good answer; the first step that fails ends the call. The two converters share no
 * state and accept null, which Complete does not pass.
 */
#include "server/gateway/runner/inference/inference.h"

#include "lib/runtime/gotext.h"

namespace ostrel::gateway::runner::inference {

Result<llm::Request> BuildRequest(const CompletionRequest* request, std::string_view model) {
  llm::Request out;
  out.model = std::string(model);
  if (request == nullptr) return out;
  for (const Message& m : request->messages) {
    // System messages are lifted out wherever they stand, in order: P, M, a user message and H
    // give P, M and H as system text and leave one message. The separator is added only after
    // existing text, so leading empty ones leave no blank lines.
    if (m.role == kRoleSystem) {
      if (!out.system.empty()) out.system += "\n\n";
      out.system += m.content;
      continue;
    }
    llm::Message msg;
    if (m.role == kRoleTool) {
      msg.role = std::string(llm::kRoleUser);
      // The result block is added even for empty content, unlike a text block, so the call ID
      // still gets its answer.
      msg.content.push_back(llm::ContentBlock{.type = std::string(llm::kBlockToolResult),
                                              .tool_use_id = m.tool_call_id,
                                              .result = m.content});
    } else if (m.role == kRoleUser || m.role == kRoleAssistant) {
      msg.role = m.role;
      if (!m.content.empty()) {
        msg.content.push_back(llm::ContentBlock{.type = std::string(llm::kBlockText), .text = m.content});
      }
      // Calls follow the text within the same message; those on a user message are ignored.
      if (m.role == kRoleAssistant) {
        for (const ToolCall& call : m.tool_calls) {
          msg.content.push_back(llm::ContentBlock{.type = std::string(llm::kBlockToolUse),
                                                  .tool_use_id = call.id,
                                                  .name = call.name,
                                                  .args = call.arguments.empty() ? "{}" : call.arguments});
        }
      }
    } else {
      msg.role = std::string(llm::kRoleUser);
      if (!m.content.empty()) {
        msg.content.push_back(llm::ContentBlock{.type = std::string(llm::kBlockText), .text = m.content});
      }
    }
    // Added even without blocks, so an empty message keeps its place in the sequence.
    out.messages.push_back(std::move(msg));
  }
  for (const ToolSpec& spec : request->tools) {
    Result<llm::tools::ToolDef> def = llm::ToolDefFromSchema(spec.name, spec.description, spec.parameters);
    // One tool that cannot be encoded fails the whole request; the message names it and the
    // encoder's error stays attached as the cause.
    if (!def) return Fail(Error::WithCause("tool " + Quote(spec.name) + ": " + def.error().message(), def.error()));
    out.tools.push_back(std::move(*def));
  }
  // Negative values become 0, so a limit of -5 turns into 0.
  out.options.max_tokens = request->max_tokens > 0 ? request->max_tokens : 0;
  out.options.temperature = request->temperature > 0 ? request->temperature : 0;
  return out;
}

Completion ConvertResponse(const llm::Response* response, std::string_view model) {
  Completion out;
  // This is the model asked for, even when the response names another.
  out.model_id = std::string(model);
  if (response == nullptr) return out;
  for (const llm::ContentBlock& block : response->content) {
    if (block.type == llm::kBlockText) {
      // Texts are joined without a separator, so "Hel" and "lo" give "Hello" even with other
      // blocks between them.
      out.text += block.text;
    } else if (block.type == llm::kBlockToolUse) {
      out.tool_calls.push_back(ToolCall{.id = block.tool_use_id,
                                        .name = block.name,
                                        .arguments = block.args.empty() ? "{}" : block.args});
    }
  }
  out.input_tokens = static_cast<int>(response->usage.input_tokens);
  out.output_tokens = static_cast<int>(response->usage.output_tokens);
  out.stop_reason = response->stop_reason.empty() ? "stop" : response->stop_reason;
  return out;
}

Result<Completion> LLMAdapter::Complete(const Context& ctx, const CompletionRequest& request,
                                        const ModelConfig& model) {
  // Checked first, so a done context reports its own error even when the provider is missing too.
  if (Status s = ctx.Check(); !s) return Fail(s.error());
  std::string_view name = model.provider.empty() ? kDefaultProvider : std::string_view(model.provider);
  auto it = providers_.find(name);
  // A name registered with a null pointer counts as missing.
  if (it == providers_.end() || it->second == nullptr) {
    return Fail("llm adapter: no provider for " + Quote(name));
  }
  Result<llm::Request> req = BuildRequest(&request, model.model);
  if (!req) return Fail(req.error());
  Result<llm::Response> resp = it->second->Complete(ctx, *req);
  if (!resp) return Fail(Wrap(resp.error(), "llm complete"));
  return ConvertResponse(&*resp, model.model);
}

}  // namespace ostrel::gateway::runner::inference
