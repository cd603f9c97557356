/*
 * Settles whether a tool call runs, is refused or goes to the user. Review passes a call through
 * gates in a fixed order: the risk after overrides, the budget, the cache and then the model,
 * whose verdict two more rules may correct before it is cached, counted and published. When the
 * model cannot answer, the caller gets an escalation, not an error. Concurrent reviews share the
 * budget, the cache and the counters, while the configuration stays fixed after construction.
 * ParseRiskOverrides turns settings text into the kind of list that RiskFor scans.
 */
#include "server/judge/judge.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "lib/llm/message.h"
#include "lib/llm/tools/platform_tool.h"
#include "lib/runtime/gotext.h"
#include "lib/runtime/text.h"
#include "server/judge/prompt.h"

namespace ostrel::judge {
namespace {

using llm::tools::kRiskCritical;
using llm::tools::kRiskHigh;

}  // namespace

// ---------------------------------------------------------------------------
// Verdict records and configuration

nlohmann::ordered_json ToJson(const DecisionSummary& v) {
  // An ordered_json object keeps its insertion order, so the order of the assignments here and in
  // the other ToJson functions is the key order of the output.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["tool_name"] = v.tool_name;
  j["decision"] = v.decision;
  j["reason"] = v.reason;
  return j;
}

nlohmann::ordered_json ToJson(const ContextMessage& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["role"] = v.role;
  j["content"] = v.content;
  return j;
}

nlohmann::ordered_json ToJson(const Verdict& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["decision"] = v.decision;
  j["reason"] = v.reason;
  j["confidence"] = v.confidence;
  j["reviewed_at"] = FormatRFC3339Nano(v.reviewed_at);
  j["reviewer_id"] = v.reviewer_id;
  j["duration_ms"] = v.duration_ms;
  j["cached"] = v.cached;
  return j;
}

Config DefaultConfig() {
  Config c;
  c.enabled = true;
  c.model = "claude-haiku";
  c.provider = "anthropic";
  c.timeout = std::chrono::seconds(30);
  c.confidence_threshold = 0.7;
  c.cache = {.enabled = true, .ttl = std::chrono::minutes(15), .max_entries = 1000};
  c.budget = {
      .max_calls_per_session = 100, .max_calls_per_day = 1000, .max_tokens_per_day = 500000};
  c.max_context_tokens = 2000;
  c.max_prior_decisions = 5;
  return c;
}

nlohmann::ordered_json ToJson(const Config& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["enabled"] = v.enabled;
  j["model"] = v.model;
  j["provider"] = v.provider;
  // The field is held in nanoseconds, so the default of 30 seconds is written as 30000000000.
  j["timeout"] = static_cast<int64_t>(v.timeout.count());
  j["confidence_threshold"] = v.confidence_threshold;
  // A braced list whose elements are pairs starting with a string becomes a JSON object, not an
  // array.
  j["cache"] = {{"enabled", v.cache.enabled},
                {"ttl", static_cast<int64_t>(v.cache.ttl.count())},
                {"max_entries", v.cache.max_entries}};
  j["budget"] = {{"max_calls_per_session", v.budget.max_calls_per_session},
                 {"max_calls_per_day", v.budget.max_calls_per_day},
                 {"max_tokens_per_day", v.budget.max_tokens_per_day}};
  j["max_context_tokens"] = v.max_context_tokens;
  j["max_prior_decisions"] = v.max_prior_decisions;
  if (!v.risk_overrides.empty()) {
    // The array keeps the configured order, which carries meaning: RiskFor stops at the first
    // entry for a tool.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const RiskOverride& o : v.risk_overrides)
      list.push_back({{"tool", o.tool}, {"level", o.level}});
    j["risk_overrides"] = std::move(list);
  }
  return j;
}

// ---------------------------------------------------------------------------
// AllowAll

Result<Verdict> AllowAll::Review(const Context& /*ctx*/, const ReviewRequest& /*request*/) {
  // Neither the context nor the request is read, so even a critical call is approved. Fields not
  // set here keep their defaults.
  Verdict v;
  v.decision = kDecisionApprove;
  v.reason = "allow-all";
  v.confidence = 1.0;
  v.reviewed_at = clock_.Now();
  v.reviewer_id = kReviewerAllowAll;
  return v;
}

// ---------------------------------------------------------------------------
// LLMJudge

LLMJudge::LLMJudge(llm::Provider& provider, events::Bus* bus, Config config, log::Logger logger,
                   const Clock& clock)
    : provider_(provider),
      config_(std::move(config)),
      clock_(clock),
      budget_(NewBudget(config_.budget.max_calls_per_session, config_.budget.max_calls_per_day,
                        config_.budget.max_tokens_per_day, clock)),
      bus_(bus),
      log_(logger.Component("judge")) {
  // The body reads config_ because the parameter has been moved from by now. The budget can read
  // config_ too, since that member is declared, and so initialised, before it. If either condition
  // fails, cache_ stays null, which Review and Stats test for.
  if (config_.cache.enabled && config_.cache.max_entries > 0) {
    cache_ = NewCache(config_.cache.max_entries, config_.cache.ttl, clock);
  }
}

std::unique_ptr<LLMJudge> NewLLMJudge(llm::Provider& provider, events::Bus* bus, Config config,
                                      log::Logger logger, const Clock& clock) {
  return std::make_unique<LLMJudge>(provider, bus, std::move(config), std::move(logger), clock);
}

// Tool names are compared exactly, including case. With the overrides fetch:critical and then
// fetch:high, a medium call of fetch is judged as critical.
std::string LLMJudge::RiskFor(std::string_view tool, std::string_view risk) const {
  for (const RiskOverride& o : config_.risk_overrides) {
    // The first override for the tool decides; it never lowers the risk.
    if (o.tool == tool) return llm::tools::MaxRisk(risk, o.level);
  }
  return std::string(risk);
}

// The cast drops fractions, so 1.9 ms counts as 1. The start must come from the same clock_ for
// the difference to mean anything.
int64_t LLMJudge::ElapsedMs(std::chrono::system_clock::time_point start) const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now() - start).count();
}

