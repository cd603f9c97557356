// The file tools: read, write, edit, truncate and workspace_info.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "coder/tools/internal.h"
#include "coder/tools/text.h"
#include "coder/tools/tools.h"
#include "lib/afs/regular_file.h"
#include "lib/runtime/text.h"

namespace ostrel::coder::tools {
namespace {

using internal::GetInt;
using internal::GetString;
using internal::ParseArgs;

// This is 5 * 1024 * 1024. ReadImage compares it with the size from stat before decoding or
// loading anything; a file of exactly this size still passes.
constexpr int64_t kMaxImageBytes = 5242880;
// Holds for each side on its own, and 4096 itself is allowed.
constexpr int64_t kMaxImageSide = 4096;
// The UTF-8 byte order mark. EditTool takes it off before matching and puts it back when writing.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

ToolResult Ok(std::string output) {
  ToolResult r;
  r.output = std::move(output);
  return r;
}

ToolResult InvalidArgs(const Error& err) { return ErrResultf("invalid args: {}", err.message()); }

ToolResult FromError(const Error& err) { return ErrResult(err.message()); }

// "a/b/c" gives "a/b", "/x" gives "/" and "x" gives ".". A result cut from the path is a view into
// it, so the path must outlive it.
std::string_view DirOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The image answer for a file that looks binary, or nullopt when it is not an
// image of an accepted format.
std::optional<ToolResult> ReadImage(const Context& ctx, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FromError(OsError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return ErrResult("path is a directory");
  if (!in) return FromError(OsError("open", path, errno));
  if (st.st_size > kMaxImageBytes) {
    return ErrResultf("image file size {} exceeds maximum {} bytes", static_cast<int64_t>(st.st_size),
                      kMaxImageBytes);
  }
  // Cancellation is polled between the steps, here and twice below, so a cancelled call stops at
  // the next check and not in the middle of a read.
  if (auto err = ctx.Err()) return FromError(*err);
  Result<ImageConfig> config = DecodeConfig(in);
  // Not an error: on nullopt ReadTool gives its general answer about binary files.
  if (!config) return std::nullopt;
  if (config->width > kMaxImageSide || config->height > kMaxImageSide) {
    return ErrResultf("image dimensions {}x{} exceed maximum {} pixels per side", config->width, config->height,
                      kMaxImageSide);
  }
  if (auto err = ctx.Err()) return FromError(*err);
  // DecodeConfig has moved the stream and may have left it in a failed state, in which seekg does
  // nothing. Clearing first and then rewinding makes the copy below start at the first byte.
  in.clear();
  in.seekg(0);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (auto err = ctx.Err()) return FromError(*err);
  ToolResult r;
  r.output = std::format("Read image file [{}] {}x{}.", config->mime_type, config->width, config->height);
  r.image = std::move(bytes).str();
  r.mime_type = config->mime_type;
  return r;
}

}  // namespace

// Arguments are parsed, the policy resolves the path, and only a regular file is opened. A look at
// the content then picks the answer: an image, a refusal, or a window of lines. offset is the
// number of lines to skip and limit the number to return.
ToolResult ReadTool(const Context& ctx, const afs::Policy& policy, std::string_view /*call_id*/,
                    std::string_view args, Options options) {
  std::string path;
  int64_t offset = 0, limit = 0;
  Result<nlohmann::json> parsed = ParseArgs(args);
  if (!parsed) return InvalidArgs(parsed.error());
  // The list evaluates the getters in order before the loop starts, so with several bad arguments
  // the first one listed is reported.
  for (Status s : {GetString(*parsed, "path", path), GetInt(*parsed, "offset", offset),
                   GetInt(*parsed, "limit", limit)}) {
    if (!s) return InvalidArgs(s.error());
  }
  if (path.empty()) return ErrResult("path is required");
  Result<std::string> resolved = policy.Resolve(path, afs::Op::kRead);
  if (!resolved) return FromError(resolved.error());
  if (auto err = ctx.Err()) return FromError(*err);

  // A FIFO or a device would block the read, or never end it.
  Result<UniqueFd> opened = afs::OpenRegularFile(*resolved, O_RDONLY);
  if (!opened) return FromError(opened.error());
  UniqueFd fd = std::move(*opened);
  Result<bool> binary = internal::LooksBinary(fd.get(), *resolved);
  if (!binary) return FromError(binary.error());
  if (*binary) {
    // ReadImage opens the path again by itself, so this descriptor is no longer needed.
    fd.reset();
    if (std::optional<ToolResult> image = ReadImage(ctx, *resolved)) return std::move(*image);
    return ErrResult("file appears to be binary");
  }

  const int64_t max_lines = options.max_read_lines > 0 ? options.max_read_lines : 2000;
  // limit can only narrow the window: with a maximum of 2000, a limit of 2 gives 2, while 0, -1
  // and 5000 all give 2000.
  const int64_t window = limit > 0 && limit < max_lines ? limit : max_lines;
  const int64_t start = offset < 0 ? 0 : offset;
  internal::LineReader reader(fd.get());
  std::string out;
  int64_t index = 0, taken = 0;
  bool cut = false;
  for (;;) {
    if (auto err = ctx.Err()) return FromError(*err);
    std::string_view line;
    Result<bool> more = reader.Next(line);
    if (!more) return FromError(more.error());
    if (!*more) break;
    if (index++ < start) continue;
    // Tested only after one more line has really been read. A file with exactly as many lines as
    // the window therefore ends without the notice.
    if (taken == window) {
      cut = true;
      break;
    }
    // The test is on taken and not on out being empty, because leading blank lines leave out
    // empty: the lines "", "" and "third" must give "\n\nthird".
    if (taken > 0) out.push_back('\n');
    out.append(line);
    ++taken;
  }
  if (cut) out.append("\n... [truncated]");
  return Ok(std::move(out));
}

// Replaces the whole content of a file or creates it. The size is checked first, then the policy
// resolves the target, and only after that is anything on disk touched.
ToolResult WriteTool(const Context& ctx, const afs::Policy& policy, std::string_view /*call_id*/,
                     std::string_view args, Options options) {
  std::string path, content;
  Result<nlohmann::json> parsed = ParseArgs(args);
  if (!parsed) return InvalidArgs(parsed.error());
  for (Status s : {GetString(*parsed, "path", path), GetString(*parsed, "content", content)}) {
    if (!s) return InvalidArgs(s.error());
  }
  if (path.empty()) return ErrResult("path is required");
  // Counted in bytes, not characters; content of exactly the maximum is accepted.
  if (static_cast<int64_t>(content.size()) > options.max_write_size) {
    return ErrResultf("content exceeds maximum size of {}", FormatSize(options.max_write_size));
  }
  Result<std::string> target = internal::ResolveForWrite(policy, path);
  if (!target) return FromError(target.error());
  if (auto err = ctx.Err()) return FromError(*err);
  // Parents are made from the resolved target, so a path that the policy refuses leaves no
  // directories behind. They must exist before the file can be created in them.
  if (Status s = internal::MkdirAll(std::string(DirOf(*target)), 0755); !s) return FromError(s.error());
  if (Status s = internal::WriteInPlace(*target, content, 0644); !s) return FromError(s.error());
  return Ok("ok");
}

// Works on several forms of the file: the raw bytes, the content with plain line feeds, where the
// splice is made, and the tolerant form, which helps find the text. A match index belongs to the
// content or to the tolerant form, depending on used_fuzzy, and must not be mixed up. Byte order
// mark and CRLF are put back at the end.
ToolResult EditTool(const Context& ctx, const afs::Policy& policy, std::string_view /*call_id*/,
                    std::string_view args, Options options) {
  std::string path, old_text, new_text;
  Result<nlohmann::json> parsed = ParseArgs(args);
  if (!parsed) return InvalidArgs(parsed.error());
  for (Status s : {GetString(*parsed, "path", path), GetString(*parsed, "oldText", old_text),
                   GetString(*parsed, "newText", new_text)}) {
    if (!s) return InvalidArgs(s.error());
  }
  if (path.empty()) return ErrResult("path is required");
  if (old_text.empty()) return ErrResult("oldText is required and cannot be empty");
  Result<std::string> target = internal::ResolveForWrite(policy, path);
  if (!target) return FromError(target.error());
  if (auto err = ctx.Err()) return FromError(*err);

  std::string raw;
  {
    // The descriptor lives only in this block, so it is closed before the file is written.
    Result<UniqueFd> fd = internal::OpenNoFollow(*target, O_RDONLY);
    if (!fd) return FromError(fd.error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return FromError(OsError("stat", *target, errno));
    // The size is taken from the open descriptor, so it belongs to the file that is read next, and
    // the check keeps a file over the limit out of memory.
    if (st.st_size > options.max_edit_file_size) {
      return ErrResultf("file exceeds maximum size of {} for edit", FormatSize(options.max_edit_file_size));
    }
    Result<std::string> read = internal::ReadAll(fd->get(), *target);
    if (!read) return FromError(read.error());
    raw = std::move(*read);
  }

  std::string_view body = raw;
  // Without taking the mark off, the first line would begin with three bytes that the caller's
  // text does not have.
  const bool bom = body.starts_with(kBom);
  if (bom) body.remove_prefix(kBom.size());
  // Must be found before normalizing, which removes the evidence. One ending is kept for the whole
  // file.
  const std::string_view ending = DetectLineEnding(body);
  const std::string content = NormalizeToLF(body);
  const std::string old_lf = NormalizeToLF(old_text);
  const std::string new_lf = NormalizeToLF(new_text);

  OldTextMatch match = FindOldText(content, old_lf);
  if (!match.found) {
    return ErrResult(
        "oldText not found in file. The old text must match exactly including all whitespace and newlines, or "
        "use unique context so fuzzy match can apply.");
  }
  // Uniqueness is judged in the tolerant forms, also after an exact match.
  const std::string fuzzy_old = NormalizeForFuzzyMatch(old_lf);
  // After a tolerant match the normalized content is already at hand and is used again. With
  // "it's" written once with a straight and once with a curly apostrophe, the exact search finds
  // one place but the count here is 2.
  const int64_t occurrences = match.used_fuzzy ? CountTolerant(match.fuzzy_content, fuzzy_old)
                                               : CountTolerant(NormalizeForFuzzyMatch(content), fuzzy_old);
  // Only a count above one refuses; with a lower count, 0 included, the match found above stands.
  if (occurrences > 1) {
    return ErrResult("oldText appears more than once in file. Provide more context so the match is unique.");
  }
  // A tolerant match names a place in the tolerant form; only the original
  // bytes it stands for are replaced, so quotes, dashes and trailing blanks
  // elsewhere in the file stay as they were.
  std::string updated;
  if (match.used_fuzzy) {
    // The count was the last use of this copy of the file's text. Releasing it keeps it from
    // sitting in memory beside the updated text; index and length stay valid.
    match.fuzzy_content.clear();
    match.fuzzy_content.shrink_to_fit();
    const OriginalSpan span = MapFuzzySpan(content, match.index, match.length);
    updated.reserve(content.size() + new_lf.size());
    // The original bytes from begin to end go out; before and after are placed around the new text
    // in their stead.
    updated.append(content, 0, span.begin).append(span.before).append(new_lf).append(span.after);
    updated.append(content, span.end, std::string::npos);
  } else {
    updated.reserve(content.size() + new_lf.size());
    updated.append(content, 0, match.index).append(new_lf);
    // A match at the very end makes the start position equal to the size, which append accepts and
    // which adds nothing.
    updated.append(content, match.index + match.length, std::string::npos);
  }
  // Compared in the line feed form, so a newText that differs from the matched text only in CRLF
  // against LF counts as no change.
  if (updated == content) {
    return ErrResult(
        "no changes would be made: the replacement produces identical content. Check for special characters "
        "or that the text exists as expected.");
  }

  std::string out;
  if (bom) out.append(kBom);
  if (ending == "\r\n") {
    // An estimate: 3 bytes for the mark and one carriage return per 16 bytes. Files with shorter
    // lines just make the string grow.
    out.reserve(updated.size() + updated.size() / 16 + 3);
    for (char c : updated) {
      if (c == '\n') out.push_back('\r');
      out.push_back(c);
    }
  } else {
    out.append(updated);
  }
  // The first write in this function; each refusal above leaves the file as it was.
  if (Status s = internal::WriteInPlace(*target, out); !s) return FromError(s.error());

  // Both sides are in the line feed form without the mark, so neither carriage returns nor the
  // mark show up in the diff.
  const LineDiff diff = UnifiedLineDiff(content, updated, options.max_diff_cells);
  ToolResult r = Ok("ok");
  r.details = nlohmann::json::object();
  r.details["diff"] = diff.diff;
  // 0 means that no line is known, as lines count from 1; the key is then left out.
  if (diff.first_changed_line != 0) r.details["firstChangedLine"] = diff.first_changed_line;
  return r;
}

ToolResult TruncateFileTool(const Context& ctx, const afs::Policy& policy, std::string_view /*call_id*/,
                            std::string_view args, Options /*options*/) {
  std::string path, mode;
  int64_t lines = 0, bytes = 0;
  Result<nlohmann::json> parsed = ParseArgs(args);
  if (!parsed) return InvalidArgs(parsed.error());
  for (Status s : {GetString(*parsed, "path", path), GetString(*parsed, "mode", mode),
                   GetInt(*parsed, "lines", lines), GetInt(*parsed, "bytes", bytes)}) {
    if (!s) return InvalidArgs(s.error());
  }
  if (path.empty()) return ErrResult("path is required");
  mode = AsciiLower(TrimSpace(mode));
  if (mode != "head" && mode != "tail") return ErrResult("mode must be 'head' or 'tail'");
  if ((lines > 0) == (bytes > 0)) return ErrResult("exactly one of lines or bytes must be set and positive");
  Result<std::string> target = internal::ResolveForWrite(policy, path);
  if (!target) return FromError(target.error());
  if (auto err = ctx.Err()) return FromError(*err);

  std::string content;
  {
    Result<UniqueFd> fd = internal::OpenNoFollow(*target, O_RDONLY);
    if (!fd) {
      // This message names the path as the caller gave it, not the resolved one.
      if (Is(fd.error(), kErrNotExist)) return ErrResult("file not found: " + path);
      return FromError(fd.error());
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return FromError(OsError("stat", *target, errno));
    Result<std::string> read = internal::ReadAll(fd->get(), *target);
    if (!read) return FromError(read.error());
    content = std::move(*read);
  }
  const int64_t size = static_cast<int64_t>(content.size());

  std::string updated;
  std::string amount;
  if (lines > 0) {
    // The byte limit is one more than the content holds, so the line count alone decides the cut.
    updated = mode == "head" ? TruncateHead(content, lines, size + 1).content
                             : TruncateTail(content, lines, size + 1).content;
    amount = std::to_string(lines) + " lines";
  } else {
    // Nothing is written here. Past this line bytes lies between 1 and size - 1, so cut does too
    // and indexing content at cut is in range.
    if (bytes >= size) return Ok("file unchanged (already within byte limit)");
    size_t cut = static_cast<size_t>(mode == "head" ? bytes : size - bytes);
    // UTF-8 continuation bytes have the top bits 10. A cut is at the start of a character when the
    // byte at that place is not one of them.
    const auto continuation = [&](size_t at) { return (static_cast<unsigned char>(content[at]) & 0xC0) == 0x80; };
    if (mode == "head") {
      // Head moves back and tail moves forward, so the result never holds more than the bytes
      // asked for. For "éabc" (5 bytes) and a tail of 4, cut starts at 1, inside 'é', and moves to
      // 2, leaving "abc". A character has at most 3 continuation bytes; the bound of 4 steps stops
      // the walk in data that is not UTF-8.
      for (int k = 0; k < 4 && cut > 0 && continuation(cut); ++k) --cut;
      updated = content.substr(0, cut);
    } else {
      for (int k = 0; k < 4 && cut < content.size() && continuation(cut); ++k) ++cut;
      updated = content.substr(cut);
    }
    // Tells the amount asked for, even when the cut moved and fewer bytes were kept.
    amount = FormatSize(bytes);
  }
  if (Status s = internal::WriteInPlace(*target, updated); !s) return FromError(s.error());
  return Ok("truncated file to " + mode + " (" + amount + ")");
}

// Reports what the caller passes in and looks at no file. The ordered JSON type keeps the keys in
// the order they are set here.
ToolResult WorkspaceInfoTool(const Context& ctx, std::string_view platform, std::string_view home_dir,
                             std::string_view workspace_root, std::string_view /*call_id*/,
                             std::string_view /*args*/) {
  if (auto err = ctx.Err()) return FromError(*err);
  nlohmann::ordered_json info = nlohmann::ordered_json::object();
  info["home_dir"] = home_dir;
  info["platform"] = platform;
  info["workspace_root"] = workspace_root;
  // By default dump throws on bytes that are not valid UTF-8, which a path may hold; the replace
  // handler puts a replacement character there.
  return Ok("Current environment:\n" + info.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace ostrel::coder::tools
