/*
 * Turns a caller's thinking level into the settings that Anthropic, OpenAI and Google requests
 * take, within what a model's ThinkingCapability allows. The three mappers first pass the level
 * through EffectiveLevel, which clamps it and fills in an empty one, and then choose a mode, word
 * or token budget from the result. Nothing here rejects an unknown word: it passes through Clamp
 * and matches no branch, so callers who care check with ValidThinkingLevel first.
 */
#include "lib/llm/thinking.h"

namespace ostrel::llm {
namespace {

// The level the mappers work on: the clamped level, and the most thinking the
// model offers when the caller left it empty.
std::string EffectiveLevel(std::string_view level, const ThinkingCapability& cap) {
  // Clamping comes first, so an empty level on an unsupported model is already "off" here; only a
  // supported model reaches MaxLevel.
  ThinkingLevel clamped = Clamp(level, cap);
  if (clamped.empty()) return cap.MaxLevel();
  return clamped;
}

}  // namespace

// Agrees with Clamp, so the result needs no second clamping.
ThinkingLevel ThinkingCapability::MaxLevel() const {
  if (!supported) return ThinkingLevel(kThinkingOff);
  if (supports_xhigh) return ThinkingLevel(kThinkingXHigh);
  return ThinkingLevel(kThinkingHigh);
}

// Empty is valid: it means the caller made no choice.
bool ValidThinkingLevel(std::string_view level) {
  return level.empty() || level == kThinkingOff || level == kThinkingMinimal ||
         level == kThinkingLow || level == kThinkingMedium || level == kThinkingHigh ||
         level == kThinkingXHigh;
}

ThinkingLevel Clamp(std::string_view level, const ThinkingCapability& cap) {
  if (!cap.supported) return ThinkingLevel(kThinkingOff);
  // A model that cannot switch thinking off gets the least it offers, so "off" becomes "minimal"
  // and, for example, a 1024 token budget in MapAnthropicThinking.
  if (level == kThinkingOff) return ThinkingLevel(cap.supports_off ? kThinkingOff : kThinkingMinimal);
  if (level == kThinkingXHigh) return ThinkingLevel(cap.supports_xhigh ? kThinkingXHigh : kThinkingHigh);
  return ThinkingLevel(level);
}

AnthropicThinking MapAnthropicThinking(std::string_view level, const ThinkingCapability& cap) {
  const std::string eff = EffectiveLevel(level, cap);
  if (eff == kThinkingOff) return {.mode = "disabled"};
  if (cap.adaptive) {
    AnthropicThinking out{.mode = "adaptive"};
    if (eff == kThinkingMinimal || eff == kThinkingLow) {
      out.effort = "low";
    } else if (eff == kThinkingMedium) {
      out.effort = "medium";
    } else if (eff == kThinkingHigh) {
      out.effort = "high";
    } else if (eff == kThinkingXHigh) {
      out.effort = "max";
    }
    return out;
  }
  AnthropicThinking out{.mode = "enabled"};
  if (eff == kThinkingMinimal) {
    out.budget_tokens = 1024;
  } else if (eff == kThinkingLow) {
    out.budget_tokens = 2048;
  } else if (eff == kThinkingMedium) {
    // "high" and "xhigh" share one budget below, so only the adaptive mode tells them apart.
    out.budget_tokens = 8192;
  } else if (eff == kThinkingHigh || eff == kThinkingXHigh) {
    out.budget_tokens = 16384;
  }
  return out;
}

std::string MapOpenAIThinking(std::string_view level, const ThinkingCapability& cap) {
  if (!cap.supported) return "";
  const std::string eff = EffectiveLevel(level, cap);
  if (eff == kThinkingMinimal || eff == kThinkingLow || eff == kThinkingMedium ||
      eff == kThinkingHigh || eff == kThinkingXHigh) {
    return eff;
  }
  return "";  // "off" and unknown words
}

GoogleThinking MapGoogleThinking(std::string_view model, std::string_view level,
                                 const ThinkingCapability& cap) {
  const std::string eff = EffectiveLevel(level, cap);
  if (cap.mechanism == kMechanismLevel) {
    GoogleThinking out{.use_level = true};
    // These models are sent only LOW and HIGH, so "minimal" rounds up to LOW and "medium" to HIGH.
    const bool pro3 = model.find("3-pro") != std::string_view::npos;
    if (eff == kThinkingMinimal) {
      out.level = pro3 ? "LOW" : "MINIMAL";
    } else if (eff == kThinkingLow) {
      out.level = "LOW";
    } else if (eff == kThinkingMedium) {
      out.level = pro3 ? "HIGH" : "MEDIUM";
    } else if (eff == kThinkingHigh || eff == kThinkingXHigh) {
      out.level = "HIGH";
    }
    return out;
  }
  if (cap.mechanism == kMechanismBudget) return {.budget_tokens = GetGoogleBudget(model, eff)};
  return {};
}

int GetGoogleBudget(std::string_view model, std::string_view level) {
  struct Row {
    std::string_view level;
    int pro, flash;
  };
  // "off" on the pro column is still 128, the same as "minimal"; only flash goes down to 0.
  static constexpr Row kRows[] = {
      {kThinkingOff, 128, 0},          {kThinkingMinimal, 128, 128},
      {kThinkingLow, 2048, 2048},      {kThinkingMedium, 8192, 8192},
      {kThinkingHigh, 32768, 24576},   {kThinkingXHigh, 32768, 24576},
  };
  // Matches anywhere in the name, so variants with a prefix or suffix share the row values. A name
  // with neither substring gets -1 whatever the level.
  const bool pro = model.find("2.5-pro") != std::string_view::npos;
  const bool flash = !pro && model.find("2.5-flash") != std::string_view::npos;
  if (!pro && !flash) return -1;
  // Matters for direct callers, as MapGoogleThinking has already filled in an empty level.
  if (level.empty()) level = kThinkingHigh;
  for (const Row& r : kRows) {
    if (r.level == level) return pro ? r.pro : r.flash;
  }
  // An unknown word gets 0 on both model families.
  return 0;
}

}  // namespace ostrel::llm
