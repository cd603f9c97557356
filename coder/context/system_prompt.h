#pragma once

// Assembly of the coding agent's system prompt from four sources: the
// built-in coding prompt (or a base prompt of the caller's), the AGENTS.md
// files on the path from "/" down to the workspace plus one in the agent's
// global directory, skills (Markdown files in three skill directories), and
// the environment block, followed by the path-resolution section. Only reads;
// missing or unreadable files and directories are skipped without a message.
// Pure functions over the file system: safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/llm/tools/tool.h"

namespace ostrel::coder::context {

// Limits of the AGENTS.md text in bytes; 0 or less selects the default.
struct AgentsMDBudget {
  int per_file = 0;  // default 65536
  int total = 0;     // default 24000
};

inline constexpr int kDefaultAgentsMDPerFile = 65536;
inline constexpr int kDefaultAgentsMDTotal = 24000;

// Placed where TruncateContent took text out (31 bytes).
inline constexpr std::string_view kTruncationMarker = "\n\n... [content truncated] ...\n\n";

// Joins the AGENTS.md parts.
inline constexpr std::string_view kAgentsMDSeparator = "\n\n---\n\n";

inline constexpr std::string_view kAgentsMDFile = "AGENTS.md";

struct Skill {
  std::string name;
  std::string instructions;
  std::vector<llm::tools::ToolDef> tools;  // empty for skills read from files
};

// The AGENTS.md texts of the global directory (when given), then of every
// directory from "/" down to the workspace (an empty workspace is the
// working directory), the most specific last, joined with
// kAgentsMDSeparator; empty files add nothing. With a budget each file is cut
// to the per-file limit and the joined text to the total limit; without one
// nothing is cut. Empty when there is no text.
std::string LoadAgentsMDWithBudget(std::string_view workspace_dir, std::string_view global_dir,
                                   std::optional<AgentsMDBudget> budget);

// `text` cut to at most `max_bytes`, never inside a UTF-8 sequence: unchanged
// when it fits; for a maximum of 51 or less its head; otherwise 70% of the
// room left by kTruncationMarker from the head, the marker, and the rest of
// the room from the tail.
std::string TruncateContent(std::string_view text, int max_bytes);

// The skills of "<global>/skills", "<workspace>/.ostrel-coder/skills" and
// "<workspace>/skills" (an empty directory argument skips its part): every
// file whose name ends in ".md" in any letter case, named by the file name
// without its extension, its trimmed text as instructions. A later directory
// wins for the same name. Sorted by name.
std::vector<Skill> LoadSkills(std::string_view global_dir, std::string_view workspace_dir);

// "## Skills" and a "### <name>" section per skill; empty for no skills.
std::string FormatSkillsForPrompt(const std::vector<Skill>& skills);

// The system prompt: `base_prompt` (kCodingPrompt when empty), then the
// AGENTS.md text and the skills section when not empty, each after a blank
// line, then the environment block for `platform` (this system's,
// afs::PlatformName(), when empty), `home_dir` and `workspace_root`, and the
// path-resolution section.
std::string BuildSystemPromptWithEnv(std::string_view agents_md, std::string_view base_prompt,
                                     std::string_view skills_section, std::string_view platform,
                                     std::string_view home_dir, std::string_view workspace_root);

}  // namespace ostrel::coder::context
