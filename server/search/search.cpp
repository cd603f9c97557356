/*
 * Validates search and research requests, maps option strings to known values, and derives the key
 * and lifetime of a cached answer. Both validators collect failures in a list that Combined turns
 * into one Status, so a caller sees every broken rule at once. The parsers never fail; unknown
 * text becomes a default. GenerateCacheKey doesn't call them, so an empty depth and "medium" give
 * different keys unless the caller parses first.
 */
#include "server/search/search.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <utility>

#include "lib/runtime/text.h"
#include "lib/runtime/utf8.h"

namespace ostrel::search {
namespace {

// The collected failures as one error (messages in order, one per line), or
// success when there are none.
Status Combined(std::vector<Error> failures) {
  if (failures.empty()) return OkStatus();
  // A lone failure is returned as it is; joining is only for two or more.
  if (failures.size() == 1) return Fail(std::move(failures.front()));
  return Fail(Error::Join(std::move(failures)));
}

// One domain entry: an empty entry passes; control characters come before
// the length check, and an entry gives at most one message.
void CheckDomain(std::string_view domain, std::vector<Error>& failures) {
  if (domain.empty()) return;
  // The explicit length 4 is needed because the set starts with a NUL. Built from the literal
  // alone, the view would be empty and nothing would match.
  if (domain.find_first_of(std::string_view("\0\r\n\t", 4)) != std::string_view::npos) {
    failures.emplace_back("domain contains invalid characters");
  } else if (domain.size() > 253) {
    failures.emplace_back("domain exceeds maximum length");
  }
}

// The query as the cache key sees it: trimmed, lower-cased, every run of
// spaces, tabs and line feeds made one space. Other white space (a carriage
// return) stays, so it makes a different key.
std::string NormaliseQuery(std::string_view query) {
  const std::string lowered = LowerUnicode(TrimSpace(query));
  std::string collapsed;
  collapsed.reserve(lowered.size());
  bool in_run = false;
  // Going byte by byte is sound in UTF-8, since the bytes of a multi-byte character never equal a
  // space, tab or line feed. For "a \t b" the first blank is written and the other two are
  // skipped, giving "a b".
  for (char c : lowered) {
    if (c == ' ' || c == '\t' || c == '\n') {
      if (!in_run) collapsed.push_back(' ');
      in_run = true;
    } else {
      collapsed.push_back(c);
      in_run = false;
    }
  }
  return std::string(TrimSpace(collapsed));
}

}  // namespace

// The qualification matters: a plain LowerUnicode here would find this function again and recurse
// without end.
std::string LowerUnicode(std::string_view s) { return ostrel::LowerUnicode(s); }

// Rate limits and rejected keys are not in the list, so they count as final.
bool IsRetryable(const Error& err) {
  return Is(err, kErrEngineTimeout) || Is(err, kErrEngineUnavailable);
}

SearchUsage SearchUsage::Add(const SearchUsage& other) const {
  return SearchUsage{
      .input_tokens = input_tokens + other.input_tokens,
      .output_tokens = output_tokens + other.output_tokens,
      .search_calls = search_calls + other.search_calls,
      .est_cost_usd = est_cost_usd + other.est_cost_usd,
  };
}

ResearchPlan ResearchConfig(std::string_view depth) {
  if (depth == kResearchQuick) return {.rounds = 2, .sources = 10};
  if (depth == kResearchComprehensive) return {.rounds = 5, .sources = 20};
  return {.rounds = 3, .sources = 15};
}

// An empty depth also becomes "medium", so a caller that must tell "not stated" apart has to look
// before parsing.
SearchDepth ParseSearchDepth(std::string_view s) {
  if (s == kDepthLow || s == kDepthHigh) return std::string(s);
  return std::string(kDepthMedium);
}

// An unknown value turns into "any time", which widens the search rather than rejecting it.
RecencyFilter ParseRecency(std::string_view s) {
  if (s == kRecencyHour || s == kRecencyDay || s == kRecencyWeek || s == kRecencyMonth) {
    return std::string(s);
  }
  return {};
}

ResearchDepth ParseResearchDepth(std::string_view s) {
  if (s == kResearchQuick || s == kResearchComprehensive) return std::string(s);
  return std::string(kResearchStandard);
}

ReportStyle ParseReportStyle(std::string_view s) {
  if (s == kStyleBrief || s == kStyleComprehensive) return std::string(s);
  return std::string(kStyleStandard);
}

Status Validate(const SearchRequest& req, int max_query_length) {
  std::vector<Error> failures;
  const std::string_view query = TrimSpace(req.query);
  if (query.empty()) failures.emplace_back("query is required");
  // The length is in bytes after trimming, so " abcdefghij " passes a limit of 10. Testing for a
  // positive limit first keeps a negative one from becoming a huge size_t.
  if (max_query_length > 0 && query.size() > static_cast<size_t>(max_query_length)) {
    failures.emplace_back("query exceeds maximum length");
  }
  if (req.max_results < 0) failures.emplace_back("max_results must be non-negative");
  for (const std::string& d : req.domain_filter) CheckDomain(d, failures);
  for (const std::string& d : req.domain_exclude) CheckDomain(d, failures);
  return Combined(std::move(failures));
}

Status Validate(const ResearchRequest& req) {
  std::vector<Error> failures;
  if (TrimSpace(req.topic).empty()) failures.emplace_back("topic is required");
  // Unlike the query check, this counts the untrimmed topic: "x" followed by 5000 spaces is 5001
  // bytes and fails.
  if (req.topic.size() > 5000) failures.emplace_back("topic exceeds maximum length");
  if (req.max_rounds < 0) failures.emplace_back("max_rounds must be non-negative");
  if (req.max_sources < 0) failures.emplace_back("max_sources must be non-negative");
  const std::string& f = req.output_format;
  if (!f.empty() && f != "chat" && f != "markdown_file" && f != "email") {
    failures.emplace_back("output_format must be 'chat', 'markdown_file', or 'email'");
  }
  if (f == "markdown_file" && TrimSpace(req.output_path).empty()) {
    failures.emplace_back("output_path is required when output_format is 'markdown_file'");
  }
  // A plain substring test, applied for every output format, so "notes/a..b.md" is refused as
  // well.
  if (req.output_path.find("..") != std::string::npos) {
    failures.emplace_back("output_path cannot contain path traversal");
  }
  return Combined(std::move(failures));
}

std::string GenerateCacheKey(std::string_view engine, const SearchRequest& req) {
  std::string key;
  // The separators are written even around empty parts, so each part keeps its place. Depth "low"
  // and recency "week" give "brave|rust async runtime|low|week" before hashing.
  key.append(engine).append("|");
  key.append(NormaliseQuery(req.query)).append("|");
  key.append(req.search_depth).append("|");
  key.append(req.recency);
  if (!req.domain_filter.empty()) {
    // Sorted in a copy, as the request is const, so that the order of domains doesn't matter.
    // Duplicates are kept and do change the key.
    std::vector<std::string> domains = req.domain_filter;
    std::sort(domains.begin(), domains.end());
    key.append("|domains:");
    for (size_t i = 0; i < domains.size(); ++i) {
      if (i > 0) key.push_back(',');
      key.append(domains[i]);
    }
  }
  return Sha256Hex(key);
}

std::chrono::nanoseconds TTLForRecency(std::string_view recency) {
  using namespace std::chrono_literals;
  if (recency == kRecencyHour) return 15min;
  if (recency == kRecencyDay) return 1h;
  if (recency == kRecencyWeek) return 6h;
  return 24h;
}

}  // namespace ostrel::search
