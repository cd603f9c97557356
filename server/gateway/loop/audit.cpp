#include "server/gateway/loop/audit.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "lib/runtime/json.h"
#include "lib/runtime/text.h"

namespace ostrel::gateway::loop {
namespace {

constexpr std::array<std::string_view, 10> kSensitiveKeys = {
    "password", "passwd", "pwd", "token", "secret", "api_key", "apikey", "authorization", "auth", "key"};

// `value` with every text (not the keys) replaced by `map(text)`.
nlohmann::json MapTexts(const nlohmann::json& value, const std::function<nlohmann::json(const std::string&)>& map) {
  if (value.is_string()) return map(value.get_ref<const std::string&>());
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, member] : value.items()) out[key] = MapTexts(member, map);
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const nlohmann::json& element : value) out.push_back(MapTexts(element, map));
    return out;
  }
  return value;
}

// `value` with every text longer than `max_len` bytes cut to a character
// boundary at most that long, "..." appended.
nlohmann::json CutLongTexts(const nlohmann::json& value, size_t max_len) {
  return MapTexts(value, [max_len](const std::string& text) -> nlohmann::json {
    if (text.size() <= max_len) return text;
    size_t end = max_len;
    // Back off continuation bytes so no UTF-8 sequence is split.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end) + "...";
  });
}

// The shortest cut length tried before the summary's end is cut instead.
constexpr size_t kApprovalMinCut = 16;

// Keys whose text names a file or directory.
bool IsPathKey(std::string_view key) {
  std::string lower(key);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.ends_with("path") || lower == "file" || lower == "filename" || lower == "dir" ||
         lower == "directory" || lower == "cwd";
}

// The first at most `max` bytes of `text`, backed off to a character
// boundary.
std::string_view Prefix(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// `value` with every text longer than `max_len` bytes cut, except under a
// path key (`whole`), each cut one marked with its whole size.
nlohmann::json CutForApproval(const nlohmann::json& value, size_t max_len, bool whole) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (whole || text.size() <= max_len) return value;
    return std::string(Prefix(text, max_len)) + "... (" + std::to_string(text.size()) + " bytes)";
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, member] : value.items()) out[key] = CutForApproval(member, max_len, whole || IsPathKey(key));
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const nlohmann::json& element : value) out.push_back(CutForApproval(element, max_len, whole));
    return out;
  }
  return value;
}

// The longest text in `value`, in bytes.
size_t LongestText(const nlohmann::json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>().size();
  size_t longest = 0;
  if (value.is_structured()) {
    for (const nlohmann::json& member : value) longest = std::max(longest, LongestText(member));
  }
  return longest;
}

size_t EscapedSize(std::string_view text) { return EscapeHTMLString(text).size(); }

}  // namespace

bool IsSensitiveKey(std::string_view key) {
  std::string lower(key);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view name : kSensitiveKeys) {
    if (lower == name) return true;
  }
  return false;
}

nlohmann::json RedactSecrets(const nlohmann::json& value) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, member] : value.items()) {
      out[key] = IsSensitiveKey(key) ? nlohmann::json(kRedacted) : RedactSecrets(member);
    }
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const nlohmann::json& element : value) out.push_back(RedactSecrets(element));
    return out;
  }
  return value;
}

std::string ParamsSummaryForAudit(const nlohmann::json& args, int max_len, const TextRedactor& redact) {
  if (args.is_null() || (args.is_object() && args.empty())) return "{}";
  nlohmann::json redacted = RedactSecrets(args);
  if (redact) redacted = MapTexts(redacted, [&redact](const std::string& text) { return redact(text); });
  std::string text = json::MarshalGo(redacted);
  if (max_len > 0 && text.size() > static_cast<size_t>(max_len)) {
    text.resize(static_cast<size_t>(max_len));
    text += "...";
  }
  return text;
}

std::string ArgsSummaryForJudge(const nlohmann::json& args, int max_value_len) {
  if (args.is_null() || (args.is_object() && args.empty())) return "{}";
  nlohmann::json redacted = RedactSecrets(args);
  if (max_value_len > 0) redacted = CutLongTexts(redacted, static_cast<size_t>(max_value_len));
  return json::MarshalGo(redacted);
}

std::string ArgsSummaryForApproval(const nlohmann::json& args, size_t budget) {
  if (args.is_null() || (args.is_object() && args.empty())) return "{}";
  const nlohmann::json redacted = RedactSecrets(args);
  const auto render = [&](size_t max_len) { return json::MarshalGoText(CutForApproval(redacted, max_len, false)); };
  std::string text = render(LongestText(redacted));
  if (EscapedSize(text) <= budget) return text;

  // The longest cut length that fits, by bisection: a longer cut never
  // makes the summary shorter.
  size_t lo = kApprovalMinCut, hi = LongestText(redacted);
  text = render(lo);
  if (EscapedSize(text) <= budget) {
    while (hi - lo > 1) {
      const size_t mid = lo + (hi - lo) / 2;
      std::string candidate = render(mid);
      if (EscapedSize(candidate) <= budget) {
        lo = mid;
        text = std::move(candidate);
      } else {
        hi = mid;
      }
    }
    return text;
  }
  // Even short cuts do not fit: the end goes.
  size_t keep = text.size();
  while (keep > 0 && EscapedSize(std::string(Prefix(text, keep)) + "...") > budget) keep = keep * 9 / 10;
  return std::string(Prefix(text, keep)) + "...";
}

}  // namespace ostrel::gateway::loop
