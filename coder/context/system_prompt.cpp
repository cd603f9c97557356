/*
 * Gathers instruction texts from disk and joins them into one system prompt. The work has two
 * stages: LoadAgentsMDWithBudget and LoadSkills read files, and FormatSkillsForPrompt and
 * BuildSystemPromptWithEnv only join strings, so the caller passes the results of the first stage
 * to the second. Sizes are bounded only in the AGENTS.md branch, through TruncateContent; skills
 * go in at full length. Nothing is cached, so each call sees the files as they are then.
 */
#include "coder/context/system_prompt.h"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "coder/context/prompts.h"
#include "lib/afs/policy.h"
#include "lib/runtime/text.h"
#include "lib/runtime/utf8.h"

namespace ostrel::coder::context {
namespace fs = std::filesystem;

namespace {

// Must stay at or above the marker's 31 bytes, or the subtraction in TruncateContent would wrap
// around. The first limit above it, 52, leaves 21 bytes of text: 14 of head and 7 of tail.
constexpr int kMarkerOnlyLimit = 51;  // at or below this a marker leaves no useful room

// The file's bytes; nullopt when it is no readable regular file.
std::optional<std::string> ReadFile(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  // For an empty file this sets the fail bit on `out`, not on `in`, so the result is an empty
  // string and not nullopt.
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

// An index at the end counts as a character boundary, which stops the loops in TruncateContent
// before they read past the text.
bool IsContinuation(std::string_view s, size_t i) {
  return i < s.size() && !utf8::IsRuneStart(static_cast<unsigned char>(s[i]));
}

// The directories from "/" down to `workspace`, the workspace last.
std::deque<fs::path> DirectoryChain(std::string_view workspace) {
  std::error_code ec;
  fs::path dir = workspace.empty() ? fs::current_path(ec) : fs::absolute(fs::path(workspace), ec);
  if (ec) dir = fs::path(workspace);
  // Purely textual: "." and ".." are resolved without following symbolic links, so the chain is
  // that of the path as written. "/a/./b/../c/" becomes "/a/c/", and the next step drops the
  // slash; otherwise the parent of "/a/c/" would be "/a/c" and its AGENTS.md would be read twice.
  dir = dir.lexically_normal();
  if (dir.has_relative_path() && !dir.has_filename()) dir = dir.parent_path();  // "a/b/" -> "a/b"
  std::deque<fs::path> chain;
  for (;;) {
    chain.push_front(dir);
    if (dir == dir.root_path() || dir.empty()) break;
    fs::path parent = dir.parent_path();
    // A relative path that could not be made absolute ends at its first part.
    if (parent == dir || parent.empty()) break;
    dir = parent;
  }
  return chain;
}

}  // namespace

std::string TruncateContent(std::string_view text, int max_bytes) {
  if (max_bytes < 0) max_bytes = 0;
  const size_t max = static_cast<size_t>(max_bytes);
  if (text.size() <= max) return std::string(text);
  if (max_bytes <= kMarkerOnlyLimit) {
    size_t cut = max;
    while (cut > 0 && IsContinuation(text, cut)) --cut;
    return std::string(text.substr(0, cut));
  }
  const size_t room = max - kTruncationMarker.size();
  size_t head = room * 70 / 100;
  // Taken before the head moves back to a character boundary, so bytes given up there are not
  // handed to the tail and the result may be a little under the maximum. Head and tail cannot
  // overlap, as the text is longer than both plus the marker.
  const size_t tail_size = room - head;
  while (head > 0 && IsContinuation(text, head)) --head;
  size_t tail = text.size() >= tail_size ? text.size() - tail_size : 0;
  while (tail < text.size() && IsContinuation(text, tail)) ++tail;
  std::string out(text.substr(0, head));
  out += kTruncationMarker;
  out += text.substr(tail);
  return out;
}

std::string LoadAgentsMDWithBudget(std::string_view workspace_dir, std::string_view global_dir,
                                   std::optional<AgentsMDBudget> budget) {
  std::optional<int> per_file;
  // Stays unset without a budget, which means no limit, whereas a zero inside a budget means the
  // default.
  if (budget) per_file = budget->per_file > 0 ? budget->per_file : kDefaultAgentsMDPerFile;

  std::vector<std::string> parts;
  auto add = [&](const fs::path& dir) {
    std::optional<std::string> content = ReadFile(dir / kAgentsMDFile);
    if (!content) return;
    if (per_file && content->size() > static_cast<size_t>(*per_file)) {
      *content = TruncateContent(*content, *per_file);
    }
    if (!content->empty()) parts.push_back(std::move(*content));
  };
  if (!global_dir.empty()) add(fs::path(global_dir));
  for (const fs::path& dir : DirectoryChain(workspace_dir)) add(dir);
  if (parts.empty()) return {};

  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += kAgentsMDSeparator;
    joined += parts[i];
  }
  if (budget) {
    const int total = budget->total > 0 ? budget->total : kDefaultAgentsMDTotal;
    // The separators count towards the total. With the default of 24000 the room is 23969 bytes,
    // so 16778 come from the front and 7191 from the end: the global and outer texts and the close
    // of the most specific one survive, and the middle goes.
    if (joined.size() > static_cast<size_t>(total)) joined = TruncateContent(joined, total);
  }
  return joined;
}

std::vector<Skill> LoadSkills(std::string_view global_dir, std::string_view workspace_dir) {
  std::vector<fs::path> dirs;
  if (!global_dir.empty()) dirs.push_back(fs::path(global_dir) / "skills");
  if (!workspace_dir.empty()) {
    dirs.push_back(fs::path(workspace_dir) / ".ostrel-coder" / "skills");
    dirs.push_back(fs::path(workspace_dir) / "skills");
  }
  // Also what makes a later directory win: assigning to an existing name replaces the earlier
  // skill.
  std::map<std::string, Skill> by_name;  // byte order of names
  for (const fs::path& dir : dirs) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : it) {
      std::error_code entry_ec;
      if (entry.is_directory(entry_ec)) continue;
      const std::string name = entry.path().filename().string();
      if (!AsciiLower(name).ends_with(".md")) continue;
      files.push_back(entry.path());
    }
    // Directory iteration has no defined order, and "x.MD" and "x.md" both give the name "x".
    // Sorted, "x.md" comes last and wins each time.
    std::sort(files.begin(), files.end());  // a fixed order within one directory
    for (const fs::path& file : files) {
      std::string name = file.filename().string();
      // The dot is certain to exist, as the name ends in ".md"; "a.b.md" keeps "a.b".
      name.resize(name.rfind('.'));
      if (name.empty()) continue;
      std::optional<std::string> text = ReadFile(file);
      if (!text) continue;
      // A blank file still counts, and replaces an earlier skill of that name with empty
      // instructions.
      by_name[name] = Skill{.name = name, .instructions = std::string(TrimSpace(*text))};
    }
  }
  std::vector<Skill> skills;
  skills.reserve(by_name.size());
  for (auto& [name, skill] : by_name) skills.push_back(std::move(skill));
  return skills;
}

