/*
 * Rewrites Markdown and a small set of HTML tags as Slack mrkdwn, keeping no state between calls.
 * Convert cuts its input at code fences, copies the fenced runs as they are and sends the text
 * between them through Lines, Line and Inline, where Inline calls itself on the inside of
 * emphasis. FromHTML walks the tags once and appends to the innermost open link, or to the output
 * when no link is open. Both paths escape plain text through AppendEscaped.
 */
#include "server/channel/slack/mrkdwn/mrkdwn.h"

#include <vector>

#include "lib/runtime/text.h"

namespace ostrel::channel::slack::mrkdwn {
namespace {

constexpr std::string_view kFence = "```";
constexpr std::string_view kRule = "───────────────────────";  // 23 × U+2500

// The next `c` at or after `from`, skipping every character that follows a
// backslash; npos when there is none.
size_t FindUnescaped(std::string_view s, char c, size_t from) {
  // In "a *b\* c*" a search for '*' from the "b" passes over the escaped star and returns the last
  // one. A backslash at the very end moves i past the size, so the loop ends with npos.
  for (size_t i = from; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == c) return i;
  }
  return std::string_view::npos;
}

void AppendEscaped(std::string& out, char c) {
  // Works byte by byte, yet is sound for UTF-8: the bytes of a multi-byte character are all 0x80
  // or above and take the default case.
  switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    default: out += c;
  }
}

std::string Inline(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  // Each branch either consumes a whole span and continues, or finds no closing marker and drops
  // to the bottom, which copies one character. So an unmatched marker stays as literal text and
  // the loop still advances.
  while (i < s.size()) {
    const char c = s[i];
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (c == '`') {
      if (size_t j = FindUnescaped(s, '`', i + 1); j != std::string_view::npos) {
        out.append(s.substr(i, j + 1 - i));
        i = j + 1;
        continue;
      }
    } else if (c == '*' && next == '*') {
      // The double star is tested before the single one; otherwise the first star of "**bold**"
      // would be read as the start of italics.
      if (size_t j = s.find("**", i + 2); j != std::string_view::npos) {
        out += "*" + Inline(s.substr(i + 2, j - i - 2)) + "*";
        i = j + 2;
        continue;
      }
    } else if (c == '*') {
      if (size_t j = FindUnescaped(s, '*', i + 1); j != std::string_view::npos) {
        out += "_" + Inline(s.substr(i + 1, j - i - 1)) + "_";
        i = j + 1;
        continue;
      }
    } else if (c == '~' && next == '~') {
      if (size_t j = s.find("~~", i + 2); j != std::string_view::npos) {
        out += "~" + Inline(s.substr(i + 2, j - i - 2)) + "~";
        i = j + 2;
        continue;
      }
    } else if (c == '[') {
      const size_t close = FindUnescaped(s, ']', i + 1);
      // The "(" must follow the "]" directly. The size test comes first because "]" may be the
      // last character.
      if (close != std::string_view::npos && close + 1 < s.size() && s[close + 1] == '(') {
        if (size_t end = FindUnescaped(s, ')', close + 2); end != std::string_view::npos) {
          out += "<";
          out.append(s.substr(close + 2, end - close - 2));
          out += "|";
          out.append(s.substr(i + 1, close - i - 1));
          out += ">";
          i = end + 1;
          continue;
        }
      }
    } else if (c == '<' && (next == '!' || next == '#' || next == '@')) {
      // Copied up to and including its '>', so "<@U123>" keeps its brackets. With no '>' ahead,
      // the '<' is escaped like any other.
      if (size_t j = FindUnescaped(s, '>', i + 1); j != std::string_view::npos) {
        out.append(s.substr(i, j + 1 - i));
        i = j + 1;
        continue;
      }
    }
    AppendEscaped(out, c);
    ++i;
  }
  return out;
}

bool IsRule(std::string_view t) {
  // Expects trimmed text, since the first character sets the marker. The size test must stay
  // first: it keeps t[0] from being read on an empty line.
  if (t.size() <= 2 || (t[0] != '*' && t[0] != '-' && t[0] != '_')) return false;
  for (char c : t) {
    if (c != t[0] && c != ' ') return false;
  }
  return true;
}

std::string Line(std::string_view line) {
  const std::string_view t = TrimSpace(line);
  if (t.size() > 1 && t[0] == '#') {
    std::string_view rest = t;
    while (!rest.empty() && rest[0] == '#') rest.remove_prefix(1);
    rest = TrimSpace(rest);
    // A line of hashes alone, such as "###", has no title left and falls through to be kept as
    // text.
    if (!rest.empty()) return "*" + Inline(rest) + "*";
  }
  // Must come before Inline, which would take "* * *" for italics and return "_ _ *".
  if (IsRule(t)) return std::string(kRule);
  if (t.starts_with("> ")) return "> " + Inline(t.substr(2));
  // Takes the untrimmed line, so a plain line keeps its indentation.
  return Inline(line);
}

