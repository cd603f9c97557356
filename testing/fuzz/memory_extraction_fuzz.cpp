// The memory extraction model's reply. Any reply gives items or an error
// without a throw; the items come from inside the reply's outermost
// brackets, and the filter keeps a subsequence of them, counting the rest.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/memory/extraction/extractor.h"
#include "testing/fuzz/fuzz_support.h"

namespace extraction = ostrel::memory::extraction;
using ostrel::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ostrel::fuzz::ExactText input(data, size);
  const std::string_view reply = input;

  if (std::optional<std::string_view> span = extraction::JSONSpan(reply, '[', ']')) {
    Check(span->size() >= 2 && span->front() == '[' && span->back() == ']');
    Check(span->data() >= reply.data() && span->data() + span->size() <= reply.data() + reply.size());
  }

  ostrel::Result<std::vector<extraction::ExtractionItem>> items = extraction::ParseExtractionResponse(reply);
  if (!items) {
    Check(!items.error().message().empty());
  } else {
    for (bool tool_output : {false, true}) {
      const size_t total = items->size();
      extraction::FilterOutcome outcome = extraction::FilterExtractionItems(*items, tool_output);
      Check(outcome.kept.size() + static_cast<size_t>(outcome.rejected) == total);
      size_t at = 0;
      for (const extraction::ExtractionItem& kept : outcome.kept) {
        while (at < total && !((*items)[at] == kept)) ++at;
        Check(at < total);
        ++at;
      }
    }
  }
  (void)extraction::IsVolatileContent(reply);
  (void)extraction::LooksLikeToolOutput(reply);
  return 0;
}
