/*
 * Picks one of seven renderers by channel type and has it build the whole message as one string,
 * which Format then cuts to the caller's overall limit. The renderers share small helpers: Cut
 * shortens a field, the Escape functions quote it for the target markup, and PlainURL, SafeLink or
 * SafeLinkTarget stand between an address and the output. Where a field is both cut and escaped,
 * the cut comes first, so limits count visible characters and no escape sequence is split. The
 * file renderer alone also gets the time.
 */
#include "server/search/formatter/formatter.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>

#include "lib/runtime/utf8.h"
#include "server/search/report.h"

namespace ostrel::search::formatter {
namespace {

// Returned only for a null result pointer; an object with empty lists still goes to its channel's
// renderer.
constexpr std::string_view kNoResults = "No search results found.";

// The first `n` code points of `s`, "..." in place of the last three when `s`
// is longer. Renderers call it with n of 40 or more.
std::string Cut(std::string_view s, size_t n) {
  if (utf8::CodePointCount(s) <= n) return std::string(s);
  // n is unsigned, so a value below 3 would wrap around here. With n = 50 and 51 characters, 47
  // are kept and the dots bring the result back to 50.
  std::string out(utf8::TruncateCodePoints(s, n - 3));
  out.append("...");
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string EscapeTelegram(std::string_view s) {
  constexpr std::string_view kSpecial = "_*[]()~`>#+-=|{}.!";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // These are punctuation characters that Telegram's MarkdownV2 reserves for markup, so
    // "example.com" is sent as "example\.com".
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Inside the parentheses of a Telegram link a bare ")" would end the address early, so this set
// differs from the one for running text.
std::string EscapeTelegramURL(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == ')') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// One pass over the input, so the "&" of an entity just written is not escaped again. Both quote
// characters are covered because the result also goes into a quoted href attribute.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&quot;"); break;
      case '\'': out.append("&#39;"); break;
      default: out.push_back(c);
    }
  }
  return out;
}

// True when the address, trimmed and in lower case, starts with a scheme
// that runs code or embeds content when followed.
bool HasActiveScheme(std::string_view url) {
  while (!url.empty() && std::isspace(static_cast<unsigned char>(url.front()))) url.remove_prefix(1);
  // Eleven characters are enough for the longest prefix tested, "javascript:", so a long data
  // address is not lowered whole.
  std::string head;
  for (size_t i = 0; i < url.size() && i < 11; ++i) {
    head.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(url[i]))));
  }
  return head.starts_with("javascript:") || head.starts_with("data:") ||
         head.starts_with("vbscript:");
}

// An address written as text rather than as a link.
std::string PlainURL(std::string_view url) {
  // Only the three active schemes are replaced; other text, including an address with no scheme,
  // comes back as it is.
  return HasActiveScheme(url) ? std::string("#") : std::string(url);
}

// PlainURL has to run first: ExtractDomain alone would turn "data:text/html,x" into "data:text",
// while this order gives "#".
std::string DomainOf(std::string_view url) { return ExtractDomain(PlainURL(url)); }

// Relevance of a citation, taken from the first result whose address is identical to it, byte for
// byte. A citation without such a result gets a neutral three stars.
std::string Stars(const std::vector<SearchResult>& results, std::string_view url) {
  auto it = std::find_if(results.begin(), results.end(),
                         [&](const SearchResult& r) { return r.url == url; });
  if (it == results.end()) return "★★★☆☆";
  // Truncated, not rounded: 0.55 gives 2.75 and so two stars. The bounds are applied while the
  // value is still a double, so a huge score cannot overflow the int, and a score of 0 still shows
  // one star.
  const double scaled = std::trunc(it->score * 5);
  const int n = scaled < 1 ? 1 : scaled > 5 ? 5 : static_cast<int>(scaled);
  std::string out;
  for (int i = 0; i < 5; ++i) out.append(i < n ? "★" : "☆");
  return out;
}

// Also the guard for Summary, which reads the front of the list and must not be called when the
// list is empty.
bool ShowSummary(const AggregatedResults& r, const FormatOptions& o) {
  return o.include_summary && !r.summaries.empty();
}

const std::string& Summary(const AggregatedResults& r) { return r.summaries.front().summary; }

std::string Num(int64_t n) { return std::to_string(n); }

