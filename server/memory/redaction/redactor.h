#pragma once

// RegexRedactor replaces personal data that must not be kept in long-term
// memory (payment card numbers, US social security numbers, e-mail
// addresses, US phone numbers, IPv4 addresses) by fixed placeholders. The
// rules run in a fixed order, each over the text the earlier ones left, so a
// span replaced once is never matched again (a 16-digit card number counts
// as a card, not as a phone number).
//
// Read-only after construction: Redact is safe from any thread.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/memory/memory.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace ostrel::memory::redaction {

// One rule: a compiled expression, its literal placeholder and its name.
struct Pattern {
  std::shared_ptr<const re2::RE2> re;  // shared with the default list: immutable
  std::string replacement;
  std::string name;
};

class RegexRedactor;
// A change to a new redactor's pattern list, applied by New in order.
using Option = std::function<void(RegexRedactor&)>;

class RegexRedactor final : public Redactor {
 public:
  // memory::Redactor
  // The redacted text and the number of replacements. Never fails.
  std::pair<std::string, int> Redact(std::string_view text) const override;

  // The names of the patterns, in order.
  std::vector<std::string> PatternNames() const;

  // The pattern list, for options.
  std::vector<Pattern>& patterns() { return patterns_; }

 private:
  friend std::unique_ptr<RegexRedactor> New(std::vector<Option> options);
  RegexRedactor() = default;
  std::vector<Pattern> patterns_;
};

// A redactor with its own copy of the default patterns ("credit_card",
// "ssn", "email", "phone_us", "ipv4"), then `options` applied in order.
std::unique_ptr<RegexRedactor> New(std::vector<Option> options = {});

}  // namespace ostrel::memory::redaction
