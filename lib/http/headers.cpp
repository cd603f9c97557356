/*
 * Implements a header list as a linear vector in which each lookup scans from the front and
 * compares names through SameHeaderName. Add only appends, so duplicates can build up; Set
 * collapses them into the first match, and Remove drops them all.
 */
#include "lib/http/headers.h"

#include <algorithm>
#include <utility>

namespace ostrel::http {

bool SameHeaderName(std::string_view a, std::string_view b) {
  // Equal lengths also make b[i] below valid for each index of a.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    // Only ASCII A-Z is folded, whatever the locale: 'C' becomes 'c', while '-' and bytes above
    // 127 must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void Headers::Add(std::string name, std::string value) {
  fields_.push_back(Field{std::move(name), std::move(value)});
}

void Headers::Set(std::string name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Field& f) { return SameHeaderName(f.name, name); });
  if (first == fields_.end()) {
    Add(std::move(name), std::move(value));
    return;
  }
  first->name = std::move(name);
  first->value = std::move(value);
  // `name` has been moved from, so the comparison has to use the stored copy. The scan starts
  // after `first`, which keeps this reference intact while later elements shift.
  const std::string& kept = first->name;
  // Erase the later duplicates; `first` stays valid because only later
  // elements move.
  auto tail = std::remove_if(std::next(first), fields_.end(),
                             [&](const Field& f) { return SameHeaderName(f.name, kept); });
  fields_.erase(tail, fields_.end());
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return SameHeaderName(f.name, name); });
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return SameHeaderName(f.name, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (SameHeaderName(f.name, name)) return f.value;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> values;
  for (const Field& f : fields_) {
    if (SameHeaderName(f.name, name)) values.push_back(f.value);
  }
  return values;
}

}  // namespace ostrel::http