// Leaves total_reviews_ to the caller, so both must be updated on a path for the three decision
// counts to add up to the total. Relaxed order is enough because no other data is published
// through the counters.
void LLMJudge::CountDecision(std::string_view decision) {
  if (decision == kDecisionApprove) {
    approvals_.fetch_add(1, std::memory_order_relaxed);
  } else if (decision == kDecisionDeny) {
    denials_.fetch_add(1, std::memory_order_relaxed);
  } else if (decision == kDecisionEscalate) {
    escalations_.fetch_add(1, std::memory_order_relaxed);
  }
}

Result<Verdict> LLMJudge::Review(const Context& ctx, const ReviewRequest& request) {
  // Taken before the other steps, so the elapsed time covers the budget and cache checks as well
  // as the model call.
  const auto start = clock_.Now();
  const std::string risk = RiskFor(request.tool_name, request.risk_level);

  // Returns before the budget and the cache are touched and without an event, so frequent low-risk
  // calls use up no allowance.
  if (!llm::tools::RiskAtLeast(risk, kRiskHigh)) {
    approvals_.fetch_add(1, std::memory_order_relaxed);
    total_reviews_.fetch_add(1, std::memory_order_relaxed);
    log_.Debug("auto-approved (low/medium risk)", {{"tool", request.tool_name}, {"risk", risk}});
    Verdict v;
    v.decision = kDecisionApprove;
    v.reason = "auto-approved: " + risk + " risk";
    v.confidence = 1.0;
    v.reviewed_at = clock_.Now();
    v.reviewer_id = kReviewerAuto;
    return v;
  }

  // Allow merely asks; the charge is made by Record once the model has replied. Reviews running at
  // the same time can therefore pass this check together. It comes before the cache, so an
  // exhausted session gets an escalation even for a call with a cached verdict.
  if (!budget_->Allow(request.session_id)) {
    log_.Warn("judge budget exceeded, escalating",
              {{"tool", request.tool_name}, {"session", request.session_id}});
    escalations_.fetch_add(1, std::memory_order_relaxed);
    total_reviews_.fetch_add(1, std::memory_order_relaxed);
    Verdict v;
    v.decision = kDecisionEscalate;
    v.reason = "judge budget exceeded for this session";
    v.confidence = 0;
    v.reviewed_at = clock_.Now();
    v.reviewer_id = kReviewerBudget;
    EmitDecision(ctx, request, v, ElapsedMs(start));
    return v;
  }

  // The same text must serve for Get here and Set below, or a stored verdict would not be found
  // again. Both choices are fields of the request, so the reference stays valid for the whole
  // review.
  const std::string& cache_text = request.args_cache_text.empty() ? request.args_redacted : request.args_cache_text;
  if (cache_) {
    if (std::optional<Verdict> hit = cache_->Get(request.tool_name, cache_text)) {
      log_.Debug("cache hit", {{"tool", request.tool_name}, {"decision", hit->decision}});
      total_reviews_.fetch_add(1, std::memory_order_relaxed);
      CountDecision(hit->decision);
      // The event reports 0 ms because the model was not asked, and the hit adds nothing to
      // total_latency_ms_.
      EmitDecision(ctx, request, *hit, 0);
      return *hit;
    }
  }

  // Verdict and token count come back separately, so the cost is known even when the reply could
  // not be parsed.
  ModelAnswer answer = CallLLM(ctx, request);
  const std::string reviewer = std::string(kReviewerPrefix) + config_.model;
  if (!answer.verdict) {
    // A reply that did not parse still used tokens; it counts against the
    // budget so that a model answering nonsense cannot spend without limit.
    if (answer.tokens > 0) budget_->Record(request.session_id, answer.tokens);
    log_.Error("judge LLM call failed, escalating (fail-safe)",
               {{"error", answer.verdict.error()}, {"tool", request.tool_name}});
    escalations_.fetch_add(1, std::memory_order_relaxed);
    total_reviews_.fetch_add(1, std::memory_order_relaxed);
    Verdict v;
    // This escalation is not put in the cache, so a repeat of the call asks the model again once
    // it has recovered.
    v.decision = kDecisionEscalate;
    v.reason = "judge unavailable: " + answer.verdict.error().message();
    v.confidence = 0;
    v.reviewed_at = clock_.Now();
    v.reviewer_id = reviewer;
    v.duration_ms = ElapsedMs(start);
    EmitDecision(ctx, request, v, v.duration_ms);
    return v;
  }

  // A parsed reply is charged as one call even if it reports 0 tokens.
  budget_->Record(request.session_id, answer.tokens);
  // The three fields set next are the judge's own account of the review and replace whatever the
  // parser left in them.
  Verdict v = std::move(*answer.verdict);
  v.reviewed_at = clock_.Now();
  v.reviewer_id = reviewer;
  v.duration_ms = ElapsedMs(start);

  // A confidence of exactly 0 means the model gave none; it is not "low".
  if (v.confidence > 0 && v.confidence < config_.confidence_threshold) {
    // Applies to denials as well as approvals. With a threshold of 0.7, a denial at 0.5 becomes an
    // escalation, while a verdict at exactly 0.7 stands.
    log_.Info("low confidence, escalating", {{"tool", request.tool_name},
                                             {"confidence", v.confidence},
                                             {"threshold", config_.confidence_threshold}});
    v.decision = kDecisionEscalate;
    v.reason = "confidence below threshold: " + v.reason;
  }
  // Tests the raised risk, after the threshold rule. A critical approval at 0.1 is already an
  // escalation here and gets just the threshold prefix; one at 0.99 is changed here. A critical
  // denial stands.
  if (risk == kRiskCritical && v.decision == kDecisionApprove) {
    v.decision = kDecisionEscalate;
    v.reason = "critical risk requires user approval: " + v.reason;
  }
  // Stored after both rules, because a hit is returned as it is and would otherwise skip them.
  if (cache_) cache_->Set(request.tool_name, cache_text, v);

  total_reviews_.fetch_add(1, std::memory_order_relaxed);
  // Reached just for verdicts parsed from a model reply; the earlier exits add no latency.
  total_latency_ms_.fetch_add(v.duration_ms, std::memory_order_relaxed);
  CountDecision(v.decision);
  EmitDecision(ctx, request, v, v.duration_ms);
  return v;
}

