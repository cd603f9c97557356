/*
 * Checks that redaction yields the exact text and replacement count, that the default rules keep
 * their order, and that an option stays with the redactor it was given to. Each test builds its
 * redactors through New, which copies the default list and then applies the options. Expected
 * texts are compared whole, so a change to a placeholder or an expression shows up here.
 */
#include "server/memory/redaction/redactor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <string>

namespace ostrel::memory::redaction {
namespace {

TEST(RegexRedactorTest, ReplacesInRuleOrderAndCounts) {
  struct Case {
    std::string name, text, want;
    // Summed over the rules: 2 may be one hit from each of two rules or two hits from one.
    int count;
  };
  const Case cases[] = {
      {"no data", "The meeting is at noon", "The meeting is at noon", 0},
      {"digit no rule matches", "I have been here for 42", "I have been here for 42", 0},
      {"card with spaces", "card 4111 1111 1111 1111 expires", "card [CREDIT_CARD_REDACTED] expires", 1},
      {"card with dashes", "card 4111-1111-1111-1111 expires", "card [CREDIT_CARD_REDACTED] expires", 1},
      {"card digits together", "pay 4111111111111111 now", "pay [CREDIT_CARD_REDACTED] now", 1},
      {"ssn", "ssn 123-45-6789 ok", "ssn [SSN_REDACTED] ok", 1},
      {"card then ssn", "4111-1111-1111-1111 and 123-45-6789",
       "[CREDIT_CARD_REDACTED] and [SSN_REDACTED]", 2},
      {"email", "write to jane.doe+x@example.co.uk soon", "write to [EMAIL_REDACTED] soon", 1},
      {"phone dashed", "call 555-123-4567 now", "call [PHONE_REDACTED] now", 1},
      {"phone ten digits", "call 5551234567 now", "call [PHONE_REDACTED] now", 1},
      // No boundary between the space and "+" or "(": the match starts at the
      // area code, and the prefix stays.
      {"phone plus one", "call +1 (555) 123-4567", "call +1 ([PHONE_REDACTED]", 1},
      {"ipv4", "host 192.168.1.20 is up", "host [IP_REDACTED] is up", 1},
      {"version after letter", "release v1.2.3.4 out", "release v1.2.3.4 out", 0},
      {"date", "on 2024-01-15 we met", "on 2024-01-15 we met", 0},
      {"two emails", "a@b.io, c@d.io", "[EMAIL_REDACTED], [EMAIL_REDACTED]", 2},
      {"email and phone", "mail x@y.com or 555-123-4567", "mail [EMAIL_REDACTED] or [PHONE_REDACTED]", 2},
  };
  const std::unique_ptr<RegexRedactor> r = New();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [text, count] = r->Redact(c.text);
    EXPECT_EQ(text, c.want);
    EXPECT_EQ(count, c.count);
  }
}

TEST(RegexRedactorTest, PatternNamesInOrder) {
  EXPECT_THAT(New()->PatternNames(),
              ::testing::ElementsAre("credit_card", "ssn", "email", "phone_us", "ipv4"));
}

TEST(RegexRedactorTest, OptionsChangeOnlyTheirOwnRedactor) {
  const std::unique_ptr<RegexRedactor> custom = New({[](RegexRedactor& r) {
    // The expression matches a backslash followed by "d", not a digit. The 7 in the input below
    // matches no rule, but gets the text past the digit-or-"@" check that precedes the patterns.
    r.patterns().push_back({std::make_shared<const re2::RE2>(R"(\\d)"), R"(\1&)", "literal"});
  }});
  EXPECT_EQ(custom->PatternNames().size(), 6u);
  // Built after the option ran, so five names show that the shared defaults did not grow.
  EXPECT_EQ(New()->PatternNames().size(), 5u);
  // The placeholder is inserted literally, backslashes and all.
  EXPECT_EQ(custom->Redact(R"(a\d 7)").first, R"(a\1& 7)");
}

}  // namespace
}  // namespace ostrel::memory::redaction
