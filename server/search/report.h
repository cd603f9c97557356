#pragma once

// Markdown output of search results: SafeLink, the one way a result's address
// becomes a Markdown link, and BuildReport, the research report. Addresses
// come from web pages and search engines, so a link only ever points at an
// http or https address, and link text cannot end the link early. Pure
// functions, safe from any thread.

#include <string>
#include <string_view>

#include "server/search/search.h"

namespace ostrel::search {

// The link target for `url`: the address itself when its scheme is http or
// https (in any case), with "(", ")", space, "<", ">" and control characters
// percent-encoded so it cannot end the link; "#" for any other address.
std::string SafeLinkTarget(std::string_view url);

// `text` with "\", "[" and "]" backslash-escaped, so it stays inside the
// brackets of a link.
std::string EscapeLinkText(std::string_view text);

// "[text](target)" from EscapeLinkText and SafeLinkTarget.
std::string SafeLink(std::string_view text, std::string_view url);

// The Markdown research report on `topic`: title, the first engine summary
// (or a stock sentence), the first 10 results with their source link and
// snippet, and every citation as a numbered link.
std::string BuildReport(std::string_view topic, const AggregatedResults& results);

}  // namespace ostrel::search
