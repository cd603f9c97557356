/*
 * Runs one model turn through the toolkit, either as a direct call or as a producer that feeds a
 * stream. Both paths start with Check, which settles the model name, then build the toolkit
 * options from the request, convert the final answer to a Response and price its usage. Complete
 * does this on the caller's thread, while Stream packs the steps into a closure for StartStream,
 * so later failures travel as events and in the StreamResult.
 */
#include "lib/llm/multiprovider/provider.h"

#include <utility>

#include "lib/llm/errors.h"
#include "lib/llm/multiprovider/convert.h"

namespace ostrel::llm::multiprovider {

// The toolkit arrives with a single owner and becomes shared here, which lets a stream's producer
// hold it as well.
Provider::Provider(std::unique_ptr<Toolkit> toolkit, std::string default_model, WorkerThreads& threads)
    : toolkit_(std::move(toolkit)), default_model_(std::move(default_model)), threads_(threads) {}

Result<std::string> Provider::Check(const Context& ctx, const Request& request) const {
  if (std::optional<Error> err = ctx.Err()) return Fail(*err);
  if (toolkit_ == nullptr) return Fail(KindError(kErrInvalidRequest, "multiprovider toolkit instance is missing"));
  // The request is const, so the chosen name is returned instead of written back: an empty name
  // with default "openai/gpt-4o-mini" gives the default.
  std::string model = request.model.empty() ? default_model_ : request.model;
  if (model.empty()) return Fail(KindError(kErrInvalidRequest, "model name is empty"));
  return model;
}

Result<Response> Provider::Complete(const Context& ctx, const Request& request) {
  Result<std::string> model = Check(ctx, request);
  if (!model) return Fail(model.error());
  Result<GenerateResponse> generated = toolkit_->Generate(ctx, BuildGenerateOptions(request, *model));
  if (!generated) return Fail(MapProviderFailure(generated.error()));
  Response response = ResponseFromToolkit(*generated, *model);
  // Pricing reads the converted counts in response.usage, so it has to follow ResponseFromToolkit.
  if (request.pricing) CalculateCost(request.pricing, response.usage);
  return response;
}

Result<std::unique_ptr<StreamIterator>> Provider::Stream(const Context& ctx, const Request& request) {
  Result<std::string> model = Check(ctx, request);
  if (!model) return Fail(model.error());
  // The producer owns copies of what it needs and a share of the toolkit, so
  // the stream goes on reading when the provider is replaced and destroyed.
  StreamProducer produce = [toolkit = toolkit_, options = BuildGenerateOptions(request, *model),
                            model = *model, pricing = request.pricing](StreamWriter& out) mutable -> StreamResult {
    const Context& stream_ctx = out.context();
    const ChunkCallback on_chunk = [&](const Chunk& chunk) -> Status {
      // Emit's result is ignored below, so this check is what ends the generation once the
      // consumer cancels.
      if (std::optional<Error> err = stream_ctx.Err()) return Fail(*err);
      EmitChunk(chunk, [&](StreamEvent ev) { (void)out.Emit(std::move(ev)); });
      return OkStatus();
    };
    // Moving the options out means the producer can run once; it is also why the lambda is
    // mutable.
    Result<GenerateResponse> generated = toolkit->GenerateStream(stream_ctx, std::move(options), on_chunk);
    // Once the stream's context has ended, Emit queues only where a slot is
    // free: a consumer that cancelled and stopped reading never holds the
    // producer.
    auto fail = [&](Error err) {
      (void)out.Emit(StreamEvent{.type = std::string(kEventError), .err = err});
      (void)out.Emit(StreamEvent{.type = std::string(kEventDone)});
      return StreamResult{.response = Response{.model = model}, .error = std::move(err)};
    };
    if (!generated) return fail(generated.error());
    // A generation that completes after its context ended still counts as failed and sends no
    // usage.
    if (std::optional<Error> err = stream_ctx.Err()) return fail(*err);
    Response response = ResponseFromToolkit(*generated, model);
    if (pricing) CalculateCost(pricing, response.usage);
    (void)out.Emit(StreamEvent{.type = std::string(kEventUsage), .usage = response.usage});
    (void)out.Emit(StreamEvent{.type = std::string(kEventDone)});
    return StreamResult{.response = std::move(response)};
  };
  return StartStream(ctx, threads_, std::move(produce));
}

std::unique_ptr<Provider> NewProvider(std::unique_ptr<Toolkit> toolkit, std::string default_model,
                                      WorkerThreads& threads) {
  return std::make_unique<Provider>(std::move(toolkit), std::move(default_model), threads);
}

}  // namespace ostrel::llm::multiprovider
