/*
 * Orders risk levels, checks a platform tool's definition and converts it to the form sent to the
 * model. Comparisons go through Rank, which puts unknown words level with "low", whereas Validate
 * refuses such words. ToToolDef does not call Validate, so a caller that needs a checked
 * definition must do that first.
 */
#include "lib/llm/tools/platform_tool.h"

#include "lib/llm/tools/tools_internal.h"
#include "lib/runtime/gotext.h"
#include "lib/runtime/text.h"

namespace ostrel::llm::tools {
namespace {

int Rank(std::string_view level) {
  if (level == kRiskMedium) return 1;
  if (level == kRiskHigh) return 2;
  if (level == kRiskCritical) return 3;
  return 0;  // "low", empty and unknown levels
}

}  // namespace

bool ValidRiskLevel(std::string_view level) {
  return level == kRiskLow || level == kRiskMedium || level == kRiskHigh || level == kRiskCritical;
}

bool RiskAtLeast(std::string_view level, std::string_view minimum) {
  return Rank(level) >= Rank(minimum);
}

RiskLevel MaxRisk(std::string_view a, std::string_view b) {
  // Builds an owned string, so the result does not depend on the storage behind either view.
  return RiskLevel(Rank(b) > Rank(a) ? b : a);
}

Status PlatformToolDef::Validate() const {
  std::string_view trimmed = TrimSpace(name);
  if (trimmed.empty()) return Fail("platform tool def: name is empty");
  const std::string prefix = "platform tool def " + Quote(trimmed) + ": ";
  // Trimming only shortens the text, so unequal sizes mean blanks at an end. This must be tested
  // here because ValidateToolDef trims for itself and would accept the name. The message quotes
  // the untrimmed name so that the blanks show.
  if (trimmed.size() != name.size()) {
    return Fail("platform tool def " + Quote(name) + ": name has leading/trailing whitespace");
  }
  if (Status s = ValidateToolDef(ToolDef{.name = std::string(trimmed)}); !s) {
    return Fail(Error::WithCause(prefix + s.error().message(), s.error()));
  }
  if (TrimSpace(description).empty()) return Fail(prefix + "description is empty");
  if (!risk_level.empty() && !ValidRiskLevel(risk_level)) {
    return Fail(prefix + "invalid risk level " + Quote(risk_level));
  }
  return OkStatus();
}

Result<ToolDef> PlatformToolDef::ToToolDef() const {
  ToolDef def{.name = name, .description = description};
  if (!params_schema.is_null()) {
    try {
      def.parameters = params_schema.dump();
    } catch (const nlohmann::json::exception& e) {  // invalid UTF-8 in a string
      return Fail("platform tool " + Quote(name) + ": marshal params schema: " + e.what());
    }
  }
  return def;
}

}  // namespace ostrel::llm::tools
