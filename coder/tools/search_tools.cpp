// The search tools: grep, find and ls, and the directory walk they share.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <functional>
#include <vector>

#include "coder/tools/internal.h"
#include "coder/tools/text.h"
#include "coder/tools/tools.h"
#include "lib/afs/regular_file.h"
#include "lib/runtime/text.h"
#include "lib/runtime/utf8.h"

namespace ostrel::coder::tools {
namespace {

// Budget for the joined lines of a result. The cut notice is appended afterwards, so a cut result
// can be slightly longer than this.
constexpr int64_t kMaxOutputBytes = 51200;
constexpr size_t kMaxPatternLen = 2048;
constexpr int64_t kMaxContext = 20;
// Counted in code points, not bytes, so a long line of multi-byte characters is not cut sooner
// than an ASCII one.
constexpr size_t kMaxMatchLineChars = 500;
constexpr std::string_view kTruncated = "\n... [truncated]";

// Builds a successful result. Outcomes such as "No matches found" go through here too, because an
// empty search is an answer and not an error.
ToolResult Ok(std::string output) {
  ToolResult r;
  r.output = std::move(output);
  return r;
}

// An exact, case-sensitive comparison of one path component. The walk applies it to the
// directories it meets, and GrepTool applies it again to its starting directory, which the walk
// itself does not test.
bool Skipped(std::string_view name) { return name == ".git" || name == "node_modules"; }

// Adds a slash only where one is missing, so "/" and "etc" give "/etc" and not "//etc". An empty
// `dir` gives the bare name, which stays relative.
std::string Join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out = dir;
  if (!out.ends_with('/')) out.push_back('/');
  out.append(name);
  return out;
}

// Trailing slashes are removed first, so "a/b/" gives "b" and not an empty string. The root "/"
// keeps its one slash in the loop and therefore yields an empty name.
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Why a walk stopped early: the visitor asked (kStop) or an error.
enum class Visit { kContinue, kStop };

// Depth first below `root`, each directory's entries in byte order of their
// names, links never followed into directories; ".git" and "node_modules"
// are skipped with everything below them. Every entry must pass the path
// policy for reading, so a walk that starts at "~" or above never enters
// ~/.ssh or reaches the configuration key; a link is only taken when it
// leads inside the workspace. `visit` gets each non-directory
// entry's path relative to `root`. A directory that cannot be read for lack
// of permission is skipped; other failures end the walk with their error,
// and so does the end of `ctx`.
class Walker {
 public:
  // The context and policy are held by reference and must outlive the walker. Both tools build it
  // as a local and finish the walk before returning.
  Walker(const Context& ctx, const afs::Policy& policy, std::function<Visit(const std::string& rel)> visit)
      : ctx_(ctx), policy_(policy), visit_(std::move(visit)) {}

  // Whether the walk ran to its end (false when the visitor stopped it).
  Result<bool> Walk(const std::string& root) { return Dir(root, ""); }

 private:
  enum class Kind { kDir, kLink, kOther };

  // A link must lead inside the workspace (what a write through it would
  // need); anything else must be readable under the policy.
  bool Allowed(const std::string& abs, Kind kind) const {
    return policy_.Resolve(abs, kind == Kind::kLink ? afs::Op::kWrite : afs::Op::kRead).has_value();
  }

