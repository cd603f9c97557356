#include "server/gateway/loop/audit.h"

#include <array>
#include <cctype>

#include "lib/runtime/json.h"

namespace ostrel::gateway::loop {
namespace {

constexpr std::array<std::string_view, 10> kSensitiveKeys = {
    "password", "passwd", "pwd", "token", "secret", "api_key", "apikey", "authorization", "auth", "key"};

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

}  // namespace ostrel::gateway::loop
