/*
 * Renders one logged message as ordered JSON and keeps a bounded queue of such messages under one
 * mutex. Append numbers and stores an entry; MessagesSince hands out copies, so a reader can come
 * back with the last number it saw while writers carry on. NotificationSummary touches no log
 * state and derives its line from a method and its raw params.
 */
#include "server/plugin/protocol_log.h"

#include "lib/runtime/gotext.h"
#include "lib/runtime/json.h"

namespace ostrel::plugin {

std::string ProtocolMessage::Marshal() const {
  nlohmann::ordered_json j;
  j["seq"] = seq;
  j["timestamp"] = FormatRFC3339Nano(timestamp);
  j["direction"] = direction;
  j["method"] = method;
  if (id) j["id"] = *id;
  if (is_error) j["is_error"] = true;
  j["summary"] = summary;
  // The body is already JSON; parsing it back keeps the record one value.
  nlohmann::ordered_json parsed =
      nlohmann::ordered_json::parse(body.empty() ? std::string("null") : body, nullptr, false);
  // The parse runs with exceptions off, so a body that is not valid JSON goes out as null instead
  // of throwing.
  j["body"] = parsed.is_discarded() ? nlohmann::ordered_json(nullptr) : parsed;
  if (duration_ms) j["duration_ms"] = *duration_ms;
  return json::MarshalOrdered(j);
}

void ProtocolLog::Append(ProtocolMessage entry) {
  if (entry.body.size() > kProtocolLogBodyLimit) {
    // dump() adds the quotes, which keeps the replacement valid JSON that Marshal can parse.
    entry.body = nlohmann::json("(" + std::to_string(entry.body.size()) + " bytes, too large to keep)").dump();
  }
  std::lock_guard lock{mu_};
  // Numbering and pushing under the same lock keeps the deque sorted by seq.
  entry.seq = next_seq_++;
  if (messages_.size() >= capacity_) messages_.pop_front();
  messages_.push_back(std::move(entry));
}

std::vector<ProtocolMessage> ProtocolLog::MessagesSince(int64_t seq) const {
  std::lock_guard lock{mu_};
  std::vector<ProtocolMessage> out;
  for (const ProtocolMessage& m : messages_) {
    if (m.seq > seq) out.push_back(m);
  }
  return out;
}

int64_t ProtocolLog::NextSeq() const {
  std::lock_guard lock{mu_};
  return next_seq_;
}

size_t ProtocolLog::Len() const {
  std::lock_guard lock{mu_};
  return messages_.size();
}

void ProtocolLog::Clear() {
  std::lock_guard lock{mu_};
  messages_.clear();
}

std::string NotificationSummary(const std::string& method, const std::string& params) {
  if (method == "event.progress") return "Progress update";
  if (method.starts_with("log.")) {
    auto p = nlohmann::json::parse(params, nullptr, false);
    if (!p.is_discarded() && p.is_object()) {
      if (auto it = p.find("message"); it != p.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        std::string message = it->get<std::string>();
        if (message.size() > 80) message = message.substr(0, 80) + "...";
        // Skips the four bytes of "log.", so "log.warn" gives "warn: ...".
        return method.substr(4) + ": " + message;
      }
    }
  }
  return method;
}

}  // namespace ostrel::plugin
