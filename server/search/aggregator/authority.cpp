#include "server/search/aggregator/authority.h"

#include <iterator>
#include <string>
#include <utility>

#include "lib/runtime/text.h"
#include "server/search/search.h"

namespace ostrel::search::aggregator {
namespace {

struct Scored {
  std::string_view name;
  double score;
};

// Hosts with a known standing, matched as the whole host name.
constexpr Scored kExactDomains[] = {
    // Official documentation of languages, frameworks and platforms.
    {"docs.python.org", 0.95},
    {"developer.mozilla.org", 0.95},
    {"go.dev", 0.95},
    {"doc.rust-lang.org", 0.95},
    {"docs.oracle.com", 0.95},
    {"learn.microsoft.com", 0.95},
    {"developer.apple.com", 0.95},
    {"kubernetes.io", 0.95},
    {"nodejs.org", 0.9},
    {"react.dev", 0.9},
    {"docs.djangoproject.com", 0.9},
    {"www.typescriptlang.org", 0.9},
    {"en.cppreference.com", 0.9},
    {"docs.docker.com", 0.9},
    {"www.postgresql.org", 0.9},
    {"ruby-doc.org", 0.9},
    {"kotlinlang.org", 0.9},
    {"angular.dev", 0.9},
    {"developer.android.com", 0.9},
    // Package registries.
    {"pypi.org", 0.85},
    {"www.npmjs.com", 0.85},
    {"crates.io", 0.85},
    // News agencies and major newspapers.
    {"www.reuters.com", 0.9},
    {"apnews.com", 0.9},
    {"www.bbc.com", 0.9},
    {"www.nytimes.com", 0.9},
    {"www.theguardian.com", 0.85},
    {"www.washingtonpost.com", 0.85},
    {"www.wsj.com", 0.85},
    {"www.ft.com", 0.85},
    // Science journals and magazines.
    {"www.nature.com", 0.9},
    {"www.science.org", 0.9},
    {"www.scientificamerican.com", 0.85},
    // Technology and business press.
    {"arstechnica.com", 0.85},
    {"www.wired.com", 0.85},
    {"www.bloomberg.com", 0.85},
    {"techcrunch.com", 0.8},
    {"www.theverge.com", 0.8},
    {"www.economist.com", 0.8},
    {"www.zdnet.com", 0.75},
    // An encyclopedia and question-and-answer sites.
    {"en.wikipedia.org", 0.8},
    {"stackoverflow.com", 0.8},
    {"superuser.com", 0.8},
    {"serverfault.com", 0.8},
    // Code hosting and programmer news.
    {"github.com", 0.75},
    {"gitlab.com", 0.75},
    {"bitbucket.org", 0.75},
    {"news.ycombinator.com", 0.75},
    // Developer blogging platforms.
    {"dev.to", 0.65},
    {"hashnode.com", 0.6},
    // Cloud providers' documentation.
    {"docs.aws.amazon.com", 0.9},
    {"cloud.google.com", 0.9},
    {"azure.microsoft.com", 0.9},
    {"docs.digitalocean.com", 0.9},
    // Scholarly indexes and professional societies.
    {"arxiv.org", 0.9},
    {"www.ieee.org", 0.9},
    {"dl.acm.org", 0.85},
    {"scholar.google.com", 0.85},
    {"www.semanticscholar.org", 0.8},
    {"www.jstor.org", 0.8},
};

static_assert(std::size(kExactDomains) == 60);

// Hosting platforms, matched on their sub-domains only (each starts with
// "."); no suffix ends another.
constexpr Scored kSuffixes[] = {
    {".readthedocs.io", 0.85}, {".gitbook.io", 0.75},    // documentation hosts
    {".substack.com", 0.65},   {".notion.site", 0.65},   // notes and newsletters
    {".medium.com", 0.6},      {".wordpress.com", 0.6},  // blogs
    {".github.io", 0.55},      {".netlify.app", 0.55},   // static sites
};

// Fragments of SEO, article-farm and affiliate hosts.
constexpr std::string_view kLowQualityMarkers[] = {
    "seo-",          "-seo.",    "article-directory", "free-articles", "affiliate-",
    "ezinearticles", "hubpages", "articlesbase",      "clickbank",
};

}  // namespace

double BuiltinAuthority::Score(std::string_view domain) const {
  const std::string d = LowerUnicode(TrimSpace(domain));
  if (d.empty()) return 0.5;
  if (d.ends_with(".gov") || d.ends_with(".gov.uk")) return 0.95;
  if (d.ends_with(".edu") || d.ends_with(".ac.uk")) return 0.95;
  for (const Scored& e : kExactDomains) {
    if (d == e.name) return e.score;
  }
  for (const Scored& s : kSuffixes) {
    if (d.ends_with(s.name)) return s.score;
  }
  for (std::string_view marker : kLowQualityMarkers) {
    if (d.find(marker) != std::string::npos) return 0.1;
  }
  return 0.5;
}

}  // namespace ostrel::search::aggregator
