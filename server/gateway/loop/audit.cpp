#include "server/gateway/loop/audit.h"

#include <array>
#include <cctype>

#include "lib/runtime/json.h"

namespace ostrel::gateway::loop {
namespace {

constexpr std::array<std::string_view, 10> kSensitiveKeys = {
    "password", "passwd", "pwd", "token", "secret", "api_key", "apikey", "authorization", "auth", "key"};

// `value` with every text longer than `max_len` bytes cut to a character
// boundary at most that long, "..." appended.
nlohmann::json CutLongTexts(const nlohmann::json& value, size_t max_len) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() <= max_len) return value;
    size_t end = max_len;
    // Back off continuation bytes so no UTF-8 sequence is split.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end) + "...";
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, member] : value.items()) out[key] = CutLongTexts(member, max_len);
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const nlohmann::json& element : value) out.push_back(CutLongTexts(element, max_len));
    return out;
  }
  return value;
}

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

std::string ParamsSummaryForAudit(const nlohmann::json& args, int max_len) {
  if (args.is_null() || (args.is_object() && args.empty())) return "{}";
  std::string text = json::MarshalGo(RedactSecrets(args));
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

}  // namespace ostrel::gateway::loop
