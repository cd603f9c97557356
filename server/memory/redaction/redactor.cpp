#include "server/memory/redaction/redactor.h"

#include <re2/re2.h>

namespace ostrel::memory::redaction {
namespace {

// Compiled once; every redactor copies the list (sharing the immutable
// expressions), so an option changing one redactor never reaches another.
const std::vector<Pattern>& Defaults() {
  static const std::vector<Pattern>* const defaults = [] {
    auto compile = [](const char* expr) {
      return std::make_shared<const re2::RE2>(expr);
    };
    return new std::vector<Pattern>{
        {compile(R"(\b(?:\d{4}[-\s]?){3}\d{4}\b)"), "[CREDIT_CARD_REDACTED]", "credit_card"},
        {compile(R"(\b\d{3}-\d{2}-\d{4}\b)"), "[SSN_REDACTED]", "ssn"},
        {compile(R"(\b[a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,}\b)"), "[EMAIL_REDACTED]",
         "email"},
        {compile(R"(\b(?:\+1[-.\s]?)?(?:\(?\d{3}\)?[-.\s]?)?\d{3}[-.\s]?\d{4}\b)"),
         "[PHONE_REDACTED]", "phone_us"},
        {compile(R"(\b(?:25[0-5]|2[0-4]\d|[01]?\d\d?)\.(?:25[0-5]|2[0-4]\d|[01]?\d\d?)\.)"
                 R"((?:25[0-5]|2[0-4]\d|[01]?\d\d?)\.(?:25[0-5]|2[0-4]\d|[01]?\d\d?)\b)"),
         "[IP_REDACTED]", "ipv4"},
    };
  }();
  return *defaults;
}

// Every default rule needs a digit or an "@".
bool MayHoldPersonalData(std::string_view text) {
  for (char c : text) {
    if (c == '@' || (c >= '0' && c <= '9')) return true;
  }
  return false;
}

// Replaces every non-overlapping match of `re`, left to right, by the
// literal `replacement` (GlobalReplace would read backslashes in it).
int ReplaceAll(std::string& text, const re2::RE2& re, std::string_view replacement) {
  std::string out;
  int count = 0;
  const absl::string_view whole(text.data(), text.size());
  absl::string_view match;
  size_t pos = 0;
  while (pos <= whole.size() &&
         re.Match(whole, pos, whole.size(), re2::RE2::UNANCHORED, &match, 1)) {
    const size_t start = static_cast<size_t>(match.data() - whole.data());
    out.append(whole.data() + pos, start - pos);
    out.append(replacement);
    ++count;
    if (match.empty()) {  // never loop on an empty match
      if (start < whole.size()) out.push_back(whole[start]);
      pos = start + 1;
    } else {
      pos = start + match.size();
    }
  }
  if (count == 0) return 0;
  if (pos < whole.size()) out.append(whole.data() + pos, whole.size() - pos);
  text = std::move(out);
  return count;
}

}  // namespace

std::pair<std::string, int> RegexRedactor::Redact(std::string_view text) const {
  std::string out(text);
  if (text.empty() || !MayHoldPersonalData(text)) return {std::move(out), 0};
  int count = 0;
  for (const Pattern& p : patterns_) count += ReplaceAll(out, *p.re, p.replacement);
  return {std::move(out), count};
}

std::vector<std::string> RegexRedactor::PatternNames() const {
  std::vector<std::string> names;
  names.reserve(patterns_.size());
  for (const Pattern& p : patterns_) names.push_back(p.name);
  return names;
}

std::unique_ptr<RegexRedactor> New(std::vector<Option> options) {
  std::unique_ptr<RegexRedactor> r(new RegexRedactor());
  r->patterns_ = Defaults();
  for (const Option& option : options) option(*r);
  return r;
}

}  // namespace ostrel::memory::redaction
