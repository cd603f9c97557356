#pragma once

// The records of a safety review: the request describing one tool call with
// its context, the decisions and the verdict. Plain values; safe from any
// thread.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::judge {

using TimePoint = std::chrono::system_clock::time_point;

// "approve", "deny" or "escalate".
using Decision = std::string;
inline constexpr std::string_view kDecisionApprove = "approve";
inline constexpr std::string_view kDecisionDeny = "deny";
inline constexpr std::string_view kDecisionEscalate = "escalate";

// An earlier verdict in the same session. JSON: "tool_name", "decision",
// "reason".
struct DecisionSummary {
  std::string tool_name;
  Decision decision;
  std::string reason;

  friend bool operator==(const DecisionSummary&, const DecisionSummary&) = default;
};

// One message of the recent conversation. JSON: "role", "content".
struct ContextMessage {
  std::string role;
  std::string content;

  friend bool operator==(const ContextMessage&, const ContextMessage&) = default;
};

// One tool call to review.
struct ReviewRequest {
  std::string session_id;  // the conversation; budget and prompt use it
  std::string tool_name;
  std::string tool_description;
  std::string risk_level;                        // "low", "medium", "high" or "critical"
  std::string args_redacted;                     // the arguments with secrets removed by the caller
  // The whole redacted arguments, uncut, when `args_redacted` shortens
  // them: the verdict cache is keyed on this text, so that calls whose
  // shortened arguments agree are not served each other's verdicts. Empty =
  // `args_redacted` is the whole.
  std::string args_cache_text;
  std::string requested_by;                      // the agent that asked; may be empty
  std::vector<DecisionSummary> prior_decisions;  // kept by the caller
  std::vector<ContextMessage> context;           // recent conversation, oldest first
};

// A review's outcome. JSON: "decision", "reason", "confidence",
// "reviewed_at", "reviewer_id", "duration_ms", "cached".
struct Verdict {
  Decision decision;
  std::string reason;
  double confidence = 0;  // 0 to 1
  TimePoint reviewed_at{};
  // "judge:allow-all", "judge:auto", "judge:budget" or "judge:" + model.
  std::string reviewer_id;
  int64_t duration_ms = 0;
  bool cached = false;  // served from the verdict cache

  friend bool operator==(const Verdict&, const Verdict&) = default;
};

nlohmann::ordered_json ToJson(const DecisionSummary& v);
nlohmann::ordered_json ToJson(const ContextMessage& v);
// "reviewed_at" as RFC 3339 with nanoseconds in UTC.
nlohmann::ordered_json ToJson(const Verdict& v);

}  // namespace ostrel::judge
