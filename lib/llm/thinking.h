#pragma once

// Reasoning ("thinking") levels: one provider-neutral level per request, each
// model's capability record, how a level is fitted to a model, and the
// Anthropic, OpenAI and Gemini mappings with their numbers. Pure functions over
// values: safe from any thread.

#include <string>
#include <string_view>

namespace ostrel::llm {

// "off", "minimal", "low", "medium", "high", "xhigh" in rising order; empty
// means the model's default. Other words are carried through as they come.
using ThinkingLevel = std::string;
inline constexpr std::string_view kThinkingOff = "off";
inline constexpr std::string_view kThinkingMinimal = "minimal";
inline constexpr std::string_view kThinkingLow = "low";
inline constexpr std::string_view kThinkingMedium = "medium";
inline constexpr std::string_view kThinkingHigh = "high";
inline constexpr std::string_view kThinkingXHigh = "xhigh";

// How the provider takes the setting: "effort", "budget" or "level"; empty for
// models without thinking.
using ThinkingMechanism = std::string;
inline constexpr std::string_view kMechanismEffort = "effort";
inline constexpr std::string_view kMechanismBudget = "budget";
inline constexpr std::string_view kMechanismLevel = "level";

// What one model can do.
struct ThinkingCapability {
  bool supported = false;        // the model can think at all
  bool adaptive = false;         // Anthropic: takes an effort word instead of a budget
  bool supports_off = false;     // thinking can be switched off completely
  bool supports_xhigh = false;   // the model has a level above "high"
  ThinkingMechanism mechanism;   // how the level reaches the provider

  // supported && supports_off.
  bool CanDisable() const { return supported && supports_off; }
  // "off" when not supported; "xhigh" when supports_xhigh; else "high".
  ThinkingLevel MaxLevel() const;
};

// True for the six levels and for the empty level.
bool ValidThinkingLevel(std::string_view level);

// Fits a level to a model: "off" when the model cannot think; "off" becomes
// "minimal" when it cannot be switched off; "xhigh" becomes "high" without
// xhigh support; every other level (empty and unknown words included) is kept.
ThinkingLevel Clamp(std::string_view level, const ThinkingCapability& cap);

// The Anthropic form: mode "disabled", "adaptive" (with an effort word) or
// "enabled" (with a budget in tokens).
struct AnthropicThinking {
  std::string mode;
  std::string effort;
  int budget_tokens = 0;
};
AnthropicThinking MapAnthropicThinking(std::string_view level, const ThinkingCapability& cap);

// The OpenAI reasoning effort; empty when none is to be sent.
std::string MapOpenAIThinking(std::string_view level, const ThinkingCapability& cap);

// The Gemini form: a level word ("MINIMAL", "LOW", "MEDIUM", "HIGH") when
// `use_level`, else a token budget.
struct GoogleThinking {
  bool use_level = false;
  std::string level;
  int budget_tokens = 0;
};
GoogleThinking MapGoogleThinking(std::string_view model, std::string_view level,
                                 const ThinkingCapability& cap);

// The Gemini 2.5 token budget of a level (empty counts as "high"); -1 for a
// model outside the "2.5-pro" and "2.5-flash" families.
int GetGoogleBudget(std::string_view model, std::string_view level);

}  // namespace ostrel::llm