std::string WhatsApp(const AggregatedResults& r, const FormatOptions& o) {
  std::string out = "*Search: " + Cut(r.query, 50) + "*\n\n";
  if (ShowSummary(r, o)) out += Cut(Summary(r), 300) + "\n\n";
  if (!r.results.empty()) {
    out += "*Key findings:*\n";
    const size_t shown = std::min<size_t>(r.results.size(), 5);
    for (size_t i = 0; i < shown; ++i) {
      const SearchResult& s = r.results[i];
      out += Num(i + 1) + ". *" + Cut(s.title, 60) + "*\n";
      if (!s.snippet.empty()) out += "   " + Cut(s.snippet, 100) + "\n";
    }
    out += "\n";
  }
  // Unlike the web renderer, this one tests only the flag, so the heading appears even when there
  // are no citations.
  if (o.include_citations) {
    out += "_Sources:_\n";
    const size_t shown = std::min<size_t>(r.citations.size(), 5);
    for (size_t i = 0; i < shown; ++i) {
      const Citation& c = r.citations[i];
      // The number is the citation's own index, not its place in this loop, so it stays the same
      // as in the citations returned next to the text.
      out += Num(c.index) + ". " + Cut(c.title, 40) + " — " + DomainOf(c.url) + "\n";
    }
  }
  out += "\n_Searched via " + Join(r.engines_used, ", ") + "_";
  return out;
}

std::string Telegram(const AggregatedResults& r, const FormatOptions& o) {
  std::string out = "🔍 *Search: " + EscapeTelegram(Cut(r.query, 50)) + "*\n\n";
  if (ShowSummary(r, o)) out += EscapeTelegram(Cut(Summary(r), 400)) + "\n\n";
  if (!r.results.empty()) {
    out += "*Top Results:*\n\n";
    const size_t shown = std::min<size_t>(r.results.size(), 8);
    for (size_t i = 0; i < shown; ++i) {
      const SearchResult& s = r.results[i];
      // The period after the number is literal text here and needs its own backslash, since only
      // the field values pass through EscapeTelegram.
      out += Num(i + 1) + "\\. *" + EscapeTelegram(Cut(s.title, 60)) + "*\n";
      if (!s.snippet.empty()) out += "   " + EscapeTelegram(Cut(s.snippet, 120)) + "\n";
      // The label and the target need different escaping. SafeLinkTarget decides the address
      // first, and its result is then quoted for the link syntax.
      out += "   [" + EscapeTelegram(s.domain) + "](" + EscapeTelegramURL(SafeLinkTarget(s.url)) +
             ")\n\n";
    }
  }
  out += "_" + Num(r.total_sources) + " sources from " +
         EscapeTelegram(Join(r.engines_used, ", ")) + "_";
  return out;
}

std::string Discord(const AggregatedResults& r, const FormatOptions& o) {
  std::string out = "**Search: " + Cut(r.query, 50) + "**\n\n";
  if (ShowSummary(r, o)) out += Cut(Summary(r), 300) + "\n\n";
  const size_t shown = std::min<size_t>(r.results.size(), 5);
  for (size_t i = 0; i < shown; ++i) {
    const SearchResult& s = r.results[i];
    // The title is cut before SafeLink adds its markup, so the 50 characters are title text and
    // the link stays whole.
    out += "**" + Num(i + 1) + ". " + SafeLink(Cut(s.title, 50), s.url) + "**\n";
    if (!s.snippet.empty()) out += "> " + Cut(s.snippet, 100) + "\n";
    // The blank line ends the "> " quote; without it the next title could be read as part of the
    // quote.
    out += "\n";
  }
  out += "*" + Num(r.total_sources) + " sources via " + Join(r.engines_used, ", ") + "*";
  return out;
}

std::string CLI(const AggregatedResults& r, const FormatOptions& o) {
  std::string rule;
  // The rule character takes several bytes in UTF-8, so it is appended as a string sixty times
  // rather than filled in as a char.
  for (int i = 0; i < 60; ++i) rule += "─";
  std::string out = "Search: " + r.query + "\n" + rule + "\n\n";
  if (ShowSummary(r, o)) out += Summary(r) + "\n\n" + rule + "\n\n";
  // Query, summary and titles are printed in full here; only the snippets are cut and the list
  // stops at ten.
  const size_t shown = std::min<size_t>(r.results.size(), 10);
  for (size_t i = 0; i < shown; ++i) {
    const SearchResult& s = r.results[i];
    out += "[" + Num(i + 1) + "] " + s.title + "\n";
    out += "    " + PlainURL(s.url) + "\n";
    if (!s.snippet.empty()) out += "    " + Cut(s.snippet, 150) + "\n";
    out += "\n";
  }
  out += rule + "\n" + Num(r.total_sources) + " sources via " + Join(r.engines_used, ", ") +
         " · " + Num(r.duration_ms) + "ms\n";
  return out;
}

