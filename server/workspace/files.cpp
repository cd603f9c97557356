/*
 * Reads a fixed list of files from the workspace root, shortens long ones and renders context
 * files as a prompt block. ScanFiles takes the names in kKnownFiles order and passes accepted text
 * through truncateWithHeadTail, so its content already fits kMaxContentBytes. An unusable file is
 * left out without affecting the others. FormatForPrompt neither checks nor cuts what it is given.
 */
#include "server/workspace/files.h"

#include <filesystem>
#include <system_error>

#include "lib/runtime/text.h"
#include "lib/runtime/utf8.h"
#include "server/shared/fs/read_bounded.h"

namespace ostrel::workspace {
namespace {

namespace fs = std::filesystem;

// 31 bytes long. The head calculation below has this length worked into its constant, so the two
// must change together.
constexpr std::string_view kMarker = "\n\n... [content truncated] ...\n\n";

// The slash makes the match end at a path component: "/ws2/a" is not inside "/ws".
bool InsideDir(const std::string& target, const std::string& dir) {
  return target == dir || target.starts_with(dir + "/");
}

bool IsContinuation(char c) { return !utf8::IsRuneStart(static_cast<unsigned char>(c)); }

}  // namespace

std::string truncateWithHeadTail(std::string_view text, size_t limit) {
  const size_t n = text.size();
  if (n <= limit) return std::string(text);
  if (limit <= kMarker.size() + 20) return std::string(utf8::TruncateBytes(text, limit));
  // This is 70 % of (limit - 31), with 2170 = 70 * 31. Limit 4000 gives 2778. The early return
  // guarantees a limit of at least 52, so the subtraction cannot wrap. If the first dropped byte
  // continues a character, head moves back to that character's start.
  size_t head = (70 * limit - 2170) / 100;
  while (head > 0 && IsContinuation(text[head])) --head;
  // Uses the adjusted head, so bytes given up there go to the tail. With limit 4000 the tail is
  // the last 1191 bytes: 2778 + 31 + 1191 = 4000. Moving forward to a character start can only
  // shorten the result.
  size_t tail = n + head - limit + kMarker.size();
  while (tail < n && IsContinuation(text[tail])) ++tail;
  std::string out(text.substr(0, head));
  out += kMarker;
  out += text.substr(tail);
  return out;
}

std::vector<FileDef> ScanFiles(std::string_view workspace_dir, const log::Logger& logger) {
  std::vector<FileDef> files;
  if (workspace_dir.empty()) {
    logger.Warn("workspace scanner: empty workspace dir, skipping scan");
    return files;
  }
  std::error_code ec;
  const fs::path given(workspace_dir);
  if (!fs::is_directory(given, ec)) {
    logger.Warn("workspace scanner: workspace dir not found or not a directory",
                {{"error", ec ? ec.message() : std::string("not a directory")},
                 {"dir", std::string(workspace_dir)}});
    return files;
  }
  fs::path abs = fs::absolute(given, ec);
  if (ec) {
    logger.Warn("workspace scanner: failed to resolve absolute path",
                {{"error", ec.message()}, {"dir", std::string(workspace_dir)}});
    return files;
  }
  std::string dir = abs.lexically_normal().string();
  // InsideDir expects no trailing slash, and a bare "/" must not become empty.
  if (dir.size() > 1 && dir.ends_with('/')) dir.pop_back();

  for (std::string_view name : kKnownFiles) {
    const std::string name_text(name);
    const fs::path path = (fs::path(dir) / name).lexically_normal();
    if (!InsideDir(path.string(), dir)) {
      logger.Warn("path escapes workspace directory, skipping", {{"path", name_text}});
      continue;
    }
    std::error_code fec;
    fs::file_status link = fs::symlink_status(path, fec);
    // The status is that of the link itself, so a dangling link passes here and gets a warning
    // below, while a missing file is skipped silently.
    if (fec || !fs::exists(link)) continue;
    fs::path file = path;
    if (fs::is_symlink(link)) {
      fs::path target = fs::canonical(path, fec);
      if (fec) {
        logger.Warn("failed to resolve symlink, skipping",
                    {{"path", name_text}, {"error", fec.message()}});
        continue;
      }
      if (!InsideDir(target.string(), dir)) {
        logger.Warn("symlink target escapes workspace, skipping",
                    {{"path", name_text}, {"target", target.string()}});
        continue;
      }
      file = target;
    }
    fs::file_status st = fs::status(file, fec);
    if (fec || fs::is_directory(st)) continue;
    const uintmax_t size = fs::file_size(file, fec);
    if (fec || size == 0) continue;
    Result<std::string> data = shared::fs::ReadBounded(file.string(), kMaxContentBytes + 1);
    if (!data) {
      logger.Warn("failed to read workspace file, skipping",
                  {{"path", name_text}, {"error", data.error()}});
      continue;
    }
    if (!utf8::Valid(*data) || data->find('\0') != std::string::npos) {
      logger.Warn("file contains invalid UTF-8 or binary content, skipping", {{"path", name_text}});
      continue;
    }
    // The hash covers the bytes read, before cutting, and the size is the one on disk. A cut
    // file's hash therefore does not match its content field.
    FileDef def{.name = name_text,
                .path = name_text,
                .content = truncateWithHeadTail(*data, kMaxContentBytes),
                .content_hash = Sha256Hex(*data),
                .file_size = static_cast<int64_t>(size)};
    files.push_back(std::move(def));
  }
  return files;
}

std::string FormatForPrompt(const std::vector<ContextFile>& files) {
  if (files.empty()) return "";
  std::string out =
      "## Project Context\n\n"
      "The following files provide project-specific instructions and context:\n\n";
  for (const ContextFile& f : files) {
    out += "### From " + f.path + "\n\n";
    out += f.content;
    // Adds a newline only where one is missing, so "owner" and "agents\n" both end up followed by
    // exactly one blank line.
    if (f.content.empty() || !f.content.ends_with('\n')) out += '\n';
    out += '\n';
  }
  return out;
}

}  // namespace ostrel::workspace
