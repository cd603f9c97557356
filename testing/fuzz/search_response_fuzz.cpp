// The search engines' answers. A loopback server answers every request of
// the Brave (both endpoints), Google and Perplexity clients with the input
// as a 200 body: each client gives a response naming its engine or an
// error with a message, without a throw.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "server/search/engine/brave.h"
#include "server/search/engine/google.h"
#include "server/search/engine/perplexity.h"
#include "testing/fuzz/fuzz_support.h"
#include "testing/fuzz/loopback_answer.h"

namespace engine = ostrel::search::engine;
using ostrel::fuzz::Check;

namespace {

engine::ClientOptions Loopback(engine::ClientOptions options) {
  options.base_url = ostrel::fuzz::LoopbackAnswer::Get().Url();
  options.timeout = std::chrono::seconds(5);
  options.wait_unit = std::chrono::milliseconds(0);
  return options;
}

void CheckResponse(const ostrel::Result<ostrel::search::SearchResponse>& response, std::string_view engine_name) {
  if (!response) {
    Check(!response.error().message().empty());
    return;
  }
  Check(response->engine == engine_name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::QuietLogs();
  ostrel::fuzz::LoopbackAnswer::Get().Set(200, std::string_view(reinterpret_cast<const char*>(data), size));
  const ostrel::Context ctx = ostrel::Context::Background();
  ostrel::search::SearchRequest request;
  request.query = "fuzz query";
  request.max_results = 5;

  engine::BraveOptions brave_options;
  brave_options.client = Loopback(brave_options.client);
  engine::Brave brave("brave-key", ostrel::log::Default(), brave_options);
  CheckResponse(brave.Search(ctx, request), ostrel::search::kEngineBrave);
  ostrel::search::SearchRequest recent = request;
  recent.recency = "week";
  CheckResponse(brave.Search(ctx, recent), ostrel::search::kEngineBrave);

  engine::GoogleOptions google_options;
  google_options.client = Loopback(google_options.client);
  engine::Google google("google-key", "engine-id", ostrel::log::Default(), google_options);
  CheckResponse(google.Search(ctx, request), ostrel::search::kEngineGoogle);

  engine::Perplexity perplexity("pplx-key", ostrel::log::Default(), Loopback(engine::DefaultPerplexityOptions()));
  CheckResponse(perplexity.Search(ctx, request), ostrel::search::kEnginePerplexity);
  return 0;
}
