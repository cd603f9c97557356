#pragma once

// NormalizeURL turns a result's address into the form the aggregator compares
// addresses by: http and https count as one scheme, default ports, tracking
// parameters, a final "/" and the fragment are dropped, the remaining query
// is written sorted by name, and the whole text is lower-cased. Parsing and
// writing follow the rules of Go's net/url, so addresses that Go rejects fall
// back to their lower-cased text. Pure function, safe from any thread.

#include <string>
#include <string_view>

namespace ostrel::search::aggregator {

std::string NormalizeURL(std::string_view raw);

}  // namespace ostrel::search::aggregator
