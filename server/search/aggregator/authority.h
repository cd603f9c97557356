#pragma once

// How much a source domain is trusted, from 0 to 1. The aggregator asks a
// DomainAuthority for every result; without one it uses the built-in tables
// of well-known documentation, news, science and developer sites.

#include <string_view>

namespace ostrel::search::aggregator {

// Implementations must be safe from any thread.
class DomainAuthority {
 public:
  virtual ~DomainAuthority() = default;
  virtual double Score(std::string_view domain) const = 0;
};

// The built-in scorer, for a domain lower-cased and trimmed: 0.5 when empty;
// 0.95 for government and academic hosts; the score of a listed host (exact
// match only); the score of a listed hosting platform's sub-domains; 0.1 for
// hosts that look like SEO, article-farm or affiliate sites; else 0.5.
// Stateless, safe from any thread.
class BuiltinAuthority final : public DomainAuthority {
 public:
  double Score(std::string_view domain) const override;
};

}  // namespace ostrel::search::aggregator