  // Recursive step. `abs` is used for system calls and policy checks, while `rel` is only what the
  // visitor sees. True means carry on with the parent's remaining entries, false means the visitor
  // stopped, and an error ends the walk.
  Result<bool> Dir(const std::string& abs, const std::string& rel) {
    DIR* d = ::opendir(abs.c_str());
    if (d == nullptr) {
      // Returning true lets the parent go on with the next sibling. This holds for the root as
      // well: searching an unreadable directory ends like searching an empty one.
      if (errno == EACCES || errno == EPERM) return true;
      return Fail(OsError("open", abs, errno));
    }
    // The whole directory is read and closed before anything is visited. That allows sorting, and
    // it means that a deep tree does not hold one open directory handle per level during the
    // recursion.
    std::vector<std::pair<std::string, Kind>> entries;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = e->d_type;
      // Some file systems do not report the type in readdir. The lstat call looks at the link
      // itself, where stat would report a link to a directory as a directory and the walk would
      // descend into it. If lstat fails, the entry counts as kOther.
      if (type == DT_UNKNOWN) {
        struct stat st {};
        const std::string full = Join(abs, name);
        if (::lstat(full.c_str(), &st) == 0) type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
      entries.emplace_back(std::string(name), type == DT_DIR ? Kind::kDir : type == DT_LNK ? Kind::kLink : Kind::kOther);
    }
    // Saved before closedir, which may overwrite errno.
    const int read_err = errno;
    ::closedir(d);
    if (read_err != 0) return Fail(OsError("readdirent", abs, read_err));
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, kind] : entries) {
      if (auto err = ctx_.Err()) return Fail(*err);
      const std::string child_rel = rel.empty() ? name : rel + "/" + name;
      const std::string child = Join(abs, name);
      // Only directories are left out by name. A regular file called ".git" is still offered to
      // the visitor, subject to the policy check below.
      if (kind == Kind::kDir && Skipped(name)) continue;
      // This check comes before both the descent and the visit, so a refused directory is not even
      // opened. A refusal drops the entry without an error and the walk goes on.
      if (!Allowed(child, kind)) continue;
      if (kind == Kind::kDir) {
        Result<bool> more = Dir(child, child_rel);
        // Passes a stop or an error up unchanged through every level of the recursion. Only a
        // subtree that ran to its end lets the loop continue.
        if (!more || !*more) return more;
        continue;
      }
      if (visit_(child_rel) == Visit::kStop) return false;
    }
    return true;
  }

  const Context& ctx_;
  const afs::Policy& policy_;
  std::function<Visit(const std::string& rel)> visit_;
};

// A notice for a cut output: the output-truncated one when fewer items than
// the limit were collected, else `at_limit`.
std::string CutNotice(int64_t collected, int64_t limit, int64_t kept_bytes, const std::string& at_limit) {
  std::string s(kTruncated);
  // The choice depends on the number collected, not on which limit did the cutting. With 200
  // collected lines over the byte budget, a limit of 300 gives the size notice and a limit of 200
  // gives `at_limit`.
  if (collected < limit) {
    s += "\n(output truncated at " + FormatSize(kept_bytes) + ")";
  } else {
    s += at_limit;
  }
  return s;
}

// State shared by the files of one grep call. `out` is the caller's vector, which grows from file
// to file, and its size decides how much room the next file gets. The referenced objects must
// outlive this struct.
struct GrepSearch {
  const RE2& re;
  int64_t context;
  std::vector<std::string>& out;
};

// Searches one file, adding at most `room` lines (a match line that reaches
// the room may still take one after-context line).
void SearchFile(const Context& ctx, const GrepSearch& g, const std::string& abs, const std::string& name,
                int64_t room) {
  // Only regular files are read: a FIFO or a device would block the search
  // or never end it.
  Result<UniqueFd> opened = afs::OpenRegularFile(abs, O_RDONLY);
  // A file that cannot be opened is passed over silently, as is one whose binary check fails or
  // says binary. One bad file must not end a search over a whole tree.
  if (!opened) return;
  const UniqueFd fd = std::move(*opened);
  Result<bool> binary = internal::LooksBinary(fd.get(), abs);
  if (!binary || *binary) return;
  internal::LineReader reader(fd.get());
  // Sliding window of the last `context` lines that did not match. They are stored as copies
  // because `line` is reassigned by each read.
  std::deque<std::string> before;
  int64_t added = 0;
  int64_t number = 0;
  std::string_view line;
  // Every read goes through this lambda, context lines included, so `number` remains the true line
  // number. A read error ends the file just as its end does, keeping the lines already collected.
  const auto next = [&]() -> bool {
    Result<bool> more = reader.Next(line);
    if (!more || !*more) return false;
    ++number;
    return true;
  };
  for (;;) {
    if (ctx.Done() || added >= room) return;
    if (!next()) return;
    if (!RE2::PartialMatch(absl::string_view(line.data(), line.size()), g.re)) {
      if (g.context > 0) {
        before.emplace_back(line);
        // Pushing first and then dropping the oldest keeps the window at `context` lines. With
        // context 2, the lines l1, l2, l3 leave l2 and l3.
        if (static_cast<int64_t>(before.size()) > g.context) before.pop_front();
      }
      continue;
    }
    for (const std::string& b : before) {
      g.out.push_back("  " + b);
      if (++added >= room) break;
    }
    // Emptied so that a later match does not print the same leading lines again.
    before.clear();
    std::string text(line);
    // The match was tested on the full line, so a hit beyond the cut is still reported even though
    // the shown text may not contain it.
    if (utf8::CodePointCount(text) > kMaxMatchLineChars) {
      text = std::string(utf8::TruncateCodePoints(text, kMaxMatchLineChars)) + "... [truncated]";
    }
    g.out.push_back(name + ":" + std::to_string(number) + ": " + text);
    ++added;
    // After-context lines are consumed without being tested. A match among them is printed as an
    // indented context line, gets no after-context of its own and does not enter `before`, so no
    // line appears twice.
    for (int64_t k = 0; k < g.context; ++k) {
      if (!next()) return;
      g.out.push_back("  " + std::string(line));
      if (++added >= room) break;
    }
  }
}

