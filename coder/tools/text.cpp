/*
 * Text and image helpers: cutting text to line and byte limits, finding text despite typographic
 * differences, diffing lines and reading image dimensions. Tolerant search rests on one generator,
 * Tolerant, which both NormalizeForFuzzyMatch and MapFuzzySpan run. Because they share it, an
 * index from a fuzzy FindOldText result can be mapped back to bytes of the original text. Changing
 * what Tolerant emits changes both sides together. The image part identifies a stream by its first
 * bytes and reads only as far as the width and height.
 */
#include "coder/tools/text.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "coder/tools/registry.h"
#include "lib/runtime/utf8.h"

namespace ostrel::coder::tools {
namespace {

// Calls fn(piece) for every piece of `text` split at line feeds, in order.
template <typename Fn>
void ForEachPiece(std::string_view text, Fn&& fn) {
  // A final line feed yields one more, empty piece: "a\n" gives "a" and "". Empty text gives a
  // single empty piece.
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      fn(text.substr(start));
      return;
    }
    fn(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Empty text has no lines here, unlike in ForEachPiece. The views point into `text`, which must
// outlive the result.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  if (text.empty()) return lines;
  ForEachPiece(text, [&](std::string_view piece) { lines.push_back(piece); });
  return lines;
}

// Maps typographic quotes, dashes and the minus sign, and special-width spaces to their ASCII
// forms. One code point always becomes one code point, but its UTF-8 length can shrink, so byte
// offsets shift.
char32_t ReplaceTypographic(char32_t cp) {
  if (cp >= 0x2018 && cp <= 0x201B) return U'\'';
  if (cp >= 0x201C && cp <= 0x201F) return U'"';
  if ((cp >= 0x2010 && cp <= 0x2015) || cp == 0x2212) return U'-';
  if (cp == 0x00A0 || (cp >= 0x2002 && cp <= 0x200A) || cp == 0x202F || cp == 0x205F || cp == 0x3000) {
    return U' ';
  }
  return cp;
}

// One code point of the tolerant form and the bytes of the original text it
// stands for. In a run that composition changed (`coarse`), every code point
// stands for the whole run [run_begin, run_end).
struct Emitted {
  char32_t cp;
  size_t begin, end;
  bool coarse;
  // Run numbers only increase, so a consumer sees a new run as soon as `run` changes.
  size_t run, run_begin, run_end;
};

// Produces the tolerant form of `text` code point by code point, calling
// sink(const Emitted&) in output order.
//
// Composition works run by run: a run starts at an ASCII character (which
// never composes with what precedes it) and holds the non-ASCII characters
// after it, so composing runs one at a time gives the composition of the
// whole text, and byte offsets stay exact outside the rare runs it changes.
template <typename Sink>
void Tolerant(std::string_view text, Sink&& sink) {
  // Blanks wait here until it is known whether something follows on the line. A later character
  // releases them, and a line feed or the end of the text discards them, so "a  \nb" becomes
  // "a\nb".
  std::vector<Emitted> pending_blanks;  // trailing blanks of the line so far
  size_t run_id = 0;
  const auto emit = [&](const Emitted& e) {
    if (e.cp == U' ' || e.cp == U'\t') {
      pending_blanks.push_back(e);
      return;
    }
    // Held blanks go out before the character that released them, each with its own offsets and
    // run number, so output order follows the text.
    for (const Emitted& b : pending_blanks) sink(b);
    pending_blanks.clear();
    Emitted out = e;
    out.cp = ReplaceTypographic(e.cp);
    sink(out);
  };
  std::vector<char32_t> cps;
  std::vector<size_t> offs;  // byte offset of each code point of the run
  std::string valid;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      pending_blanks.clear();  // trailing blanks of the line are dropped
      ++run_id;
      sink(Emitted{U'\n', i, i + 1, false, run_id, i, i + 1});
      ++i;
      continue;
    }
    // The common case, an ASCII character followed by another or by the end:
    // a run of one that composition leaves alone.
    if (c < 0x80 && (i + 1 == text.size() || static_cast<unsigned char>(text[i + 1]) < 0x80)) {
      ++run_id;
      emit(Emitted{static_cast<char32_t>(c), i, i + 1, false, run_id, i, i + 1});
      ++i;
      continue;
    }
    // One run: this character, then every following non-ASCII one.
    const size_t run_begin = i;
    cps.clear();
    offs.clear();
    bool ascii_only = true;
    // The body runs once before the test, so a run may also begin with a non-ASCII character, as
    // at the start of a text. After that, the next ASCII byte ends it.
    do {
      const utf8::Decoded d = utf8::Decode(text.substr(i));
      cps.push_back(d.code_point);
      offs.push_back(i);
      if (d.code_point >= 0x80 || d.size != 1) ascii_only = false;
      i += d.size;
    } while (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x80);
    const size_t run_end = i;
    ++run_id;
    if (!ascii_only) {
      valid.clear();
      // The decoded code points are encoded again, so the comparison with the composed text shows
      // only what composition changed and not differences in how the input bytes were decoded.
      for (char32_t cp : cps) utf8::Append(valid, cp);
      utf8proc_uint8_t* composed = nullptr;
      // The length is passed explicitly because the NULLTERM option is not set. utf8proc allocates
      // the result with malloc, hence std::free on both ways out.
      const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                              static_cast<utf8proc_ssize_t>(valid.size()), &composed,
                                              static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
      if (n >= 0) {
        const std::string_view out(reinterpret_cast<const char*>(composed), static_cast<size_t>(n));
        // After a change, code points no longer pair up with input bytes. "e" followed by U+0301
        // takes three bytes and composes to one code point, which is emitted as standing for all
        // three.
        if (out != valid) {
          for (size_t k = 0; k < out.size();) {
            const utf8::Decoded d = utf8::Decode(out.substr(k));
            emit(Emitted{d.code_point, run_begin, run_end, true, run_id, run_begin, run_end});
            k += d.size;
          }
          std::free(composed);
          continue;
        }
      }
      std::free(composed);
    }
    // Reached when composition changed nothing or failed. Each code point then keeps its exact
    // byte range, which ends where the next one begins or at the end of the run.
    for (size_t k = 0; k < cps.size(); ++k) {
      const size_t end = k + 1 < cps.size() ? offs[k + 1] : run_end;
      emit(Emitted{cps[k], offs[k], end, false, run_id, run_begin, run_end});
    }
  }
  // Blanks at the very end are trailing blanks of the last line: dropped.
}

}  // namespace

