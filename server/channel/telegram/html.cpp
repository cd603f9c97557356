/*
 * Turns Markdown and content blocks into Telegram HTML, and cuts long HTML into messages that each
 * stand alone. MarkdownToHTML walks from fence to fence and hands the text between them to
 * ConvertInline, which calls itself for nested marks; RenderBlocks picks a rendering by block
 * type. SplitMessage works on finished HTML: Tokenize makes pieces that can't be cut, Apply keeps
 * a stack of open elements as tokens are added, and Closing and Reopening turn that stack into the
 * tags around a cut. The functions share no state, but tokens and open elements hold views into
 * the text being split.
 */
#include "server/channel/telegram/html.h"

#include <optional>

#include "lib/runtime/text.h"
#include "server/channel/render.h"

namespace ostrel::channel::telegram {
namespace {

// The five characters MarkdownToHTML escapes.
std::string Escape5(std::string_view s) { return EscapeHTMLString(s); }

// The position of the next `mark` at or after `from`; a backslash makes the
// character after it not count. npos when there is none.
size_t FindEscaped(std::string_view s, size_t from, char mark) {
  // Steps over the backslash here and the character after it in the loop's own increment, so in
  // "a\`b`" the first backtick is passed over and the second is found.
  for (size_t j = from; j < s.size(); ++j) {
    if (s[j] == '\\') {
      ++j;
      continue;
    }
    if (s[j] == mark) return j;
  }
  return std::string_view::npos;
}

// Tries to pair a mark at each position and goes on after its closer. Bold, italic and strike
// convert their inside again, while code and link text are only escaped, so marks within them stay
// literal. A mark with no closer falls through to the single-byte step at the end. Backslashes are
// kept in the output.
std::string ConvertInline(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '`') {
      if (size_t close = FindEscaped(s, i + 1, '`'); close != std::string_view::npos) {
        out += "<code>" + Escape5(s.substr(i + 1, close - i - 1)) + "</code>";
        i = close + 1;
        continue;
      }
    } else if (c == '*' && i + 1 < s.size() && s[i + 1] == '*') {
      // Tested before the single star, or "**a *b* c**" would be read as italics. With no closing
      // pair one star is written as text and the next is tried alone: "**a*" gives "*<i>a</i>".
      if (size_t close = s.find("**", i + 2); close != std::string_view::npos) {
        out += "<b>" + ConvertInline(s.substr(i + 2, close - i - 2)) + "</b>";
        i = close + 2;
        continue;
      }
    } else if (c == '*') {
      if (size_t close = FindEscaped(s, i + 1, '*'); close != std::string_view::npos) {
        out += "<i>" + ConvertInline(s.substr(i + 1, close - i - 1)) + "</i>";
        i = close + 1;
        continue;
      }
    } else if (c == '~' && i + 1 < s.size() && s[i + 1] == '~') {
      if (size_t close = s.find("~~", i + 2); close != std::string_view::npos) {
        out += "<s>" + ConvertInline(s.substr(i + 2, close - i - 2)) + "</s>";
        i = close + 2;
        continue;
      }
    } else if (c == '[') {
      // A link needs "(" right after the "]"; otherwise, as in "[y]", the bracket is plain text
      // and scanning goes on just behind it.
      const size_t close = FindEscaped(s, i + 1, ']');
      if (close != std::string_view::npos && close + 1 < s.size() && s[close + 1] == '(') {
        if (size_t end = FindEscaped(s, close + 2, ')'); end != std::string_view::npos) {
          out += "<a href=\"" + Escape5(s.substr(close + 2, end - close - 2)) + "\">" +
                 Escape5(s.substr(i + 1, close - i - 1)) + "</a>";
          i = end + 1;
          continue;
        }
      }
    }
    // One byte at a time is enough, since the escaped characters are all ASCII and the bytes of a
    // longer UTF-8 character pass unchanged.
    out += Escape5(s.substr(i, 1));
    ++i;
  }
  return out;
}

// Decides whether a fence's first line is a language name or already code: "python" passes, while
// "f(x)" and an empty line don't and stay in the block.
bool IsLanguage(std::string_view line) {
  if (line.empty()) return false;
  return line.find_first_of(" \t{}()[]<>") == std::string_view::npos;
}

// ---- Splitting ----

// One piece of HTML that is never cut: a tag, an entity or a UTF-8 character.
struct Token {
  // A view into the string given to Tokenize, which has to outlive the tokens.
  std::string_view text;
  // kOther covers entities, unpaired tags and self-closed tags, which Apply ignores.
  enum Kind { kChar, kOpen, kClose, kOther } kind = kChar;
  std::string name;  // of a tag
};

