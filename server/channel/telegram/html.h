#pragma once

// The Telegram side of outbound text: the system's Markdown converted to the
// HTML subset the Bot API accepts with parse mode "HTML", content blocks
// rendered as that HTML, and long texts split into messages the API takes.
// Pure functions, safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "server/channel/channel.h"

namespace ostrel::channel::telegram {

// The longest message text the Bot API accepts, in bytes.
inline constexpr size_t kMaxMessageBytes = 4096;

// Fenced code blocks become <pre><code> (with class "language-<x>" when the
// fence's first line names one); outside fences `code`, **bold**, *italic*,
// ~~strike~~ and [text](url) become <code>, <b>, <i>, <s> and <a href>; every
// other character is escaped (&, ', <, >, ").
std::string MarkdownToHTML(std::string_view text);

// "&", "<" and ">" escaped; quotes stay.
std::string EscapeHTML(std::string_view text);

// The blocks as HTML, the non-empty ones joined by a blank line: code in
// <pre><code>, text through MarkdownToHTML, tables as their plain-text
// layout in <pre>, other blocks by their text.
std::string RenderBlocks(const std::vector<ContentBlock>& blocks);

// `html` in parts of at most `limit` bytes: a part ends after the last blank
// line before the limit, else the last ". ", else the last line break, else
// the last blank, else at the limit; never inside a tag, an entity or a UTF-8
// character. Elements open at a cut are closed at the end of the part and
// opened again (with their attributes) at the start of the next, those tags
// counted in the limit, so every part is well-formed. Leading blanks and
// line breaks of a part outside any element are dropped. An empty text has
// no parts.
std::vector<std::string> SplitMessage(std::string_view html, size_t limit = kMaxMessageBytes);

}  // namespace ostrel::channel::telegram