// A path as the caller gave it, for messages: "." when none.
std::string Shown(const std::string& path) { return path.empty() ? "." : path; }

}  // namespace

// Parses and checks the arguments, resolves the path through the policy, compiles the expression,
// then searches one file or a whole tree into `out`. The collected lines are joined and cut last.
// Bad arguments, a refused path and a bad expression come back as error results.
ToolResult GrepTool(const Context& ctx, const afs::Policy& policy, std::string_view /*call_id*/,
                    std::string_view args, Options options) {
  std::string pattern, path, glob;
  bool ignore_case = false, literal = false;
  int64_t context = 0, limit = 0;
  Result<nlohmann::json> parsed = internal::ParseArgs(args);
  if (!parsed) return ErrResultf("invalid args: {}", parsed.error().message());
  // The braced list runs every getter before the loop starts. The loop then reports the first
  // failure in argument order.
  for (Status s : {internal::GetString(*parsed, "pattern", pattern), internal::GetString(*parsed, "path", path),
                   internal::GetString(*parsed, "glob", glob), internal::GetBool(*parsed, "ignoreCase", ignore_case),
                   internal::GetBool(*parsed, "literal", literal), internal::GetInt(*parsed, "context", context),
                   internal::GetInt(*parsed, "limit", limit)}) {
    if (!s) return ErrResultf("invalid args: {}", s.error().message());
  }
  if (pattern.empty()) return ErrResult("pattern is required");
  if (pattern.size() > kMaxPatternLen) {
    return ErrResultf("pattern exceeds maximum length of {} characters", kMaxPatternLen);
  }
  Result<std::string> resolved = policy.Resolve(path.empty() ? "." : path, afs::Op::kRead);
  if (!resolved) return ErrResult(resolved.error().message());
  if (auto err = ctx.Err()) return ErrResult(err->message());
  // A missing, zero or negative limit becomes 100, and the option can only lower the result. A
  // request of 50 under an option of 2 gives 2.
  if (limit < 1) limit = 100;
  if (options.max_grep_matches > 0) limit = std::min(limit, options.max_grep_matches);

  // Quoting must come before the flag is added, or the flag itself would be escaped. A literal
  // "a.b" with ignoreCase becomes "(?i)a\.b".
  std::string expr = literal ? RE2::QuoteMeta(pattern) : pattern;
  if (ignore_case) expr = "(?i)" + expr;
  RE2::Options re_options;
  re_options.set_log_errors(false);
  const RE2 re(expr, re_options);
  if (!re.ok()) return ErrResultf("invalid regex: {}", re.error());
  context = std::clamp<int64_t>(context, 0, kMaxContext);

  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0) {
    // ENOTDIR means that a component in the middle of the path is a file, which to the caller is
    // also a path that does not exist.
    if (errno == ENOENT || errno == ENOTDIR) return ErrResult("path not found: " + Shown(path));
    return ErrResult(OsError("stat", *resolved, errno).message());
  }
  const std::string clean_glob = glob.empty() ? "" : afs::CleanPath(glob);
  std::vector<std::string> out;
  GrepSearch search{re, context, out};
  const auto search_one = [&](const std::string& abs, const std::string& name) -> Visit {
    // Tested before a file is opened, so a full `out` ends the walk at the next file instead of
    // reading the rest of the tree.
    if (static_cast<int64_t>(out.size()) >= limit) return Visit::kStop;
    SearchFile(ctx, search, abs, name, limit - static_cast<int64_t>(out.size()));
    return Visit::kContinue;
  };
  if (S_ISDIR(st.st_mode)) {
    if (Skipped(BaseName(*resolved))) return Ok("No matches found");
    Walker walker(ctx, policy, [&](const std::string& rel) {
      if (!clean_glob.empty() && !internal::GlobMatch(clean_glob, rel)) return Visit::kContinue;
      if (auto err = ctx.Err()) return Visit::kStop;
      return search_one(Join(*resolved, rel), rel);
    });
    Result<bool> walked = walker.Walk(*resolved);
    if (!walked) return ErrResult(walked.error().message());
  } else {
    // A single file is both matched against the glob and reported by its base name, so searching
    // "sub/b.txt" prints "b.txt:1: ...".
    const std::string base = BaseName(*resolved);
    if (!clean_glob.empty() && !internal::GlobMatch(clean_glob, base)) return Ok("No files matched glob");
    search_one(*resolved, base);
  }
  // SearchFile and the visitor merely stop when the context ends. Without this check, a cancelled
  // search would return its partial lines as if they were complete.
  if (auto err = ctx.Err()) return ErrResult(err->message());
  if (out.empty()) return Ok("No matches found");

  std::string text;
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) text.push_back('\n');
    text.append(out[k]);
  }
  // Each match may bring context lines, so the line limit is scaled: limit 100 with context 2
  // allows 300 lines.
  TruncationResult cut = TruncateHead(text, (context + 1) * limit, kMaxOutputBytes);
  if (!cut.truncated) return Ok(std::move(text));
  return Ok(cut.content + CutNotice(static_cast<int64_t>(out.size()), limit, cut.output_bytes,
                                    "\n(match limit: " + std::to_string(limit) + " matches)"));
}