// Keeps whole lines from the start, as many as fit both limits. A final line feed counts as
// starting another, empty line, so "a\n" has two lines. A limit of zero or less selects the
// default.
TruncationResult TruncateHead(std::string_view text, int64_t max_lines, int64_t max_bytes) {
  if (max_lines <= 0) max_lines = kDefaultMaxLines;
  if (max_bytes <= 0) max_bytes = kDefaultMaxBytes;
  TruncationResult r;
  r.total_bytes = static_cast<int64_t>(text.size());
  r.total_lines = text.empty() ? 0 : static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  if (r.total_lines <= max_lines && r.total_bytes <= max_bytes) {
    r.content = std::string(text);
    r.output_lines = r.total_lines;
    r.output_bytes = r.total_bytes;
    return r;
  }
  r.truncated = true;
  const size_t first_nl = text.find('\n');
  const size_t first_len = first_nl == std::string_view::npos ? text.size() : first_nl;
  // If even the first line is over the byte limit, the content stays empty rather than holding
  // part of a line.
  if (static_cast<int64_t>(first_len) > max_bytes) {
    r.truncated_by = "bytes";
    return r;
  }
  int64_t taken = 0;
  size_t kept_end = 0;  // the kept text is text[0, kept_end)
  size_t start = 0;
  // `start` may equal the text size, which is the empty line after a final line feed. With
  // "aa\nbb\ncc" and 5 bytes, the line ends are 2, 5 and 8, so "aa\nbb" is kept.
  while (taken < max_lines && start <= text.size()) {
    const size_t nl = text.find('\n', start);
    const size_t end = nl == std::string_view::npos ? text.size() : nl;
    // Bytes with this line: everything up to its end (separators included).
    if (static_cast<int64_t>(end) > max_bytes) break;
    kept_end = end;
    ++taken;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  r.truncated_by = taken >= max_lines ? "lines" : "bytes";
  r.content = std::string(text.substr(0, kept_end));
  r.output_lines = taken;
  r.output_bytes = static_cast<int64_t>(kept_end);
  return r;
}

// The counterpart that keeps lines from the end. Here one final line feed does not count as a line
// of its own, so "a\nb\n" has two lines. Uncut text is returned with that line feed, cut text
// without it.
TruncationResult TruncateTail(std::string_view text, int64_t max_lines, int64_t max_bytes) {
  if (max_lines <= 0) max_lines = kDefaultMaxLines;
  if (max_bytes <= 0) max_bytes = kDefaultMaxBytes;
  TruncationResult r;
  r.total_bytes = static_cast<int64_t>(text.size());
  std::string_view body = text;
  if (body.ends_with('\n')) body.remove_suffix(1);
  r.total_lines = text.empty() ? 0 : static_cast<int64_t>(std::count(body.begin(), body.end(), '\n')) + 1;
  if (r.total_lines <= max_lines && r.total_bytes <= max_bytes) {
    r.content = std::string(text);
    r.output_lines = r.total_lines;
    r.output_bytes = r.total_bytes;
    return r;
  }
  r.truncated = true;
  const size_t last_nl = body.rfind('\n');
  const size_t last_begin = last_nl == std::string_view::npos ? 0 : last_nl + 1;
  // A last line that is too long keeps its final `max_bytes` bytes. The start then moves forward
  // to the beginning of a character, so the content can be a few bytes shorter than the limit.
  if (static_cast<int64_t>(body.size() - last_begin) > max_bytes) {
    size_t start = body.size() - static_cast<size_t>(max_bytes);
    while (start < body.size() && !utf8::IsRuneStart(static_cast<unsigned char>(body[start]))) ++start;
    r.content = std::string(body.substr(start));
    r.truncated_by = "bytes";
    r.last_line_partial = true;
    r.output_lines = 1;
    r.output_bytes = static_cast<int64_t>(r.content.size());
    return r;
  }
  int64_t taken = 0;
  size_t kept_begin = body.size();  // the kept text is body[kept_begin, size)
  size_t end = body.size();         // end of the next line to take
  while (taken < max_lines) {
    // An `end` of 0 means that the body begins with a line feed and only the empty first line is
    // left. Without the test, `end - 1` would wrap to the largest size and rfind would search the
    // whole body again.
    const size_t nl = end == 0 ? std::string_view::npos : body.rfind('\n', end - 1);
    const size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    // The size is measured from this line to the end, separators included. With "aa\nbb\ncc" and
    // two lines, the begins are 6 and 3, which keeps "bb\ncc".
    if (static_cast<int64_t>(body.size() - begin) > max_bytes) break;
    kept_begin = begin;
    ++taken;
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  r.truncated_by = taken >= max_lines ? "lines" : "bytes";
  r.content = std::string(body.substr(kept_begin));
  r.output_lines = taken;
  r.output_bytes = static_cast<int64_t>(r.content.size());
  return r;
}

// The first line feed decides for the whole text, even when endings are mixed. Text without one is
// reported as "\n".
std::string_view DetectLineEnding(std::string_view text) {
  const size_t nl = text.find('\n');
  if (nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r') return "\r\n";
  return "\n";
}

std::string NormalizeToLF(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A pair counts as one line break and a lone carriage return as another, so "a\r\nb\rc"
    // becomes "a\nb\nc".
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string NormalizeForFuzzyMatch(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  Tolerant(text, [&](const Emitted& e) { utf8::Append(out, e.cp); });
  return out;
}

// Tries an exact match first and the tolerant form only if that fails. `index` and `length` refer
// to `content` after an exact match but to `fuzzy_content` when `used_fuzzy` is set, so callers
// must check that flag before using them.
OldTextMatch FindOldText(std::string_view content, std::string_view old_text) {
  OldTextMatch m;
  if (old_text.empty()) return m;
  if (const size_t at = content.find(old_text); at != std::string_view::npos) {
    m.found = true;
    m.index = at;
    m.length = old_text.size();
    return m;
  }
  const std::string fuzzy_old = NormalizeForFuzzyMatch(old_text);
  // Text made only of spaces and tabs normalizes to nothing, and an empty needle would match at
  // position 0.
  if (fuzzy_old.empty()) return m;
  std::string fuzzy_content = NormalizeForFuzzyMatch(content);
  const size_t at = fuzzy_content.find(fuzzy_old);
  if (at == std::string::npos) return m;
  m.found = true;
  m.index = at;
  m.length = fuzzy_old.size();
  m.used_fuzzy = true;
  m.fuzzy_content = std::move(fuzzy_content);
  return m;
}

// Both sides are compared in tolerant form, so the count can be higher than the number of exact
// occurrences.
int64_t CountOccurrences(std::string_view content, std::string_view search) {
  if (search.empty()) return 0;
  const std::string needle = NormalizeForFuzzyMatch(search);
  if (needle.empty()) return 0;
  return CountTolerant(NormalizeForFuzzyMatch(content), needle);
}

// Expects both arguments in tolerant form already and does not convert them. Occurrences do not
// overlap: "aa" occurs twice in "aaaa".
int64_t CountTolerant(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return 0;
  int64_t count = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// Runs Tolerant over the original `content` again and counts output bytes until `index` and `index
// + length` are reached. Where an edge falls in a composed run, the span widens to the whole run,
// and `before` and `after` hold the tolerant text of that run outside the match.
OriginalSpan MapFuzzySpan(std::string_view content, size_t index, size_t length) {
  OriginalSpan span;
  const size_t end_index = index + length;
  size_t out = 0;  // bytes of tolerant form produced so far
  bool have_begin = false, have_end = false, collecting_after = false;
  size_t after_run = 0;
  // Run numbers start at 1, so this value differs from the first run and forces `run_out` to be
  // cleared.
  size_t run_seen = static_cast<size_t>(-1);
  std::string run_out;  // tolerant output of the current run so far
  std::string buf;
  Tolerant(content, [&](const Emitted& e) {
    // Tolerant cannot be stopped early, so the remaining code points are simply ignored.
    if (have_end && !collecting_after) return;
    buf.clear();
    utf8::Append(buf, e.cp);
    if (collecting_after) {
      if (e.run != after_run) {
        collecting_after = false;
        return;
      }
      span.after += buf;
      return;
    }
    if (e.run != run_seen) {
      run_seen = e.run;
      run_out.clear();
    }
    if (!have_begin && out == index) {
      have_begin = true;
      if (e.coarse) {
        span.begin = e.run_begin;
        // Take "e", U+0301 and U+2014, six bytes whose tolerant form is a two-byte letter and "-".
        // Matching only "-" at index 2 gives the span 0 to 6, with the letter in `before`.
        span.before = run_out;
      } else {
        span.begin = e.begin;
      }
    }
    run_out += buf;
    out += buf.size();
    if (have_begin && !have_end && out == end_index) {
      have_end = true;
      if (e.coarse) {
        span.end = e.run_end;
        collecting_after = true;
        after_run = e.run;
      } else {
        // The end is that of the last matched code point, so dropped blanks stay outside the span:
        // "foo" in "foo  \n" maps to bytes 0 to 3.
        span.end = e.end;
      }
    }
  });
  if (!have_begin) span.begin = content.size();
  if (!have_end) span.end = content.size();
  return span;
}

LineDiff UnifiedLineDiff(std::string_view old_text, std::string_view new_text, int64_t max_cells) {
  const std::vector<std::string_view> a = SplitLines(old_text);
  const std::vector<std::string_view> b = SplitLines(new_text);
  size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  size_t suffix = 0;
  // Subtracting `prefix` stops a line from being counted at both ends. For "x" against "x\nx" the
  // prefix takes the only old line, the suffix stays 0 and one added line remains.
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) {
    ++suffix;
  }
  const size_t n = a.size() - prefix - suffix;  // changed region: a[prefix, prefix+n)
  const size_t m = b.size() - prefix - suffix;  //                 b[prefix, prefix+m)

  struct Op {
    char kind;
    size_t line;  // 0-based, on the side the kind names
  };
  std::vector<Op> ops;
  // Computed in double, because the product of two large line counts could overflow an integer and
  // slip under the limit.
  const double cells = static_cast<double>(n + 1) * static_cast<double>(m + 1);
  if (n > 0 && m > 0 && cells <= static_cast<double>(max_cells)) {
    const size_t w = m + 1;
    std::vector<uint32_t> t((n + 1) * w, 0);
    for (size_t i = 1; i <= n; ++i) {
      for (size_t j = 1; j <= m; ++j) {
        // Each cell holds the length of the longest common subsequence of the first i old and
        // first j new lines. Row 0 and column 0 stay zero, so the recurrence needs no special case
        // at the edges.
        t[i * w + j] = a[prefix + i - 1] == b[prefix + j - 1] ? t[(i - 1) * w + j - 1] + 1
                                                              : std::max(t[(i - 1) * w + j], t[i * w + j - 1]);
      }
    }
    // The path is read backwards from the last cell, so the operations come out in reverse and are
    // turned round afterwards.
    size_t i = n, j = m;
    while (i > 0 || j > 0) {
      if (i > 0 && j > 0 && a[prefix + i - 1] == b[prefix + j - 1]) {
        ops.push_back({'=', 0});
        --i;
        --j;
      } else if (j > 0 && (i == 0 || t[i * w + j - 1] >= t[(i - 1) * w + j])) {
        // On a tie the addition is taken first going backwards, so after the reversal a replaced
        // line shows its removal before its addition.
        ops.push_back({'+', prefix + j - 1});
        --j;
      } else {
        ops.push_back({'-', prefix + i - 1});
        --i;
      }
    }
    std::reverse(ops.begin(), ops.end());
  } else {
    // With one side empty or the table too large, the whole region is shown as removed and then
    // added. That is still a correct diff, only not a minimal one.
    for (size_t i = 0; i < n; ++i) ops.push_back({'-', prefix + i});
    for (size_t j = 0; j < m; ++j) ops.push_back({'+', prefix + j});
  }

  size_t width = 2;
  width = std::max(width, std::to_string(a.size()).size());
  width = std::max(width, std::to_string(b.size()).size());
  LineDiff d;
  int64_t counter = 1 + static_cast<int64_t>(prefix);
  for (const Op& op : ops) {
    if (op.kind == '=') {
      if (d.first_changed_line == 0) ++counter;
      continue;
    }
    // Zero serves as "not set yet", which works because line numbers start at 1. Equal texts leave
    // it untouched and the diff empty.
    if (d.first_changed_line == 0) d.first_changed_line = counter;
    if (!d.diff.empty()) d.diff.push_back('\n');
    const std::string num = std::to_string(op.line + 1);
    d.diff.push_back(op.kind);
    d.diff.append(width > num.size() ? width - num.size() : 0, ' ');
    d.diff.append(num).push_back(' ');
    d.diff.append(op.kind == '-' ? a[op.line] : b[op.line]);
  }
  return d;
}

namespace {

// Counts on callers to read a group of bytes and then test `eof`, which stays set once raised.
// Past the end Get returns a negative value whose low byte still enters BE and LE, so their
// results mean nothing once `eof` is set.
struct ByteReader {
  std::istream& in;
  bool eof = false;
  int Get() {
    const int c = in.get();
    if (c == std::char_traits<char>::eof()) eof = true;
    return c;
  }
  // Big-endian unsigned of `n` bytes.
  uint64_t BE(int n) {
    uint64_t v = 0;
    // The first byte ends up highest: the bytes 01 00 give 256 here and 1 in LE.
    for (int k = 0; k < n; ++k) v = (v << 8) | static_cast<uint8_t>(Get());
    return v;
  }
  uint64_t LE(int n) {
    uint64_t v = 0;
    for (int k = 0; k < n; ++k) v |= static_cast<uint64_t>(static_cast<uint8_t>(Get())) << (8 * k);
    return v;
  }
};

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kImageFormats = {{
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
}};

Result<ImageConfig> Accept(int64_t w, int64_t h, std::string_view format) {
  for (const auto& [name, mime] : kImageFormats) {
    if (name == format) return ImageConfig{w, h, std::string(name), std::string(mime)};
  }
  return Fail(Error::FromSentinel(kErrUnsupportedImageFormat,
                                  std::string(kErrUnsupportedImageFormat.text()) + ": " + std::string(format)));
}

// Steps from segment to segment until a frame header, which holds the size. The stream must stand
// just after the two-byte start marker.
Result<ImageConfig> DecodeJpeg(ByteReader& r) {
  for (;;) {
    int c = r.Get();
    if (r.eof) return Fail("unexpected EOF");
    if (c != 0xFF) return Fail("invalid JPEG format: missing 0xff marker start");
    int marker = r.Get();
    while (marker == 0xFF) marker = r.Get();  // fill bytes
    if (r.eof) return Fail("unexpected EOF");
    // These markers stand alone, with no length field. Reading one would take the bytes of the
    // next marker for a length.
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (marker == 0xD9) return Fail("invalid JPEG format: missing SOF marker");
    const uint64_t len = r.BE(2);
    if (r.eof) return Fail("unexpected EOF");
    // The length includes its own two bytes, so a smaller value would make the unsigned `len - 2`
    // below wrap round.
    if (len < 2) return Fail("invalid JPEG format: short segment length");
    // The range C0 to CF holds the frame headers, except C4 (Huffman tables), C8 (reserved) and CC
    // (arithmetic coding), which carry no image size.
    const bool sof = (marker >= 0xC0 && marker <= 0xCF) && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      r.Get();  // sample precision
      // Height is stored before width in a JPEG frame header, the reverse of PNG and GIF.
      const int64_t h = static_cast<int64_t>(r.BE(2));
      const int64_t w = static_cast<int64_t>(r.BE(2));
      if (r.eof) return Fail("unexpected EOF");
      return Accept(w, h, "jpeg");
    }
    r.in.ignore(static_cast<std::streamsize>(len - 2));
    if (!r.in) return Fail("unexpected EOF");
  }
}

}  // namespace

Result<ImageConfig> DecodeConfig(std::istream& in) {
  char head[8] = {};
  in.read(head, sizeof head);
  const size_t got = static_cast<size_t>(in.gcount());
  const std::string_view h(head, got);
  // A stream shorter than eight bytes sets its failure flags on this read. They are cleared so
  // that the reads and the seek below can work, while `got` remembers the real length.
  in.clear();
  ByteReader r{in};
  if (h.starts_with("\x89PNG\r\n\x1a\n")) {
    // Read only to move past it. The eight-byte signature was consumed exactly, so the first chunk
    // starts here.
    r.BE(4);  // chunk length
    char type[4] = {};
    in.read(type, 4);
    if (!in) return Fail("unexpected EOF");
    if (std::string_view(type, 4) != "IHDR") return Fail("png: invalid format: missing IHDR chunk");
    const int64_t w = static_cast<int64_t>(r.BE(4));
    const int64_t ht = static_cast<int64_t>(r.BE(4));
    if (r.eof) return Fail("unexpected EOF");
    return Accept(w, ht, "png");
  }
  if (h.starts_with("GIF87a") || h.starts_with("GIF89a")) {
    // The logical screen size follows the six-byte signature; two of its
    // bytes came with the signature read.
    const int64_t w = static_cast<uint8_t>(head[6]) | (static_cast<int64_t>(static_cast<uint8_t>(head[7])) << 8);
    const int64_t ht = static_cast<int64_t>(r.LE(2));
    // A short file leaves zeros in `head`, so the width above is computed from defined bytes and
    // then rejected here.
    if (got < 8 || r.eof) return Fail("unexpected EOF");
    return Accept(w, ht, "gif");
  }
  if (got >= 3 && h.starts_with("\xFF\xD8\xFF")) {
    // Eight bytes were consumed but only two belong to the start marker, so the stream goes back
    // to offset 2. JPEG input therefore needs a seekable stream.
    in.seekg(2);
    if (!in) return Fail("unexpected EOF");
    return DecodeJpeg(r);
  }
  return Fail("image: unknown format");
}

}  // namespace ostrel::coder::tools
