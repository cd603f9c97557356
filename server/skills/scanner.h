#pragma once

// Skill files: the scanner that finds the Markdown skill files of a
// workspace's skills directory, and the parser of their YAML front matter.
// Pure functions apart from reading files and logging; safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/error.h"
#include "lib/runtime/log.h"

namespace ostrel::skills {

inline constexpr std::string_view kSourceWorkspace = "workspace";
inline constexpr std::string_view kSourcePlugin = "plugin";

// Files larger than this are refused before reading.
inline constexpr int64_t kMaxSkillFileSize = 65536;

// One skill as found on disk or offered by a plugin.
struct SkillDef {
  std::string name;  // path under the skills directory without extension ("research/deep")
  std::string description;
  std::string instructions;  // the body, trimmed; never serialised
  bool always_active = false;
  std::string path;          // skills directory joined with the relative path
  std::string content_hash;  // lower-case hex SHA-256 of the whole file
  int64_t file_size = 0;
  std::string source;  // kSourceWorkspace or kSourcePlugin
  std::string plugin_name;

  bool operator==(const SkillDef&) const = default;
};

// What a skill's front matter may set; other keys are ignored.
struct Frontmatter {
  std::string description;
  bool always_active = false;

  bool operator==(const Frontmatter&) const = default;
};

struct ParsedSkill {
  Frontmatter frontmatter;
  std::string body;
};

// Splits `content` into its front matter (between a first line "---" and the
// next line "---", each ended by "\n") and the body after it. Content without
// a complete front matter is all body. On a YAML error returns "parse YAML:
// <cause>"; the caller then treats the whole content as body.
[[nodiscard]] Result<ParsedSkill> ParseFrontmatter(std::string_view content);

// Finds the skills under `workspace_dir`/`skills_dir` (every subdirectory,
// symbolic links to directories not followed), sorted by name. Fills every
// field but `source` and `plugin_name`. Unreadable, oversized, binary and
// escaping files are skipped with a warning. Errors: an absolute skills
// directory ("skills: skillsDir must be relative, got %q"), one that leads
// out of the workspace ("skills: skillsDir escapes workspace: %q"), and a
// workspace directory without an absolute form. An empty argument or a
// missing directory gives no skills and no error.
[[nodiscard]] Result<std::vector<SkillDef>> Scan(std::string_view workspace_dir,
                                                 std::string_view skills_dir,
                                                 const log::Logger& logger);

}  // namespace ostrel::skills
