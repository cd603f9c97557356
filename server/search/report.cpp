/*
 * Turns search results into Markdown, passing addresses through SafeLinkTarget and link text
 * through EscapeLinkText before SafeLink joins them. BuildReport uses SafeLink for both the source
 * line of a finding and the citation list, so the address rule lives in one place. SchemeOf reads
 * the scheme of an address; text without a valid one gives an empty scheme and ends up as "#".
 */
#include "server/search/report.h"

#include <algorithm>
#include <cstdio>

#include "lib/runtime/text.h"

namespace ostrel::search {
namespace {

// The scheme of an absolute address ("http" from "HTTP://x"), or empty when
// the text does not start with one.
std::string_view SchemeOf(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  for (size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // A scheme starts with a letter; digits, "+", "-" and "." may only follow. The blank in "
    // javascript:x" therefore fails at i = 0 and yields no scheme.
    if (!letter && (i == 0 || !other)) return {};
  }
  return url.substr(0, colon);
}

}  // namespace

std::string SafeLinkTarget(std::string_view url) {
  const std::string_view scheme = SchemeOf(url);
  if (!EqualFoldAscii(scheme, "http") && !EqualFoldAscii(scheme, "https")) return "#";
  std::string out;
  out.reserve(url.size());
  for (char ch : url) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as below 0x20;
    // as unsigned it is 195 and is copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '(' || c == ')' || c == ' ' || c == '<' || c == '>' || c < 0x20 || c == 0x7F) {
      // Room for three characters and the terminator: "(" is 0x28 and becomes "%28".
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out.append(buf);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string EscapeLinkText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '[' || c == ']') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string SafeLink(std::string_view text, std::string_view url) {
  return "[" + EscapeLinkText(text) + "](" + SafeLinkTarget(url) + ")";
}

std::string BuildReport(std::string_view topic, const AggregatedResults& results) {
  std::string out;
  out.append("# Research Report: ").append(topic).append("\n\n");
  out.append("## Summary\n\n");
  if (!results.summaries.empty()) {
    out.append(results.summaries.front().summary);
  } else {
    out.append("Research findings for the topic are presented below.\n");
  }
  out.append("\n\n");
  out.append("## Key Findings\n\n");
  const size_t shown = std::min<size_t>(results.results.size(), 10);
  for (size_t i = 0; i < shown; ++i) {
    const SearchResult& r = results.results[i];
    out.append("### ").append(std::to_string(i + 1)).append(". ").append(r.title).append("\n\n");
    out.append("**Source:** ").append(SafeLink(r.domain, r.url)).append("\n\n");
    if (!r.snippet.empty()) out.append("> ").append(r.snippet).append("\n\n");
  }
  out.append("## Sources\n\n");
  for (const Citation& c : results.citations) {
    // The number is the citation's own index, not its place in the list.
    out.append(std::to_string(c.index)).append(". ").append(SafeLink(c.title, c.url)).append("\n");
  }
  return out;
}

}  // namespace ostrel::search
