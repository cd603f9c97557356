#pragma once

// Workspace context files: reading the three known files from the root of
// the workspace directory, the head-and-tail cut that keeps a long file
// within a byte limit, and the "## Project Context" prompt block. Pure
// functions apart from reading files and logging; safe from any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/log.h"

namespace ostrel::workspace {

// The only files read, in prompt order.
inline constexpr std::array<std::string_view, 3> kKnownFiles = {"SOUL.md", "OWNER.md",
                                                                "AGENTS.md"};
inline constexpr std::string_view kSoulFile = "SOUL.md";

// The largest content kept per file; one byte more is read so that a longer
// file is recognised and cut.
inline constexpr size_t kMaxContentBytes = 65536;

// One file's content as read from disk or taken from an approved version.
struct FileDef {
  std::string name;  // one of kKnownFiles
  std::string path;  // equal to name
  std::string content;
  std::string content_hash;  // lower-case hex SHA-256 of the bytes read
  int64_t file_size = 0;     // size on disk

  bool operator==(const FileDef&) const = default;
};

// What the prompt receives.
struct ContextFile {
  std::string path;
  std::string content;

  bool operator==(const ContextFile&) const = default;
};

// Reads the known files of `workspace_dir`, in known order. Never fails:
// empty, binary, invalid-UTF-8 and escaping files are left out (logged at
// warning level, except empty files and directories).
std::vector<FileDef> ScanFiles(std::string_view workspace_dir, const log::Logger& logger);

// `text` cut to at most `limit` bytes: up to 51 bytes a plain prefix, above
// that a head of 70 % of what remains after the marker, the marker
// "\n\n... [content truncated] ...\n\n" and the tail. Never splits a UTF-8
// character, so the result may be shorter than `limit`.
std::string truncateWithHeadTail(std::string_view text, size_t limit);

// The "## Project Context" block of `files`; "" for no files.
std::string FormatForPrompt(const std::vector<ContextFile>& files);

}  // namespace ostrel::workspace
