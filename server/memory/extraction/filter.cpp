// The local filters of extraction: the tool-output markers of an answer,
// the volatile phrases and patterns of an item's content, and the rules that
// combine them.

#include <re2/re2.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/runtime/text.h"
#include "server/memory/extraction/extractor.h"

namespace ostrel::memory::extraction {
namespace {

// Markers of an answer that reports what a tool printed. "$ " is a shell
// prompt, "```\n" the start of a fenced block without a language.
constexpr std::string_view kToolOutputMarkers[] = {
    "i found these files", "i found the following", "here are the files",
    "the directory contains", "the folder contains", "output:", "result:", "$ ", "```\n",
    "tests passed", "tests failed", "build succeeded", "build failed", "error:", "warning:",
};

// Phrases of content that describes the state of files, commands or builds.
constexpr std::string_view kVolatilePhrases[] = {
    "file named",     "file called",     "directory contains", "folder contains",
    "was created in", "exists in",       "found in the",       "output of",
    "command returned", "test results",  "build output",       "lint output",
    "console output", "log output",      "stack trace",        "error trace",
};

// Patterns of paths, file names, tool and build output, version-control and
// process state, HTTP exchanges and "right now" statements.
constexpr std::string_view kVolatilePatterns[] = {
    R"((?i)(?:^|[\s"'(])(?:/[\w.-]+){2,})",
    R"((?i)[A-Z]:\\[\w\\.-]+)",
    R"((?i)~/[\w/.-]+)",
    R"((?i)\bfile (?:named|called) ['"]?\w+\.\w+)",
    R"((?i)\b(?:file|directory|folder) .{0,40}(?:exists?|found|created|contains?|listed?)\b)",
    R"((?i)\b(?:created|deleted|moved|renamed|modified) .{0,40}(?:file|directory|folder)\b)",
    R"((?i)\b\w+\.(?:go|py|js|ts|jsx|tsx|rs|rb|java|c|cpp|h|yaml|yml|toml|json|xml|csv|sql|sh|bash|md|txt|log|cfg|conf|ini|env|lock|sum|mod)\b)",
    R"((?i)(?:^|[\s"'(])\.(?:env|gitignore|dockerignore|editorconfig|prettierrc|eslintrc|babelrc)\b)",
    R"((?i)\b(?:command|tool|script) (?:returned|output|produced|showed|printed)\b)",
    R"((?i)\b(?:stdout|stderr|exit code|exit status)\b)",
    R"((?i)\b\d+ tests? (?:passed|failed|skipped)\b)",
    R"((?i)\bcoverage (?:is |was )?\d+(?:\.\d+)?%)",
    R"((?i)\b(?:build|compile|lint|vet) (?:succeeded|failed|passed)\b)",
    R"((?i)\berror: .{20,})",
    R"((?i)\b(?:commit|branch|merge|rebase|cherry-pick) [0-9a-f]{7,40}\b)",
    R"((?i)\bon branch ['"]?\w+[/'"]?\w*)",
    R"((?i)\b(?:git diff|git status|git log)\b)",
    R"((?i)\bport \d{2,5}\b)",
    R"((?i)\bPID \d+\b)",
    R"((?i)\b(?:running|listening|serving) (?:on|at) )",
    R"((?i)\bHTTP (?:status |code )?\d{3}\b)",
    R"((?i)\bAPI (?:returned|responded|response)\b)",
    R"((?i)\b(?:GET|POST|PUT|DELETE|PATCH) /\w+)",
    R"((?i)\b(?:currently|right now|at this moment|as of now)\b)",
};

// Compiled once for the process and never destroyed: extractions may still
// run on other threads while the process exits.
const std::vector<std::unique_ptr<const re2::RE2>>& VolatilePatterns() {
  static const auto* compiled = [] {
    auto* out = new std::vector<std::unique_ptr<const re2::RE2>>();
    for (std::string_view p : kVolatilePatterns) {
      out->push_back(std::make_unique<const re2::RE2>(absl::string_view(p.data(), p.size())));
    }
    return out;
  }();
  return *compiled;
}

bool ContainsAny(std::string_view text, std::span<const std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

bool ShouldReject(const ExtractionItem& item, bool tool_output) {
  if (item.is_volatile && item.confidence < 0.9) return true;
  if (IsVolatileContent(item.content)) return true;
  // The type as the model wrote it: a made-up type is not held to this rule.
  return tool_output && item.type == "fact" && item.confidence < 0.85;
}

}  // namespace

bool IsVolatileContent(std::string_view text) {
  if (ContainsAny(LowerUnicode(text), kVolatilePhrases)) return true;
  for (const auto& re : VolatilePatterns()) {
    if (re2::RE2::PartialMatch(absl::string_view(text.data(), text.size()), *re)) return true;
  }
  return false;
}

bool LooksLikeToolOutput(std::string_view assistant_text) {
  return ContainsAny(LowerUnicode(assistant_text), kToolOutputMarkers);
}

FilterOutcome FilterExtractionItems(std::vector<ExtractionItem> items, bool tool_output) {
  FilterOutcome out;
  for (ExtractionItem& item : items) {
    if (ShouldReject(item, tool_output)) {
      ++out.rejected;
    } else {
      out.kept.push_back(std::move(item));
    }
  }
  return out;
}

}  // namespace ostrel::memory::extraction
