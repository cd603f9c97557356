/*
 * Finds Markdown files below a workspace's skills directory and turns them into SkillDef records.
 * Scan checks the directory setting, resolves the paths and walks the tree, handing entries that
 * are not directories to ReadSkill. ReadSkill filters, reads and hashes one file, then lets
 * ParseFrontmatter separate the YAML settings from the instructions. Trouble with a single file or
 * subdirectory costs only that part of the result, while a bad setting or an unresolvable
 * workspace path makes Scan return an error.
 */
#include "server/skills/scanner.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <system_error>

#include "lib/runtime/gotext.h"
#include "lib/runtime/text.h"
#include "lib/runtime/utf8.h"
#include "server/shared/fs/read_bounded.h"

namespace ostrel::skills {
namespace {

namespace fs = std::filesystem;

// The newline belongs to the fence, so neither "---\r\n" nor "----" opens a front matter.
constexpr std::string_view kFence = "---\n";

// yaml-cpp throws on syntax errors and on failed conversions, and both become a failed Result
// here. One value of the wrong type, such as "always_active: [1]", therefore rejects the whole
// block.
Result<Frontmatter> DecodeYaml(std::string_view text) {
  Frontmatter fm;
  try {
    YAML::Node root = YAML::Load(std::string(text));
    // A block holding only blank lines or comments loads as null and keeps the defaults.
    if (root.IsNull()) return fm;
    if (!root.IsMap()) return Fail("parse YAML: front matter is not a mapping");
    if (YAML::Node d = root["description"]; d && !d.IsNull()) fm.description = d.as<std::string>();
    if (YAML::Node a = root["always_active"]; a && !a.IsNull()) fm.always_active = a.as<bool>();
  } catch (const YAML::Exception& e) {
    return Fail(std::string("parse YAML: ") + e.what());
  }
  return fm;
}

// The added "/" stops "/ws-old" from counting as inside "/ws". For this to work, dir must come
// without a trailing slash.
bool InsideDir(const std::string& target, const std::string& dir) {
  return target == dir || target.starts_with(dir + "/");
}

}  // namespace

Result<ParsedSkill> ParseFrontmatter(std::string_view content) {
  ParsedSkill out;
  if (!content.starts_with(kFence)) {
    out.body = std::string(content);
    return out;
  }
  std::string_view rest = content.substr(kFence.size());
  // The search below needs a newline before the closing line. Here the opening fence has already
  // consumed it, so the empty block is a case of its own.
  if (rest.starts_with(kFence)) {  // empty front matter
    out.body = std::string(rest.substr(kFence.size()));
    return out;
  }
  if (content.size() == 7 && rest.starts_with("---")) return out;  // "---\n---": no body
  std::string_view yaml;
  // The first closing line wins, and later "---" lines stay in the body. For "---\ndescription:
  // d\n---\nB", p is 14: the YAML is the first 14 bytes of rest, and the body starts 5 bytes after
  // p, past "\n---\n".
  if (size_t p = rest.find("\n---\n"); p != std::string_view::npos) {
    yaml = rest.substr(0, p);
    out.body = std::string(rest.substr(p + 5));
  } else if (rest.ends_with("\n---")) {
    yaml = rest.substr(0, rest.size() - 4);
  } else {  // no closing line: not a front matter
    out.body = std::string(content);
    return out;
  }
  Result<Frontmatter> fm = DecodeYaml(yaml);
  if (!fm) return Fail(fm.error());
  out.frontmatter = std::move(*fm);
  return out;
}

namespace {

// One candidate file of the walk: a skill, or nullopt when it is skipped.
std::optional<SkillDef> ReadSkill(const fs::path& path, bool is_symlink, const fs::path& root,
                                  const std::string& ws, std::string_view skills_dir,
                                  const log::Logger& logger) {
  const std::string path_text = path.string();
  std::string lower = path.filename().string();
  // The parameter is unsigned char because std::tolower is undefined for negative values, which
  // bytes above 0x7f would be where char is signed.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!lower.ends_with(".md")) return std::nullopt;

  std::error_code ec;
  fs::path file = path;
  if (is_symlink) {
    // Resolves the whole chain of links, and fails for a dangling link or a loop.
    fs::path target = fs::canonical(path, ec);
    if (ec) {
      logger.Warn("skills: failed to resolve symlink", {{"path", path_text}, {"error", ec.message()}});
      return std::nullopt;
    }
    // Textual check against the workspace, so a link may point anywhere inside it.
    if (!InsideDir(target.string(), ws)) {
      logger.Warn("skills: symlink escapes workspace",
                  {{"path", path_text}, {"target", target.string()}});
      return std::nullopt;
    }
    // Only the reading moves to the target. Name and path still come from the link, so link.md
    // pointing at inside.md is listed as "link".
    file = target;
  }
  // Follows links, so a link named like a Markdown file but leading to a directory ends here.
  fs::file_status st = fs::status(file, ec);
  if (ec || fs::is_directory(st)) return std::nullopt;
  const uintmax_t size = fs::file_size(file, ec);
  if (ec || size == 0) return std::nullopt;
  if (size > static_cast<uintmax_t>(kMaxSkillFileSize)) {
    logger.Warn("skills: file exceeds size limit, skipping",
                {{"path", path_text}, {"size", static_cast<int64_t>(size)}});
    return std::nullopt;
  }
  // The file may have grown since its size was taken, so the read carries the limit too.
  Result<std::string> data = shared::fs::ReadBounded(file.string(), kMaxSkillFileSize);
  if (!data) {
    logger.Warn("skills: read error", {{"path", path_text}, {"error", data.error()}});
    return std::nullopt;
  }
  // A NUL byte is valid UTF-8 and needs its own test.
  if (!utf8::Valid(*data) || data->find('\0') != std::string::npos) {
    logger.Warn("skills: binary or invalid UTF-8, skipping", {{"path", path_text}});
    return std::nullopt;
  }

  const fs::path rel = path.lexically_relative(root);
  SkillDef def;
  // Only the last extension goes: "research/deep.md" becomes "research/deep", and "a.b.md" becomes
  // "a.b".
  def.name = fs::path(rel).replace_extension().generic_string();
  def.path = (fs::path(skills_dir) / rel).generic_string();
  def.content_hash = Sha256Hex(*data);
  // Hash and size both describe the bytes actually read, not the earlier size query.
  def.file_size = static_cast<int64_t>(data->size());
  Result<ParsedSkill> parsed = ParseFrontmatter(*data);
  std::string body;
  if (!parsed) {
    logger.Warn("skills: invalid YAML frontmatter, treating as plain markdown",
                {{"path", path_text}, {"error", parsed.error()}});
    body = *data;
  } else {
    def.description = parsed->frontmatter.description;
    def.always_active = parsed->frontmatter.always_active;
    body = std::move(parsed->body);
  }
  def.instructions = std::string(TrimAsciiSpace(body));
  return def;
}

}  // namespace

Result<std::vector<SkillDef>> Scan(std::string_view workspace_dir, std::string_view skills_dir,
                                   const log::Logger& logger) {
  std::vector<SkillDef> skills;
  if (workspace_dir.empty() || skills_dir.empty()) return skills;
  // Joining an absolute path onto the workspace with operator/ would discard the workspace part.
  if (skills_dir.starts_with("/"))
    return Fail("skills: skillsDir must be relative, got " + Quote(skills_dir));
  // Normalising brings hidden climbs to the front: "a/../../x" becomes "../x" and is refused,
  // while "a/../x" becomes "x" and passes.
  const std::string cleaned = fs::path(skills_dir).lexically_normal().generic_string();
  if (cleaned == ".." || cleaned == "../" || cleaned.starts_with("../"))
    return Fail("skills: skillsDir escapes workspace: " + Quote(skills_dir));

  std::error_code ec;
  fs::path abs_ws = fs::absolute(fs::path(workspace_dir), ec);
  if (ec) return Fail("skills: resolve workspace: " + ec.message());
  std::string ws = abs_ws.lexically_normal().string();
  // InsideDir adds its own slash. The size test keeps a bare "/" from becoming empty.
  if (ws.size() > 1 && ws.ends_with('/')) ws.pop_back();

  const fs::path root = (fs::path(ws) / cleaned).lexically_normal();
  if (!fs::is_directory(root, ec)) return skills;  // no skills directory: nothing to offer
  // The directory may be a link (or sit below one): what it leads to must
  // still be inside the workspace, or nothing of it is read.
  const fs::path real_root = fs::canonical(root, ec);
  // Skipping the second call after a failure keeps the first error in ec, which a successful call
  // would clear.
  const fs::path real_ws = ec ? fs::path() : fs::canonical(fs::path(ws), ec);
  // The comparison goes by whole path components: equal directories give ".", and an outside one
  // gives a path starting with "..". The walk itself starts from root, so names stay relative to
  // the configured directory.
  const fs::path inside = real_root.lexically_relative(real_ws);
  if (ec || inside.empty() || *inside.begin() == "..") {
    logger.Warn("skills: skills directory leads out of the workspace, skipped", {{"path", root.string()}});
    return skills;
  }

  // Walked by hand so that an unreadable subdirectory is logged and skipped
  // while the rest of the tree is still searched.
  std::vector<fs::path> pending{root};
  while (!pending.empty()) {
    // Taken out before the loop, because pushing subdirectories may reallocate the vector.
    const fs::path current = std::move(pending.back());
    pending.pop_back();
    fs::directory_iterator it(current, ec);
    // A failed open or increment sets ec and ends the loop. The check after it tells this from a
    // normal end, and skills already found are kept.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::directory_entry& entry = *it;
      std::error_code fec;
      // Looks at the entry itself, so a link to a directory is not queued and cannot lead the walk
      // into a cycle.
      const fs::file_status link = entry.symlink_status(fec);
      if (fec) {
        logger.Warn("skills: walk error", {{"path", entry.path().string()}, {"error", fec.message()}});
        continue;
      }
      if (fs::is_directory(link)) {  // symbolic links to directories are not followed
        pending.push_back(entry.path());
        continue;
      }
      if (std::optional<SkillDef> def =
              ReadSkill(entry.path(), fs::is_symlink(link), root, ws, skills_dir, logger))
        skills.push_back(std::move(*def));
    }
    if (ec) {
      logger.Warn("skills: walk error", {{"path", current.string()}, {"error", ec.message()}});
      ec.clear();
    }
  }
  // Directory iteration has no defined order. Names compare by bytes, which puts "Guide" before
  // "bad".
  std::ranges::sort(skills, {}, &SkillDef::name);
  return skills;
}

}  // namespace ostrel::skills
