// pg_state.json. Any text gives a state or the parser's reason without a
// throw; a state that parses is written and read back as the same state.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "desktop/src/state/pg_state.h"
#include "testing/fuzz/fuzz_support.h"

namespace state = ostrel::desktop::state;
using ostrel::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ostrel::fuzz::ExactText input(data, size);
  const std::string_view text = input;

  std::expected<state::PgState, std::string> parsed = state::parse_pg_state(text);
  if (!parsed) {
    Check(!parsed.error().empty());
  } else {
    const std::string written = state::format_pg_state(*parsed);
    std::expected<state::PgState, std::string> again = state::parse_pg_state(written);
    Check(again.has_value() && *again == *parsed);
    Check(state::format_pg_state(*again) == written);
  }
  if (std::optional<state::PgMode> mode = state::parse_pg_mode(text)) {
    Check(state::pg_mode_name(*mode) == text);
  }
  return 0;
}