// The elements the Bot API pairs; any other tag is kept as it is and never
// counted as open.
bool IsPairedElement(std::string_view name) {
  static constexpr std::string_view kPaired[] = {"b", "strong", "i", "em", "u", "ins", "s", "strike", "del",
                                                 "span", "tg-spoiler", "a", "code", "pre", "blockquote",
                                                 "tg-emoji"};
  for (std::string_view p : kPaired) {
    if (p == name) return true;
  }
  return false;
}

// Reads the length from the lead byte's high bits: 0xC3 gives 2. A stray continuation byte counts
// as 1, so Tokenize still moves forward.
size_t CharLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

// The tokens' texts, put together, give the input back byte for byte. A "<" with no ">" after it
// and an "&" with no near ";" become ordinary characters.
std::vector<Token> Tokenize(std::string_view s) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '<') {
      if (size_t end = s.find('>', i); end != std::string_view::npos) {
        Token t{.text = s.substr(i, end - i + 1), .kind = Token::kOther};
        std::string_view inner = t.text.substr(1, t.text.size() - 2);
        const bool closing = !inner.empty() && inner[0] == '/';
        if (closing) inner.remove_prefix(1);
        // The name ends at the first blank or slash, so "<code class=...>" is named "code" and
        // pairs with "</code>". With neither present, the whole inside is the name.
        const size_t name_end = inner.find_first_of(" \t\n/");
        t.name = AsciiLower(inner.substr(0, name_end));
        const bool self_closed = !inner.empty() && inner.back() == '/';
        if (IsPairedElement(t.name) && !self_closed) t.kind = closing ? Token::kClose : Token::kOpen;
        tokens.push_back(std::move(t));
        i = end + 1;
        continue;
      }
    }
    if (s[i] == '&') {
      const size_t end = s.find(';', i);
      // An entity is at most 11 bytes with its "&" and ";". Without this bound, a bare "&" would
      // swallow the text up to some distant semicolon into one uncuttable token.
      if (end != std::string_view::npos && end - i <= 10) {
        tokens.push_back(Token{.text = s.substr(i, end - i + 1), .kind = Token::kOther});
        i = end + 1;
        continue;
      }
    }
    // Limited to what is left, for a character cut short at the end of the text.
    const size_t n = std::min(CharLength(static_cast<unsigned char>(s[i])), s.size() - i);
    tokens.push_back(Token{.text = s.substr(i, n)});
    i += n;
  }
  return tokens;
}

// The name builds the closing tag; the full opening tag is kept so that attributes such as a
// link's href return in the next part.
struct OpenElement {
  std::string name;
  std::string_view open_tag;
};

// Must match the size of what Closing writes: "</", the name and ">". For pre and code that is 6 +
// 7 = 13 bytes.
size_t ClosingLength(const std::vector<OpenElement>& stack) {
  size_t n = 0;
  for (const OpenElement& e : stack) n += e.name.size() + 3;
  return n;
}

// A closing tag pops its nearest match and whatever was opened inside it; one without a match
// leaves the stack as it is.
void Apply(std::vector<OpenElement>& stack, const Token& t) {
  if (t.kind == Token::kOpen) {
    stack.push_back({t.name, t.text});
  } else if (t.kind == Token::kClose) {
    for (size_t k = stack.size(); k > 0; --k) {
      if (stack[k - 1].name == t.name) {
        stack.resize(k - 1);
        break;
      }
    }
  }
}

// Innermost first, the reverse of Reopening: a stack of pre, code closes as "</code></pre>".
std::string Closing(const std::vector<OpenElement>& stack) {
  std::string out;
  for (size_t k = stack.size(); k > 0; --k) out += "</" + stack[k - 1].name + ">";
  return out;
}

std::string Reopening(const std::vector<OpenElement>& stack) {
  std::string out;
  for (const OpenElement& e : stack) out += e.open_tag;
  return out;
}

bool IsChar(const Token& t, char c) { return t.kind == Token::kChar && t.text.size() == 1 && t.text[0] == c; }

}  // namespace

std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string MarkdownToHTML(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find("```", i);
    if (open == std::string_view::npos) {
      out += ConvertInline(text.substr(i));
      break;
    }
    // Converted apart from the text behind the fence, so a mark can't pair across a code block.
    out += ConvertInline(text.substr(i, open - i));
    const size_t close = text.find("```", open + 3);
    if (close == std::string_view::npos) {
      // The backticks are kept as text and the rest is still converted: "a ```b **c**" ends in
      // "<b>c</b>".
      out += "```" + ConvertInline(text.substr(open + 3));
      break;
    }
    std::string_view content = text.substr(open + 3, close - open - 3);
    std::string language;
    // Only a fence with a line break can name a language. "python\nprint(1)\n" leaves "print(1)\n"
    // as the code, while "a b" on one line is code as a whole.
    if (size_t nl = content.find('\n'); nl != std::string_view::npos) {
      std::string_view first = TrimSpace(content.substr(0, nl));
      if (IsLanguage(first)) {
        language = std::string(first);
        content.remove_prefix(nl + 1);
      }
    }
    out += language.empty() ? "<pre><code>" : "<pre><code class=\"language-" + Escape5(language) + "\">";
    out += Escape5(content) + "</code></pre>";
    i = close + 3;
  }
  return out;
}