LLMJudge::ModelAnswer LLMJudge::CallLLM(const Context& ctx, const ReviewRequest& request) {
  Context call_ctx = ctx;
  CancelFunc cancel;
  // Without a positive timeout the call runs under the caller's context unchanged, so the provider
  // gets no extra deadline.
  if (config_.timeout > std::chrono::nanoseconds::zero()) {
    std::tie(call_ctx, cancel) = WithTimeout(ctx, config_.timeout);
  }

  llm::Request req;
  req.model = config_.model;
  req.system = std::string(SystemPrompt());
  // The request's own risk level goes into the prompt, not the raised one.
  req.messages.push_back(llm::NewTextMessage(
      llm::kRoleUser,
      BuildUserPrompt(request.session_id, request.tool_name, request.tool_description,
                      request.risk_level, request.args_redacted, request.requested_by,
                      request.prior_decisions, request.context)));
  req.options.max_tokens = kReviewMaxTokens;
  // Temperature 0 keeps the answers to equal prompts as steady as the model allows.
  req.options.temperature = 0;

  Result<llm::Response> response = provider_.Complete(call_ctx, req);
  // No response means no usage to report; the 0 tells Review not to charge the budget.
  if (!response) return {Fail(response.error()), 0};
  return {ParseVerdict(response->Text()), response->usage.total_tokens};
}

// The duration is passed apart from the verdict because the two can differ: a cache hit is
// published with 0 ms while its verdict keeps the time of the review that produced it.
void LLMJudge::EmitDecision(const Context& ctx, const ReviewRequest& request,
                            const Verdict& verdict, int64_t duration_ms) {
  if (bus_ == nullptr) return;
  events::Event event;
  event.type = events::kJudgeDecision;
  event.session_id = request.session_id;
  event.payload = events::JudgeDecisionPayload{
      .tool_name = request.tool_name,
      .decision = verdict.decision,
      .reason = verdict.reason,
      .confidence = verdict.confidence,
      .cached = verdict.cached,
      .duration_ms = duration_ms,
  };
  bus_->Publish(ctx, std::move(event));
}