std::string Lines(std::string_view text) {
  std::string out;
  size_t start = 0;
  for (;;) {
    // Newlines are put back one for one, and the text after the last one, even if empty, is a line
    // too. Each line is converted alone, so emphasis can't span two lines.
    const size_t nl = text.find('\n', start);
    out += Line(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

// ---- HTML ----

std::string DecodeEntities(std::string_view s) {
  // The named forms, and the numeric ones the notices' escaping writes for
  // the two quotes.
  static const std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'},   {"&gt;", '>'},   {"&quot;", '"'},
      {"&#34;", '"'}, {"&#39;", '\''}, {"&apos;", '\''}};
  std::string out;
  // A single pass that never rereads its output: "&amp;lt;" becomes "&lt;", not "<". An unknown
  // entity is copied character by character.
  for (size_t i = 0; i < s.size();) {
    bool matched = false;
    if (s[i] == '&') {
      for (const auto& [name, c] : kEntities) {
        if (s.substr(i).starts_with(name)) {
          out += c;
          i += name.size();
          matched = true;
          break;
        }
      }
    }
    if (!matched) out += s[i++];
  }
  return out;
}

std::string EscapeText(std::string_view html_text) {
  std::string out;
  // Decoding comes first; escaping "&amp;" directly would give "&amp;amp;".
  for (char c : DecodeEntities(html_text)) AppendEscaped(out, c);
  return out;
}

// The value of attribute `name` in a tag's inside text ("a href=\"x\"").
std::string Attribute(std::string_view tag, std::string_view name) {
  // The name is searched in the lowered copy, but the value is cut from the original to keep its
  // case. This relies on both having the same offsets, and on `name` being lowercase.
  const std::string lower = AsciiLower(tag);
  size_t at = 0;
  while ((at = lower.find(name, at)) != std::string::npos) {
    size_t i = at + name.size();
    const bool word_start = at > 0 && (lower[at - 1] == ' ' || lower[at - 1] == '\t' || lower[at - 1] == '\n');
    while (i < lower.size() && lower[i] == ' ') ++i;
    // Rejects a match inside a longer name, such as the "href" of "data-href=", and searches on
    // after it.
    if (!word_start || i >= lower.size() || lower[i] != '=') {
      at += name.size();
      continue;
    }
    ++i;
    while (i < lower.size() && lower[i] == ' ') ++i;
    if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
      const char q = tag[i];
      const size_t end = tag.find(q, i + 1);
      return std::string(tag.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1));
    }
    size_t end = i;
    while (end < tag.size() && tag[end] != ' ' && tag[end] != '>') ++end;
    return std::string(tag.substr(i, end - i));
  }
  return {};
}

}  // namespace

std::string Convert(std::string_view text) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t open = text.find(kFence, pos);
    if (open == std::string_view::npos) {
      out += Lines(text.substr(pos));
      break;
    }
    out += Lines(text.substr(pos, open - pos));
    // Starts past the opening fence, which would otherwise match itself.
    const size_t close = text.find(kFence, open + kFence.size());
    if (close == std::string_view::npos) {
      out.append(text.substr(open));
      break;
    }
    out.append(text.substr(open, close + kFence.size() - open));
    pos = close + kFence.size();
  }
  return out;
}

std::string FromHTML(std::string_view html) {
  // Link texts are gathered on a stack until their </a>.
  struct Link {
    std::string url;
    std::string text;
  };
  std::string out;
  std::vector<Link> links;
  // Looks up the target on every call. Don't hold the reference across a push or pop on `links`,
  // which can invalidate it.
  auto sink = [&]() -> std::string& { return links.empty() ? out : links.back().text; };
  size_t i = 0;
  while (i < html.size()) {
    const size_t lt = html.find('<', i);
    const size_t gt = lt == std::string_view::npos ? std::string_view::npos : html.find('>', lt + 1);
    // A '<' with no '>' after it is not a tag, so the whole remainder is text: "a < b" gives "a
    // &lt; b".
    if (lt == std::string_view::npos || gt == std::string_view::npos) {
      sink() += EscapeText(html.substr(i));
      break;
    }
    sink() += EscapeText(html.substr(i, lt - i));
    std::string_view inside = html.substr(lt + 1, gt - lt - 1);
    i = gt + 1;
    const bool closing = inside.starts_with("/");
    // With the slash gone, opening and closing tags share one name, and the emphasis tags write
    // the same marker for both.
    if (closing) inside.remove_prefix(1);
    size_t name_end = 0;
    while (name_end < inside.size() && inside[name_end] != ' ' && inside[name_end] != '/' &&
           inside[name_end] != '\t' && inside[name_end] != '\n') {
      ++name_end;
    }
    const std::string name = AsciiLower(inside.substr(0, name_end));
    if (name == "b" || name == "strong") {
      sink() += "*";
    } else if (name == "i" || name == "em") {
      sink() += "_";
    } else if (name == "s" || name == "strike" || name == "del") {
      sink() += "~";
    } else if (name == "code") {
      sink() += "`";
    } else if (name == "pre") {
      sink() += closing ? "\n```" : "```\n";
    } else if (name == "a" && !closing) {
      links.push_back(Link{.url = EscapeText(Attribute(inside, "href"))});
    } else if (name == "a" && !links.empty()) {
      Link link = std::move(links.back());
      // The pop must precede sink(), so that the finished link goes to the enclosing link or the
      // output rather than into itself.
      links.pop_back();
      sink() += link.url.empty() ? link.text : "<" + link.url + "|" + link.text + ">";
    }
  }
  // Works from the innermost link outwards, each text joining the end of its parent's, which keeps
  // the reading order.
  while (!links.empty()) {  // unclosed links keep their text
    std::string text = std::move(links.back().text);
    links.pop_back();
    sink() += text;
  }
  return out;
}

}  // namespace ostrel::channel::slack::mrkdwn
