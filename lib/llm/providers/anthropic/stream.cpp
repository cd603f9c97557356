// The stream of the direct path: the service's events folded into one message
// and turned into provider-neutral stream events as they come.

#include <utility>

#include "lib/llm/providers/anthropic/anthropic.h"
#include "lib/llm/providers/anthropic/api_message.h"
#include "lib/llm/providers/common/json_fields.h"

namespace ostrel::llm::providers::anthropic {
namespace {

using common::StringAt;
using ordered_json = nlohmann::ordered_json;

// The provider-neutral events one service event gives, handed to `emit`.
template <typename Emit>
void EventsFor(const ServerEvent& ev, Emit&& emit) {
  if (ev.type == "content_block_start") {
    auto block = ev.data.find("content_block");
    if (block == ev.data.end() || !block->is_object() || StringAt(*block, "type") != "tool_use") {
      return;
    }
    emit(StreamEvent{.type = std::string(kEventToolCallStart),
                     .tool_call_id = StringAt(*block, "id"),
                     .name = StringAt(*block, "name")});
    // The service opens every tool_use block with an input of {}; the pieces
    // that follow spell the real one.
    if (auto input = block->find("input"); input != block->end()) {
      emit(StreamEvent{.type = std::string(kEventToolCallDelta),
                       .args = input->dump(-1, ' ', false, ordered_json::error_handler_t::replace)});
    }
    return;
  }
  if (ev.type == "content_block_delta") {
    auto delta = ev.data.find("delta");
    if (delta == ev.data.end() || !delta->is_object()) return;
    const std::string kind = StringAt(*delta, "type");
    if (kind == "text_delta") {
      if (std::string text = StringAt(*delta, "text"); !text.empty()) {
        emit(StreamEvent{.type = std::string(kEventTextDelta), .delta = std::move(text)});
      }
    } else if (kind == "thinking_delta") {
      if (std::string text = StringAt(*delta, "thinking"); !text.empty()) {
        emit(StreamEvent{.type = std::string(kEventThinkingDelta), .thinking = std::move(text)});
      }
    } else if (kind == "input_json_delta") {
      if (std::string piece = StringAt(*delta, "partial_json"); !piece.empty()) {
        emit(StreamEvent{.type = std::string(kEventToolCallDelta), .args = std::move(piece)});
      }
    }
  }
}

}  // namespace

std::unique_ptr<StreamIterator> NewSDKStreamIterator(const Context& ctx, WorkerThreads& threads, std::string model,
                                                     std::shared_ptr<MessagesClient> client,
                                                     nlohmann::ordered_json params,
                                                     std::optional<CostInfo> pricing) {
  StreamProducer produce = [client = std::move(client), model = std::move(model), params = std::move(params),
                            pricing = std::move(pricing)](StreamWriter& out) -> StreamResult {
    // The transfer runs under the stream's own context: ending the caller's
    // context or calling Cancel() aborts it, and the read that was waiting
    // fails at once.
    const Context& sctx = out.context();
    // Once the context has ended, Emit queues only where a slot is free, so a
    // consumer that cancelled and stopped reading never holds the producer.
    auto fail = [&](Error err) {
      if (std::optional<Error> ended = sctx.Err()) err = *ended;
      (void)out.Emit(StreamEvent{.type = std::string(kEventError), .err = err});
      (void)out.Emit(StreamEvent{.type = std::string(kEventDone)});
      return StreamResult{.response = Response{.model = model}, .error = std::move(err)};
    };
    MessageAccumulator acc;
    auto build = [&] {
      Response r = ResponseFromSDKMessage(&acc.message(), model);
      CalculateCost(pricing, r.usage);
      return r;
    };

    Result<MessageStream> stream = client->CreateStream(sctx, params);
    if (!stream) return fail(stream.error());
    for (;;) {
      Result<std::optional<ServerEvent>> next = stream->Next(sctx);
      if (!next) {
        stream->Close();
        return fail(next.error());
      }
      if (!next->has_value()) break;  // the service ended the stream
      const ServerEvent& ev = **next;
      if (std::optional<Error> err = sctx.Err()) {
        stream->Close();
        return fail(*err);
      }
      if (Status s = acc.Accumulate(ev.type, ev.data); !s) {
        stream->Close();
        return fail(s.error());
      }
      if (ev.type == "message_stop") {
        stream->Finish(sctx);
        Response response = build();
        if (response.usage.HasTokens()) {
          (void)out.Emit(StreamEvent{.type = std::string(kEventUsage), .usage = response.usage});
        }
        (void)out.Emit(StreamEvent{.type = std::string(kEventDone)});
        return StreamResult{.response = std::move(response)};
      }
      EventsFor(ev, [&](StreamEvent e) { (void)out.Emit(std::move(e)); });
    }
    // A clean end without "message_stop": what arrived is the answer.
    stream->Close();
    Response response = build();
    (void)out.Emit(StreamEvent{.type = std::string(kEventDone)});
    return StreamResult{.response = std::move(response)};
  };
  return StartStream(ctx, threads, std::move(produce));
}

}  // namespace ostrel::llm::providers::anthropic