ToolResult FindTool(const Context& ctx, const afs::Policy& policy, std::string_view /*call_id*/,
                    std::string_view args, Options options) {
  std::string pattern, path;
  int64_t limit = 0;
  Result<nlohmann::json> parsed = internal::ParseArgs(args);
  if (!parsed) return ErrResultf("invalid args: {}", parsed.error().message());
  for (Status s : {internal::GetString(*parsed, "pattern", pattern), internal::GetString(*parsed, "path", path),
                   internal::GetInt(*parsed, "limit", limit)}) {
    if (!s) return ErrResultf("invalid args: {}", s.error().message());
  }
  if (pattern.empty()) return ErrResult("pattern is required");
  Result<std::string> resolved = policy.Resolve(path.empty() ? "." : path, afs::Op::kRead);
  if (!resolved) return ErrResult(resolved.error().message());
  if (auto err = ctx.Err()) return ErrResult(err->message());
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ErrResult("path not found: " + Shown(path));
    return ErrResult(OsError("stat", *resolved, errno).message());
  }
  if (!S_ISDIR(st.st_mode)) return ErrResult("not a directory: " + Shown(path));
  if (limit <= 0) limit = 1000;
  if (options.max_find_results > 0) limit = std::min(limit, options.max_find_results);
  std::string clean = afs::CleanPath(pattern);
  // The walk builds its paths with forward slashes, so backslashes in the pattern are turned into
  // separators. As a result a backslash cannot serve as an escape character here.
  std::replace(clean.begin(), clean.end(), '\\', '/');

  std::vector<std::string> found;
  Walker walker(ctx, policy, [&](const std::string& rel) {
    if (!internal::GlobMatch(clean, rel)) return Visit::kContinue;
    found.push_back(rel);
    // Stops on the entry that reaches the limit. The results kept are therefore the first ones in
    // walk order, and the sort below only arranges those.
    return static_cast<int64_t>(found.size()) >= limit ? Visit::kStop : Visit::kContinue;
  });
  Result<bool> walked = walker.Walk(*resolved);
  if (!walked) {
    if (auto err = ctx.Err()) return ErrResult(err->message());
    return ErrResult(walked.error().message());
  }
  if (found.empty()) return Ok("No files found matching pattern");
  // Walk order differs from the order of whole paths. The walk visits directory "a" before file
  // "a.txt", giving "a/b" first, but "." sorts before "/", so the output has "a.txt" first.
  std::sort(found.begin(), found.end());
  std::string text;
  for (size_t k = 0; k < found.size(); ++k) {
    if (k > 0) text.push_back('\n');
    text.append(found[k]);
  }
  TruncationResult cut = TruncateHead(text, limit, kMaxOutputBytes);
  if (!cut.truncated) return Ok(std::move(text));
  const int64_t count = static_cast<int64_t>(found.size());
  return Ok(cut.content + CutNotice(count, limit, cut.output_bytes,
                                    "\n(result limit: " + std::to_string(limit) + " of " + std::to_string(count) +
                                        " results)"));
}

