#pragma once

// Pure text functions of the built-in tools: head and tail truncation of long
// outputs, the edit tool's line-ending handling, tolerant matching and line
// diff, and the image header decoder of the read tool. Safe from any thread.

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

#include "lib/runtime/error.h"

namespace ostrel::coder::tools {

// What TruncateHead and TruncateTail kept.
struct TruncationResult {
  std::string content;
  bool truncated = false;
  std::string truncated_by;  // "lines" or "bytes"; empty when not truncated
  int64_t total_lines = 0;
  int64_t total_bytes = 0;
  int64_t output_lines = 0;
  int64_t output_bytes = 0;
  bool last_line_partial = false;  // TruncateTail kept only the end of the last line
};

// The default limits a zero or negative limit stands for.
inline constexpr int64_t kDefaultMaxLines = 2000;
inline constexpr int64_t kDefaultMaxBytes = 51200;

// Keeps whole lines from the start of `text` while at most `max_lines` lines
// and `max_bytes` bytes (line feeds between lines counted) are kept. A final
// line feed counts as one more, empty line. A first line longer than
// `max_bytes` leaves nothing. The kept lines are joined by line feeds.
TruncationResult TruncateHead(std::string_view text, int64_t max_lines, int64_t max_bytes);

// Keeps whole lines from the end, likewise; a final line feed is not a line
// and is not restored. When the last line alone exceeds `max_bytes`, its last
// bytes up to the limit (from a character start) are kept.
TruncationResult TruncateTail(std::string_view text, int64_t max_lines, int64_t max_bytes);

// "\r\n" when the first line break of `text` is a carriage return and a line
// feed, else "\n".
std::string_view DetectLineEnding(std::string_view text);

// Every "\r\n", then every remaining "\r", becomes "\n".
std::string NormalizeToLF(std::string_view text);

// The tolerant form of `text`: canonical composition (NFC), trailing spaces
// and tabs of every line removed, typographic quotes, dashes and spaces
// replaced by their ASCII forms. Invalid UTF-8 bytes become U+FFFD.
std::string NormalizeForFuzzyMatch(std::string_view text);

// Where FindOldText found the search text.
struct OldTextMatch {
  bool found = false;
  size_t index = 0;            // into `content`, or into the tolerant form
  size_t length = 0;           // of the (tolerant) search text
  bool used_fuzzy = false;     // found only in the tolerant forms
  std::string fuzzy_content;   // the tolerant form of the content, when used_fuzzy
};

// Finds the first exact occurrence of `old_text` in `content`, else the first
// occurrence of its tolerant form in the content's tolerant form. An empty
// search text, or one whose tolerant form is empty, is not found tolerantly.
OldTextMatch FindOldText(std::string_view content, std::string_view old_text);

// How often the tolerant form of `search` occurs, without overlap, in the
// tolerant form of `content`; 0 for a search text with an empty tolerant form.
int64_t CountOccurrences(std::string_view content, std::string_view search);

// CountOccurrences over texts already in tolerant form.
int64_t CountTolerant(std::string_view tolerant_content, std::string_view tolerant_search);

// The bytes of `content` that a tolerant match covers: a match at
// [index, index + length) of NormalizeForFuzzyMatch(content) stands for
// content[begin, end). Where the match starts or ends inside a run of text
// that composition changed, `before` and `after` hold the tolerant text of
// that run outside the match, to keep in place of the replaced bytes.
struct OriginalSpan {
  size_t begin = 0;
  size_t end = 0;
  std::string before;
  std::string after;
};
OriginalSpan MapFuzzySpan(std::string_view content, size_t index, size_t length);

// The changed lines between `old_text` and `new_text`: "-" and the 1-based
// old line number, or "+" and the new one, right-aligned to the larger of 2
// and the digits of either line count, a space and the line; one entry per
// line, joined by line feeds, removals before additions within a change.
// Lines common to both ends are set aside first; the lines between are
// aligned by longest common subsequence unless their table would exceed
// `max_cells` cells, when they are listed as removed and then added.
struct LineDiff {
  std::string diff;
  int64_t first_changed_line = 0;  // 1-based line of the new text; 0 when equal
};
LineDiff UnifiedLineDiff(std::string_view old_text, std::string_view new_text,
                         int64_t max_cells = 4000000);

// An image header: width, height, format name and MIME type.
struct ImageConfig {
  int64_t width = 0;
  int64_t height = 0;
  std::string format;     // "jpeg", "png" or "gif"
  std::string mime_type;  // "image/jpeg", "image/png", "image/gif"
};

// Reads the header of a JPEG, PNG or GIF image from `in`. Errors: "image:
// unknown format" for anything else, "unexpected EOF" or a format error for a
// damaged header, kErrUnsupportedImageFormat for a recognised format the
// tools do not accept.
[[nodiscard]] Result<ImageConfig> DecodeConfig(std::istream& in);

}  // namespace ostrel::coder::tools