std::string Web(const AggregatedResults& r, const FormatOptions& o) {
  std::string out = "## Search: " + r.query + "\n\n";
  if (ShowSummary(r, o)) out += Summary(r) + "\n\n";
  if (!r.results.empty()) {
    out += "### Key Findings\n\n";
    const size_t shown = std::min<size_t>(r.results.size(), 5);
    for (size_t i = 0; i < shown; ++i) {
      const SearchResult& s = r.results[i];
      // An entry stays on one line even without a snippet, in which case it ends after the dash.
      out += "- **" + SafeLink(s.title, s.url) + "** — " + Cut(s.snippet, 150) + "\n";
    }
    out += "\n";
  }
  // An empty citation list drops the whole section, so no table header is left without rows.
  if (o.include_citations && !r.citations.empty()) {
    out += "### Sources\n\n";
    out += "| # | Source | Domain | Relevance |\n";
    out += "|---|--------|--------|----------|\n";
    const size_t shown = std::min<size_t>(r.citations.size(), 10);
    for (size_t i = 0; i < shown; ++i) {
      const Citation& c = r.citations[i];
      // The stars look up the raw citation address, because results hold raw addresses too; the
      // link and domain columns use the filtered forms.
      out += "| [" + Num(c.index) + "] | " + SafeLink(Cut(c.title, 40), c.url) + " | " +
             DomainOf(c.url) + " | " + Stars(r.results, c.url) + " |\n";
    }
    out += "\n";
  }
  out += "---\n*Searched " + Num(r.total_sources) + " sources via " + Join(r.engines_used, ", ") +
         " in " + Num(r.duration_ms) + "ms*\n";
  return out;
}

std::string Email(const AggregatedResults& r, const FormatOptions& o) {
  std::string out = "<!DOCTYPE html>\n<html><head><meta charset=\"UTF-8\"></head><body>\n";
  out += "<div style=\"font-family: Arial, sans-serif; max-width: 600px; margin: 0 auto;\">\n";
  out += "<h1 style=\"color: #333;\">Search: " + EscapeHTML(r.query) + "</h1>\n";
  if (ShowSummary(r, o)) out += "<p>" + EscapeHTML(Summary(r)) + "</p>\n";
  if (!r.results.empty()) {
    out += "<h2 style=\"color: #555;\">Key Findings</h2>\n<ol>\n";
    const size_t shown = std::min<size_t>(r.results.size(), 10);
    for (size_t i = 0; i < shown; ++i) {
      const SearchResult& s = r.results[i];
      // Two steps with different jobs: SafeLinkTarget settles which address may be linked, then
      // EscapeHTML makes it fit the attribute, turning "x=1&y=2" into "x=1&amp;y=2".
      out += "<li><a href=\"" + EscapeHTML(SafeLinkTarget(s.url)) + "\" style=\"color: #1a73e8;\">" +
             EscapeHTML(s.title) + "</a>";
      if (!s.snippet.empty()) {
        // Cut before escaping, so 150 counts characters of the snippet and an entity such as
        // "&amp;" is never broken in two.
        out += "<br><span style=\"color: #666;\">" + EscapeHTML(Cut(s.snippet, 150)) + "</span>";
      }
      out += "</li>\n";
    }
    out += "</ol>\n";
  }
  out += "<hr style=\"border: 1px solid #eee; margin: 20px 0;\">\n";
  std::vector<std::string> engines;
  for (const std::string& e : r.engines_used) engines.push_back(EscapeHTML(e));
  out += "<p style=\"color: #999; font-size: 12px;\">Searched " + Num(r.total_sources) +
         " sources via " + Join(engines, ", ") + "</p>\n";
  out += "</div></body></html>";
  return out;
}

