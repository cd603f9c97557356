#include "server/gateway/domain/domain.h"

#include <string_view>
#include <utility>

#include "lib/runtime/gotext.h"

namespace ostrel::gateway::domain {
namespace {

nlohmann::ordered_json MetadataJson(const Metadata& metadata) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [k, v] : metadata) out[k] = v;
  return out;
}

// Reads the text under `key` into `out`; absent or null leaves it empty.
Status ReadText(const nlohmann::json& json, std::string_view key, std::string& out) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return OkStatus();
  if (!it->is_string()) {
    return Fail("json: field " + Quote(key) + " must be a string, got " + it->type_name());
  }
  out = it->get<std::string>();
  return OkStatus();
}

Status ReadMetadata(const nlohmann::json& json, Metadata& out) {
  auto it = json.find("metadata");
  if (it == json.end() || it->is_null()) return OkStatus();
  if (!it->is_object()) {
    return Fail(std::string("json: field \"metadata\" must be an object, got ") + it->type_name());
  }
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string()) {
      return Fail("json: metadata value " + Quote(k) + " must be a string, got " + v.type_name());
    }
    out[k] = v.get<std::string>();
  }
  return OkStatus();
}

Status RequireObject(const nlohmann::json& json) {
  if (json.is_object()) return OkStatus();
  return Fail(std::string("json: expected an object, got ") + json.type_name());
}

}  // namespace

const std::string& Task::OutputText() const {
  static const std::string kNone;
  return output ? output->output_text : kNone;
}

nlohmann::json ToJson(const RunOutput& output) {
  nlohmann::json out = nlohmann::json::object();
  out["outputText"] = output.output_text;
  if (output.input_tokens) out["inputTokens"] = *output.input_tokens;
  if (output.output_tokens) out["outputTokens"] = *output.output_tokens;
  if (output.cost) out["cost"] = *output.cost;
  if (output.error) out["error"] = *output.error;
  if (output.steps) out["steps"] = *output.steps;
  if (output.terminate) out["terminate"] = *output.terminate;
  if (output.tools_used) out["toolsUsed"] = *output.tools_used;
  if (output.session_id) out["sessionID"] = *output.session_id;
  if (output.run_id) out["runID"] = *output.run_id;
  if (output.completed_at) out["completedAt"] = FormatRFC3339(*output.completed_at);
  return out;
}

nlohmann::json ResultJson(const Task& task) { return task.output ? ToJson(*task.output) : nlohmann::json(); }

ReplyAddress ReplyAddressOf(const Metadata& metadata) {
  auto text = [&](std::string_view key) {
    auto it = metadata.find(std::string(key));
    return it == metadata.end() ? std::string() : it->second;
  };
  ReplyAddress a{.chat_id = text(kMetaOriginChatID), .sender_id = text(kMetaOriginSenderID),
                 .thread_id = text(kMetaThreadID)};
  if (a.thread_id.empty()) a.thread_id = text(kMetaThreadTS);
  return a;
}

std::string UnifiedMessage::Meta(const std::string& key) const {
  auto it = metadata.find(key);
  return it == metadata.end() ? std::string() : it->second;
}

nlohmann::ordered_json ToJson(const UnifiedMessage& message) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (!message.session_key.empty()) out["session_key"] = message.session_key;
  out["body"] = message.body;
  out["channel"] = message.channel;
  out["timestamp"] = FormatRFC3339Nano(message.timestamp);
  if (!message.idempotency_key.empty()) out["idempotency_key"] = message.idempotency_key;
  if (!message.metadata.empty()) out["metadata"] = MetadataJson(message.metadata);
  return out;
}

nlohmann::ordered_json ToJson(const IngestParams& params) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (!params.session_key.empty()) out["session_key"] = params.session_key;
  out["message"] = params.message;
  if (!params.body.empty()) out["body"] = params.body;
  out["channel"] = params.channel;
  if (!params.timestamp.empty()) out["timestamp"] = params.timestamp;
  if (!params.idempotency_key.empty()) out["idempotency_key"] = params.idempotency_key;
  if (!params.metadata.empty()) out["metadata"] = MetadataJson(params.metadata);
  return out;
}

Result<UnifiedMessage> UnifiedMessageFromJson(const nlohmann::json& json) {
  if (auto s = RequireObject(json); !s) return Fail(s.error());
  UnifiedMessage m;
  std::string timestamp;
  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"session_key", &m.session_key},
                            {"body", &m.body},
                            {"channel", &m.channel},
                            {"timestamp", &timestamp},
                            {"idempotency_key", &m.idempotency_key}}) {
    if (auto s = ReadText(json, key, *field); !s) return Fail(s.error());
  }
  if (auto s = ReadMetadata(json, m.metadata); !s) return Fail(s.error());
  if (!timestamp.empty()) {
    Result<std::chrono::system_clock::time_point> t = ParseRFC3339(timestamp);
    if (!t) return Fail(Wrap(t.error(), "json: field \"timestamp\""));
    m.timestamp = *t;
  }
  return m;
}

Result<IngestParams> IngestParamsFromJson(const nlohmann::json& json) {
  if (auto s = RequireObject(json); !s) return Fail(s.error());
  IngestParams p;
  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"session_key", &p.session_key},
                            {"message", &p.message},
                            {"body", &p.body},
                            {"channel", &p.channel},
                            {"timestamp", &p.timestamp},
                            {"idempotency_key", &p.idempotency_key}}) {
    if (auto s = ReadText(json, key, *field); !s) return Fail(s.error());
  }
  if (auto s = ReadMetadata(json, p.metadata); !s) return Fail(s.error());
  return p;
}

}  // namespace ostrel::gateway::domain