// Lists one directory without the walker, so ".git" and "node_modules" appear like other names.
// Names are sorted before the limit is applied, which makes a limited listing the first part of
// the full one.
ToolResult LsTool(const Context& ctx, const afs::Policy& policy, std::string_view /*call_id*/,
                  std::string_view args, Options options) {
  std::string path;
  int64_t limit = 0;
  Result<nlohmann::json> parsed = internal::ParseArgs(args);
  if (!parsed) return ErrResultf("invalid args: {}", parsed.error().message());
  for (Status s : {internal::GetString(*parsed, "path", path), internal::GetInt(*parsed, "limit", limit)}) {
    if (!s) return ErrResultf("invalid args: {}", s.error().message());
  }
  Result<std::string> resolved = policy.Resolve(path.empty() ? "." : path, afs::Op::kRead);
  if (!resolved) return ErrResult(resolved.error().message());
  if (auto err = ctx.Err()) return ErrResult(err->message());
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ErrResult("path not found: " + Shown(path));
    return ErrResult(OsError("stat", *resolved, errno).message());
  }
  if (!S_ISDIR(st.st_mode)) return ErrResult("not a directory: " + Shown(path));

  std::vector<std::string> names;
  DIR* d = ::opendir(resolved->c_str());
  if (d == nullptr) return ErrResult(OsError("open", *resolved, errno).message());
  // readdir returns null both at the end and on failure. Clearing errno first is what lets the
  // check after the loop tell the two apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int read_err = errno;
  ::closedir(d);
  if (read_err != 0) return ErrResult(OsError("readdirent", *resolved, read_err).message());
  if (auto err = ctx.Err()) return ErrResult(err->message());
  if (limit <= 0) limit = 500;
  if (options.max_ls_entries > 0) limit = std::min(limit, options.max_ls_entries);

  // Names that differ only in ASCII case compare equal and keep the order in which readdir gave
  // them.
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return AsciiLower(a) < AsciiLower(b); });
  const int64_t total = static_cast<int64_t>(names.size());
  std::string text;
  for (int64_t k = 0; k < std::min(total, limit); ++k) {
    if (k > 0) text.push_back('\n');
    text.append(names[static_cast<size_t>(k)]);
    struct stat entry {};
    const std::string full = Join(*resolved, names[static_cast<size_t>(k)]);
    // stat follows links, so a link to a directory also gets the slash. A dangling link makes stat
    // fail and is listed by its bare name.
    if (::stat(full.c_str(), &entry) == 0 && S_ISDIR(entry.st_mode)) text.push_back('/');
  }
  TruncationResult cut = TruncateHead(text, limit, kMaxOutputBytes);
  if (!cut.truncated) return Ok(std::move(text));
  return Ok(cut.content + CutNotice(total, limit, cut.output_bytes,
                                    "\n(entry limit: " + std::to_string(limit) + " of " + std::to_string(total) +
                                        " entries)"));
}

}  // namespace ostrel::coder::tools
