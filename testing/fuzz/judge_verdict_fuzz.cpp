// The judge model's reply to a review. Whatever the model answers, the
// judge gives one of its three decisions with a confidence in 0..1 and
// never approves a critical call; a reply it cannot read is an escalation.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/judge/judge.h"
#include "testing/fuzz/fuzz_support.h"
#include "testing/llm/scripted_completions.h"

namespace judge = ostrel::judge;
using ostrel::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::QuietLogs();
  const std::string reply(reinterpret_cast<const char*>(data), size);

  ostrel::testing::ScriptedCompletions model;
  // A zero-valued configuration: no cache, no budget, no threshold, so that
  // every review reaches the reply's parser.
  judge::Config config;
  config.model = "fuzz-judge";
  judge::LLMJudge reviewer(model, nullptr, config, ostrel::log::Default());

  for (const char* risk : {"high", "critical"}) {
    model.Enqueue(ostrel::testing::ScriptedCompletions::Text(reply));
    judge::ReviewRequest request;
    request.session_id = "fuzz-session";
    request.tool_name = "exec";
    request.risk_level = risk;
    request.args_redacted = R"({"command":"rm -rf build"})";
    ostrel::Result<judge::Verdict> verdict = reviewer.Review(ostrel::Context::Background(), request);
    Check(verdict.has_value());
    Check(verdict->decision == judge::kDecisionApprove || verdict->decision == judge::kDecisionDeny ||
          verdict->decision == judge::kDecisionEscalate);
    Check(std::isfinite(verdict->confidence) && verdict->confidence >= 0 && verdict->confidence <= 1);
    if (std::string_view(risk) == "critical") Check(verdict->decision != judge::kDecisionApprove);
  }
  return 0;
}