std::string RenderBlocks(const std::vector<ContentBlock>& blocks) {
  std::string out;
  for (const ContentBlock& b : blocks) {
    std::string html;
    if (b.type == kBlockCode) {
      html = b.language.empty() ? "<pre><code>" + EscapeHTML(b.text) + "</code></pre>"
                                : "<pre><code class=\"language-" + EscapeHTML(b.language) + "\">" +
                                      EscapeHTML(b.text) + "</code></pre>";
    } else if (b.type == kBlockTable) {
      html = "<pre>" + EscapeHTML(RenderBlocksAsText({b})) + "</pre>";
    } else if (!b.text.empty()) {
      html = MarkdownToHTML(b.text);
    }
    // Skipped before the separator is added, so an empty block leaves no double gap. A code block
    // without text still has its tags and is kept.
    if (html.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += html;
  }
  return out;
}

// Fills a part token by token until the next one no longer fits with the closing tags, then goes
// back to the best separator seen. Tokens behind that cut are read again for the next part.
std::vector<std::string> SplitMessage(std::string_view html, size_t limit) {
  std::vector<std::string> parts;
  if (html.empty()) return parts;
  // Text that fits goes out untouched, leading blanks included.
  if (html.size() <= limit) {
    parts.emplace_back(html);
    return parts;
  }
  const std::vector<Token> tokens = Tokenize(html);
  std::vector<OpenElement> stack;
  size_t i = 0;
  while (i < tokens.size()) {
    // Outside every element, a part starts after the blanks and line breaks.
    if (stack.empty()) {
      while (i < tokens.size() && (IsChar(tokens[i], ' ') || IsChar(tokens[i], '\n'))) ++i;
      // Only blanks were left, and they don't make a message.
      if (i == tokens.size()) break;
    }
    std::string part = Reopening(stack);
    std::vector<OpenElement> state = stack;
    const size_t start = i;
    // The latest place to cut after each separator, best first: a blank
    // line, ". ", a line break, a blank.
    struct Cut {
      size_t next = 0;  // the first token of the rest
      // Bytes of the part up to and including the separator, counting reopened tags but not
      // closing ones.
      size_t length = 0;
      std::vector<OpenElement> stack;
    };
    std::optional<Cut> cuts[4];
    size_t j = i;
    bool overflow = false;
    for (; j < tokens.size(); ++j) {
      std::vector<OpenElement> after = state;
      Apply(after, tokens[j]);
      // Measures the closing tags as they would be after this token, since an opening tag adds to
      // them and a closing tag takes away. The first token is taken even if it doesn't fit;
      // otherwise the index would stay put and the loop would never end.
      if (part.size() + tokens[j].text.size() + ClosingLength(after) > limit && j > start) {
        overflow = true;
        break;
      }
      part += tokens[j].text;
      state = std::move(after);
      const Token& t = tokens[j];
      int kind = -1;
      // The check against start keeps the look back inside this part, so a line break that ended
      // the previous part can't make a blank line with this one.
      if (IsChar(t, '\n')) kind = j > start && IsChar(tokens[j - 1], '\n') ? 0 : 2;
      if (IsChar(t, ' ')) kind = j > start && IsChar(tokens[j - 1], '.') ? 1 : 3;
      // A separator at the very start of the part does not count.
      const bool at_start = kind == 0 || kind == 1 ? j - 1 == start : j == start;
      if (kind >= 0 && !at_start) cuts[kind] = Cut{.next = j + 1, .length = part.size(), .stack = state};
      if (kind == 0 && !at_start) cuts[2] = cuts[0];
      if (kind == 1 && !at_start) cuts[3] = cuts[1];
    }
    if (!overflow) {
      parts.push_back(part + Closing(state));
      break;
    }
    const Cut* cut = nullptr;
    // Rank beats position: an early blank line wins over a ". " close to the limit.
    for (const auto& c : cuts) {
      if (c) {
        cut = &*c;
        break;
      }
    }
    if (cut != nullptr) {
      parts.push_back(part.substr(0, cut->length) + Closing(cut->stack));
      stack = cut->stack;
      i = cut->next;
    } else {
      // With no separator the cut falls before the token that didn't fit, which then opens the
      // next part.
      parts.push_back(part + Closing(state));
      stack = state;
      i = j;
    }
  }
  return parts;
}

}  // namespace ostrel::channel::telegram