// Formats in the time zone of the process, so the same instant can give another date on a host set
// to another zone.
std::string LocalTime(std::chrono::system_clock::time_point t, const char* format) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the caller's own struct, where localtime would use a shared buffer that
  // parallel Format calls could overwrite.
  localtime_r(&secs, &tm);
  char buf[32];
  // strftime returns 0 when the text does not fit, which would give an empty string. The longest
  // format used here, "%Y-%m-%d %H:%M:%S", needs 19 characters for a four-digit year.
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string File(const AggregatedResults& r, const FormatOptions& o,
                 std::chrono::system_clock::time_point now) {
  std::string out = "# Search Results: " + r.query + "\n\n";
  // Both dates in the document come from the same `now`, so the header and the footer cannot fall
  // on different days.
  out += "**Date:** " + LocalTime(now, "%Y-%m-%d") + "\n";
  out += "**Sources:** " + Num(r.total_sources) + " sources from " + Join(r.engines_used, ", ") +
         "\n";
  out += "**Style:** " + o.style + "\n\n";
  out += "---\n\n## Executive Summary\n\n";
  // This section is always written and does not look at include_summary, so it tests the list
  // itself and falls back to a fixed sentence.
  out += r.summaries.empty() ? std::string("Search results for the query are presented below.")
                             : Summary(r);
  out += "\n\n## Results\n\n";
  // The file has no cap on results or citations and cuts no field; only max_length can shorten it.
  for (size_t i = 0; i < r.results.size(); ++i) {
    const SearchResult& s = r.results[i];
    out += "### " + Num(i + 1) + ". " + s.title + "\n\n";
    out += "**URL:** " + PlainURL(s.url) + "\n";
    out += "**Source:** " + s.source + "\n\n";
    if (!s.snippet.empty()) out += "> " + s.snippet + "\n\n";
    if (o.style == kStyleComprehensive && !s.content.empty()) out += s.content + "\n\n";
  }
  out += "## Sources\n\n";
  for (const Citation& c : r.citations) {
    out += Num(c.index) + ". \"" + c.title + ".\" *" + DomainOf(c.url) + "*. " + PlainURL(c.url) +
           "\n";
  }
  out += "\n---\n";
  out += "*Generated by Ostrel on " + LocalTime(now, "%Y-%m-%d %H:%M:%S") + " · " +
         Num(r.duration_ms) + "ms*\n";
  return out;
}

}  // namespace

std::string TruncateString(std::string_view s, int n) {
  if (n <= 0) return {};
  // The cast is valid only because zero and negative values have returned above; -1 would
  // otherwise become a huge limit.
  const size_t limit = static_cast<size_t>(n);
  if (utf8::CodePointCount(s) <= limit) return std::string(s);
  // With fewer than four characters the dots would leave no room for text, so n = 3 gives "abc"
  // for "abcdef", while n = 4 gives "a...".
  if (n < 4) return std::string(utf8::TruncateCodePoints(s, limit));
  std::string out(utf8::TruncateCodePoints(s, limit - 3));
  out.append("...");
  return out;
}

std::string ExtractDomain(std::string_view url) {
  if (url.starts_with("https://")) url.remove_prefix(8);
  if (url.starts_with("http://")) url.remove_prefix(7);
  if (url.starts_with("www.")) url.remove_prefix(4);
  const size_t slash = url.find('/');
  // A slash at position 0 is not a cut point, as that would leave nothing: "/leading/slash" comes
  // back whole.
  if (slash != std::string_view::npos && slash > 0) url = url.substr(0, slash);
  return std::string(url);
}

Formatter::Formatter(log::Logger logger, Clock& clock)
    : log_(logger.Component("search.formatter")), clock_(&clock) {}

Result<FormattedResult> Formatter::Format(const Context& /*ctx*/, const AggregatedResults* results,
                                          const FormatOptions& opts) const {
  FormattedResult out;
  // Returns before the length check, so the notice is never shortened, and the citations stay
  // empty.
  if (results == nullptr) {
    out.content = std::string(kNoResults);
    out.content_type = "text/plain";
    return out;
  }
  // Names are compared exactly, so "CLI" is not "cli" and falls through to the web renderer.
  const std::string& ch = opts.channel_type;
  if (ch == "cli" || ch == "stdio") {
    out.content = CLI(*results, opts);
    out.content_type = "text/plain";
  } else if (ch == "file") {
    out.content = File(*results, opts, clock_->Now());
    out.content_type = "text/markdown";
  } else if (ch == "email") {
    out.content = Email(*results, opts);
    out.content_type = "text/html";
  } else if (ch == "discord") {
    out.content = Discord(*results, opts);
    out.content_type = "text/markdown";
  } else if (ch == "telegram") {
    out.content = Telegram(*results, opts);
    out.content_type = "text/markdown";
  } else if (ch == "whatsapp") {
    out.content = WhatsApp(*results, opts);
    out.content_type = "text/plain";
  } else {
    out.content = Web(*results, opts);
    out.content_type = "text/markdown";
  }
  // The sign is tested before the cast, which would turn a negative limit into a huge one. The cut
  // applies to the finished text, so the footer goes first, and `truncated` is set only when
  // something was removed.
  if (opts.max_length > 0 &&
      utf8::CodePointCount(out.content) > static_cast<size_t>(opts.max_length)) {
    out.content = TruncateString(out.content, opts.max_length);
    out.truncated = true;
  }
  // The full list, even when the renderer showed only some of the citations or the cut removed
  // them.
  out.citations = results->citations;
  return out;
}

}  // namespace ostrel::search::formatter
