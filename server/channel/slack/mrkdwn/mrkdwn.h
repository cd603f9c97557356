#pragma once

// Slack's mrkdwn from the system's two outbound markups. Pure functions,
// safe from any thread.
//
// Convert takes Markdown: fenced code (from a run of three backticks to the
// next, language word included; an unclosed fence runs to the end) and
// `inline code` are copied unchanged; elsewhere, line by line, a heading
// becomes *bold*, a line of three or more "-", "*" or "_" (spaces allowed)
// a rule of 23 "─", "> " quotes keep their marker, and inline **bold**,
// *italic*, ~~strike~~ and [label](url) become *bold*, _italic_, ~strike~
// and <url|label>. Slack references (<@U1>, <#C1>, <!here>) stay as they
// are; every other "&", "<" and ">" is escaped. Markdown's underscore
// emphasis is left unchanged. A backslash is copied, and the search for a
// closing marker skips the character after it.
//
// FromHTML takes the HTML of approval notices: <b>/<strong> become *,
// <i>/<em> _, <s>/<strike>/<del> ~, <code> a backtick pair, <pre> a fence,
// <a href="u">t</a> <u|t>; other tags are dropped with their text kept. The
// entities &amp; &lt; &gt; &quot; (and &#34;) &#39; (and &apos;) are
// decoded, then "&", "<" and ">" of the text are escaped for Slack.

#include <string>
#include <string_view>

namespace ostrel::channel::slack::mrkdwn {

std::string Convert(std::string_view markdown);
std::string FromHTML(std::string_view html);

}  // namespace ostrel::channel::slack::mrkdwn