// The counters are read one after another without a lock, so a snapshot taken during reviews may
// not add up. Once they have finished, it does.
JudgeStats LLMJudge::Stats() const {
  JudgeStats s;
  s.total_reviews = total_reviews_.load(std::memory_order_relaxed);
  s.approvals = approvals_.load(std::memory_order_relaxed);
  s.denials = denials_.load(std::memory_order_relaxed);
  s.escalations = escalations_.load(std::memory_order_relaxed);
  if (cache_) std::tie(s.cache_hits, s.cache_misses) = cache_->Stats();
  // Avoids a division by zero before the first review. One model review of 200 ms and one
  // automatic approval give 200 / 2 = 100.
  if (s.total_reviews > 0) {
    s.avg_latency_ms = static_cast<double>(total_latency_ms_.load(std::memory_order_relaxed)) /
                       static_cast<double>(s.total_reviews);
  }
  return s;
}

// ---------------------------------------------------------------------------
// Risk overrides

namespace {

// Shared by the pair form and the JSON form, so both apply the same rules. The piece is used just
// for the error text; the tool name keeps its case, while the level is put in lower case.
Result<RiskOverride> MakeOverride(std::string_view piece, std::string_view tool_part, std::string_view level_part) {
  const std::string tool(TrimAsciiSpace(tool_part));
  const std::string level = AsciiLower(TrimAsciiSpace(level_part));
  if (tool.empty()) return Fail("invalid risk override " + Quote(piece) + ": tool name is empty");
  if (level != "medium" && level != kRiskHigh && level != kRiskCritical) {
    return Fail("invalid risk level " + Quote(level) + " for tool " + Quote(tool) +
                ": must be medium, high, or critical");
  }
  return RiskOverride{tool, level};
}

Result<std::vector<RiskOverride>> ParsePairs(std::string_view text) {
  std::vector<RiskOverride> overrides;
  size_t start = 0;
  // The bound includes the size itself: after a trailing comma start equals the size, and the
  // empty rest is skipped. After the last piece start is size + 1, which ends the loop.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view piece = TrimAsciiSpace(text.substr(start, comma - start));
    // Advances before the empty check; otherwise an empty piece would repeat forever.
    start = comma + 1;
    if (piece.empty()) continue;
    // Splits at the first colon, so "exec:high:x" yields the level "high:x", which MakeOverride
    // rejects.
    const size_t colon = piece.find(':');
    if (colon == std::string_view::npos) {
      return Fail("invalid risk override " + Quote(piece) + ": expected tool:level");
    }
    Result<RiskOverride> o = MakeOverride(piece, piece.substr(0, colon), piece.substr(colon + 1));
    if (!o) return Fail(o.error());
    overrides.push_back(std::move(*o));
  }
  return overrides;
}

}  // namespace

Result<std::vector<RiskOverride>> ParseRiskOverrides(std::string_view text) {
  text = TrimAsciiSpace(text);
  if (text.empty()) return std::vector<RiskOverride>{};
  // An opening bracket is sent to the JSON parser as well, so that an array gets the JSON error
  // and not the one about a missing colon.
  if (!text.starts_with('{') && !text.starts_with('"') && !text.starts_with('[')) return ParsePairs(text);
  // With exceptions off, broken text gives a discarded value. That is neither a string nor an
  // object, so it ends in the same error as JSON of the wrong type.
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // The pairs written as one JSON text.
  if (parsed.is_string()) return ParsePairs(TrimAsciiSpace(parsed.get_ref<const std::string&>()));
  if (!parsed.is_object()) {
    return Fail(std::string("invalid risk overrides: expected a JSON object of tool names to levels"));
  }
  std::vector<RiskOverride> overrides;
  // This json type sorts its keys, so the overrides come out by tool name, not in the order
  // written.
  for (const auto& [tool, level] : parsed.items()) {
    // Checked before get_ref, which needs a string. The value is dumped as JSON, so the number 3
    // appears in the message without quotes.
    if (!level.is_string()) {
      return Fail("invalid risk level " + level.dump() + " for tool " + Quote(tool) +
                  ": must be medium, high, or critical");
    }
    Result<RiskOverride> o = MakeOverride(tool, tool, level.get_ref<const std::string&>());
    if (!o) return Fail(o.error());
    overrides.push_back(std::move(*o));
  }
  return overrides;
}

}  // namespace ostrel::judge