std::string FormatSkillsForPrompt(const std::vector<Skill>& skills) {
  if (skills.empty()) return {};
  std::string out = "## Skills\n\n";
  for (const Skill& skill : skills) {
    std::string name = skill.name;
    // File names may contain line breaks, which would end the heading early.
    std::replace(name.begin(), name.end(), '\n', ' ');
    std::replace(name.begin(), name.end(), '\r', ' ');
    out += "### ";
    out += TrimSpace(name);
    out += "\n\n";
    out += skill.instructions;
    out += "\n\n";
  }
  out.resize(out.size() - 2);
  return out;
}

std::string BuildSystemPromptWithEnv(std::string_view agents_md, std::string_view base_prompt,
                                     std::string_view skills_section, std::string_view platform,
                                     std::string_view home_dir, std::string_view workspace_root) {
  std::string out(base_prompt.empty() ? kCodingPrompt : base_prompt);
  if (!agents_md.empty()) {
    out += "\n\n";
    out += agents_md;
  }
  if (!skills_section.empty()) {
    out += "\n\n";
    out += skills_section;
  }
  // One newline only, so the environment heading follows directly on the line after the text
  // before it.
  out += "\n";
  if (platform.empty()) platform = afs::PlatformName();
  out += afs::FormatSystemContext(afs::EnvContext{.platform = std::string(platform),
                                                  .home_dir = std::string(home_dir),
                                                  .workspace_root = std::string(workspace_root)});
  out += kPathResolutionSection;
  return out;
}

}  // namespace ostrel::coder::context
