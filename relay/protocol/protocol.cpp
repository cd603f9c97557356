/*
 * Turns JSON text into typed tunnel frames and back, and classifies the errors a relay can return.
 * ParseFrameType parses the text once, reads "type" from the resulting document, then decodes that
 * same document again into the frame struct the type selects. Both passes go through DecodeFields,
 * which pairs document members with a table of FieldSpec entries whose callbacks write straight
 * into the target. Decoding checks only JSON types, so a WELCOME still has to go through
 * ValidateWelcome before its values can be relied on. In the other direction, the Marshal
 * overloads build ordered JSON objects whose insertion order becomes the key order on the wire.
 */
#include "relay/protocol/protocol.h"

#include <array>
#include <functional>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "lib/runtime/json.h"
#include "lib/runtime/text.h"

namespace ostrel::relay::protocol {
namespace {

using Json = nlohmann::ordered_json;

std::string_view KindName(Json::value_t t) {
  switch (t) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_float: return "number";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "number";
    default: return "value";
  }
}

// A number is quoted with its value, other kinds by name only: 1.5 sent for "port" gives `json:
// cannot unmarshal number 1.5 into field "port" of type int64`.
Error TypeMismatch(const Json& v, std::string_view key, std::string_view want) {
  std::string got(KindName(v.type()));
  if (v.is_number()) got = "number " + v.dump();
  return Error("json: cannot unmarshal " + got + " into field \"" + std::string(key) +
               "\" of type " + std::string(want));
}

// Field decoders: a null leaves the field as it is.
Status DecodeText(const Json& v, std::string_view key, std::string& out) {
  if (v.is_null()) return OkStatus();
  if (!v.is_string()) return Fail(TypeMismatch(v, key, "string"));
  out = v.get<std::string>();
  return OkStatus();
}

Status DecodeInt(const Json& v, std::string_view key, int64_t& out) {
  if (v.is_null()) return OkStatus();
  if (v.is_number_integer()) {  // signed, or unsigned that nlohmann reads as such
    // nlohmann parses a literal without a minus sign as unsigned, so this range test is needed:
    // 9223372036854775808 is one above INT64_MAX and would otherwise come out of get<int64_t>() as
    // a negative number.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return Fail(TypeMismatch(v, key, "int64"));
    }
    out = v.get<int64_t>();
    return OkStatus();
  }
  return Fail(TypeMismatch(v, key, "int64"));
}

Status DecodeUint(const Json& v, std::string_view key, uint64_t& out) {
  if (v.is_null()) return OkStatus();
  // Accepts 7 but refuses -1 and 7.0, which the parser stores as signed and floating point. A
  // literal too large for uint64 is also stored as floating point and so is refused.
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return OkStatus();
  }
  return Fail(TypeMismatch(v, key, "uint64"));
}

// Adds to the map instead of replacing it, so a document holding both "headers" and "Headers" ends
// up with the entries of both; only a null empties it. Header names keep their case, so "Accept"
// and "accept" are separate entries.
Status DecodeHeaders(const Json& v, std::string_view key, HeaderMap& out) {
  if (v.is_null()) {
    out.clear();
    return OkStatus();
  }
  if (!v.is_object()) return Fail(TypeMismatch(v, key, "map[string]string"));
  for (const auto& [name, value] : v.items()) {
    if (value.is_null()) {
      out[name] = "";
    } else if (value.is_string()) {
      out[name] = value.get<std::string>();
    } else {
      // The mismatch is reported under the key of the whole field, not the header's own name.
      // Entries stored before this one stay in the map.
      return Fail(TypeMismatch(value, key, "string"));
    }
  }
  return OkStatus();
}

// One decodable field of a frame: its JSON key and how to store a value.
struct FieldSpec {
  std::string_view key;
  std::function<Status(const Json&)> decode;
};

// Assigns every member of `doc` to the field whose key matches it without
// regard to letter case; members no field claims are ignored.
Status DecodeFields(const Json& doc, std::span<const FieldSpec> fields) {
  // A document that is just `null` passes as if it had no members, leaving every field untouched.
  if (doc.is_null()) return OkStatus();
  if (!doc.is_object()) {
    return Fail("json: cannot unmarshal " + std::string(KindName(doc.type())) +
                " into a frame object");
  }
  // Members are applied in document order, so when two of them match one field the later one wins:
  // {"port":1,"Port":2} gives 2. A later null does not undo an earlier number or text.
  for (const auto& [key, value] : doc.items()) {
    const FieldSpec* match = nullptr;
    // An exact key ends the search at once, while a case-folded match is only remembered, so an
    // exact match further down the table still takes precedence.
    for (const FieldSpec& f : fields) {
      if (f.key == key) {
        match = &f;
        break;
      }
      if (match == nullptr && EqualFoldAscii(f.key, key)) match = &f;
    }
    if (match == nullptr) continue;
    // Stops at the first bad member; fields decoded before it keep their new values, so a caller
    // should discard the target on failure, as DecodeAs does.
    if (Status s = match->decode(value); !s) return s;
  }
  return OkStatus();
}

// The macro argument is both the struct member and the JSON key, so renaming a member changes the
// wire format. The lambdas capture the local `f` by reference, so a table must not outlive the
// Decode call that builds it.
#define OSTREL_TEXT(name) FieldSpec{#name, [&](const Json& v) { return DecodeText(v, #name, f.name); }}
#define OSTREL_INT(name) FieldSpec{#name, [&](const Json& v) { return DecodeInt(v, #name, f.name); }}
#define OSTREL_UINT(name) FieldSpec{#name, [&](const Json& v) { return DecodeUint(v, #name, f.name); }}
#define OSTREL_HEADERS(name) \
  FieldSpec{#name, [&](const Json& v) { return DecodeHeaders(v, #name, f.name); }}

// Declared without a body: each frame kind supplies its own specialisation, and DecodeAs cannot be
// used with a kind that lacks one.
template <typename F>
Status Decode(const Json& doc, F& f);

template <>
Status Decode(const Json& doc, HelloFrame& f) {
  const FieldSpec fields[] = {OSTREL_TEXT(type), OSTREL_INT(version), OSTREL_INT(port),
                              OSTREL_TEXT(agent_version)};
  return DecodeFields(doc, fields);
}
template <>
Status Decode(const Json& doc, WelcomeFrame& f) {
  const FieldSpec fields[] = {OSTREL_TEXT(type),      OSTREL_INT(version),
                              OSTREL_TEXT(subdomain), OSTREL_TEXT(relay_id),
                              OSTREL_INT(heartbeat_interval), OSTREL_INT(max_streams)};
  return DecodeFields(doc, fields);
}
// The body is stored as the text received; whether it is valid base64 is not checked here.
template <>
Status Decode(const Json& doc, RequestFrame& f) {
  const FieldSpec fields[] = {OSTREL_TEXT(type), OSTREL_UINT(stream_id), OSTREL_TEXT(method),
                              OSTREL_TEXT(path), OSTREL_HEADERS(headers), OSTREL_TEXT(body)};
  return DecodeFields(doc, fields);
}
template <>
Status Decode(const Json& doc, ResponseFrame& f) {
  const FieldSpec fields[] = {OSTREL_TEXT(type), OSTREL_UINT(stream_id), OSTREL_INT(status),
                              OSTREL_HEADERS(headers), OSTREL_TEXT(body)};
  return DecodeFields(doc, fields);
}
template <>
Status Decode(const Json& doc, PingFrame& f) {
  const FieldSpec fields[] = {OSTREL_TEXT(type), OSTREL_INT(timestamp)};
  return DecodeFields(doc, fields);
}
template <>
Status Decode(const Json& doc, PongFrame& f) {
  const FieldSpec fields[] = {OSTREL_TEXT(type), OSTREL_INT(timestamp)};
  return DecodeFields(doc, fields);
}
template <>
Status Decode(const Json& doc, UpdateFrame& f) {
  const FieldSpec fields[] = {OSTREL_TEXT(type), OSTREL_INT(port)};
  return DecodeFields(doc, fields);
}
template <>
Status Decode(const Json& doc, GoodbyeFrame& f) {
  const FieldSpec fields[] = {OSTREL_TEXT(type), OSTREL_TEXT(reason), OSTREL_TEXT(message)};
  return DecodeFields(doc, fields);
}
template <>
Status Decode(const Json& doc, ErrorFrame& f) {
  const FieldSpec fields[] = {OSTREL_TEXT(type), OSTREL_UINT(stream_id), OSTREL_TEXT(code),
                              OSTREL_TEXT(message)};
  return DecodeFields(doc, fields);
}

#undef OSTREL_TEXT
#undef OSTREL_INT
#undef OSTREL_UINT
#undef OSTREL_HEADERS

template <typename F>
Result<std::optional<Frame>> DecodeAs(const Json& doc, std::string_view kind) {
  F frame;
  // The struct's default already names its kind; clearing it makes the final value come from the
  // document alone.
  frame.type.clear();
  if (Status s = Decode(doc, frame); !s) {
    return Fail(Wrap(s.error(), "unmarshal " + std::string(kind)));
  }
  return std::optional<Frame>(std::move(frame));
}

// ordered_json keeps insertion order, so it is the sorted iteration of the map that fixes the
// order of the names in the output.
Json HeadersJson(const HeaderMap& headers) {
  Json out = Json::object();
  for (const auto& [name, value] : headers) out[name] = value;  // std::map: byte order
  return out;
}

}  // namespace

// The table is indexed by the variant's position, so it must follow the order of the alternatives
// in Frame: PingFrame has index 4 and picks the fifth name. A new frame kind needs its name at the
// matching place.
std::string_view FrameTypeName(const Frame& frame) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "HelloFrame", "WelcomeFrame", "RequestFrame", "ResponseFrame", "PingFrame",
      "PongFrame",  "UpdateFrame",  "GoodbyeFrame", "ErrorFrame"};
  return kNames[frame.index()];
}

Result<std::optional<Frame>> ParseFrameType(std::string_view bytes) {
  Result<Json> parsed = json::ParseBounded<Json>(bytes, {kMaxFrameDepth, kMaxMessageBytes});
  if (!parsed) {
    // An input over the depth or size limit keeps its specific error; other parse failures are
    // reduced to one fixed text.
    if (json::IsOverBounds(parsed.error())) return Fail(Wrap(parsed.error(), "unmarshal frame type"));
    return Fail(Error("unmarshal frame type: invalid JSON"));
  }
  const Json& doc = *parsed;
  std::string type;
  {
    // Only "type" is decoded in this pass, so badly typed fields matter only once the kind is
    // known: {"type":"NEW","port":"x"} yields nullopt, while {"type":"UPDATE","port":"x"} fails
    // with an "unmarshal UPDATE" error.
    const FieldSpec fields[] = {
        FieldSpec{"type", [&](const Json& v) { return DecodeText(v, "type", type); }}};
    if (Status s = DecodeFields(doc, fields); !s) {
      return Fail(Wrap(s.error(), "unmarshal frame type"));
    }
  }
  if (type == kTypePing) return DecodeAs<PingFrame>(doc, type);
  if (type == kTypePong) return DecodeAs<PongFrame>(doc, type);
  if (type == kTypeError) return DecodeAs<ErrorFrame>(doc, type);
  if (type == kTypeHello) return DecodeAs<HelloFrame>(doc, type);
  if (type == kTypeUpdate) return DecodeAs<UpdateFrame>(doc, type);
  if (type == kTypeGoodbye) return DecodeAs<GoodbyeFrame>(doc, type);
  if (type == kTypeRequest) return DecodeAs<RequestFrame>(doc, type);
  if (type == kTypeWelcome) return DecodeAs<WelcomeFrame>(doc, type);
  if (type == kTypeResponse) return DecodeAs<ResponseFrame>(doc, type);
  // Success holding an empty optional, so callers must test the Result and then the optional. A
  // missing or null "type" also ends here, because `type` is still empty.
  return std::optional<Frame>();
}

Status ValidateWelcome(const WelcomeFrame& w) {
  if (w.version != kVersion) {
    return Fail(std::string(kCodeVersionMismatch) + ": got " + std::to_string(w.version) +
                ", want " + std::to_string(kVersion));
  }
  if (w.subdomain.empty()) return Fail("WELCOME missing subdomain");
  if (w.relay_id.empty()) return Fail("WELCOME missing relay_id");
  // A member absent from the message arrives as 0, so this test catches a missing interval as well
  // as a negative one.
  if (w.heartbeat_interval <= 0) {
    return Fail("WELCOME invalid heartbeat_interval: " + std::to_string(w.heartbeat_interval));
  }
  if (w.max_streams <= 0) {
    return Fail("WELCOME invalid max_streams: " + std::to_string(w.max_streams));
  }
  return OkStatus();
}

std::string Marshal(const HelloFrame& f) {
  Json j = {{"type", f.type}, {"version", f.version}, {"port", f.port}};
  // Optional keys are appended after the fixed ones, which keeps the output in the order of the
  // struct's fields.
  if (!f.agent_version.empty()) j["agent_version"] = f.agent_version;
  return json::MarshalOrdered(j);
}

std::string Marshal(const WelcomeFrame& f) {
  Json j = {{"type", f.type},
            {"version", f.version},
            {"subdomain", f.subdomain},
            {"relay_id", f.relay_id},
            {"heartbeat_interval", f.heartbeat_interval},
            {"max_streams", f.max_streams}};
  return json::MarshalOrdered(j);
}

std::string Marshal(const RequestFrame& f) {
  Json j = {{"type", f.type}, {"stream_id", f.stream_id}, {"method", f.method}, {"path", f.path}};
  if (!f.headers.empty()) j["headers"] = HeadersJson(f.headers);
  if (!f.body.empty()) j["body"] = f.body;
  return json::MarshalOrdered(j);
}

std::string Marshal(const ResponseFrame& f) {
  Json j = {{"type", f.type}, {"stream_id", f.stream_id}, {"status", f.status}};
  if (!f.headers.empty()) j["headers"] = HeadersJson(f.headers);
  if (!f.body.empty()) j["body"] = f.body;
  return json::MarshalOrdered(j);
}

std::string Marshal(const PingFrame& f) {
  return json::MarshalOrdered(Json{{"type", f.type}, {"timestamp", f.timestamp}});
}

std::string Marshal(const PongFrame& f) {
  return json::MarshalOrdered(Json{{"type", f.type}, {"timestamp", f.timestamp}});
}

std::string Marshal(const UpdateFrame& f) {
  return json::MarshalOrdered(Json{{"type", f.type}, {"port", f.port}});
}

std::string Marshal(const GoodbyeFrame& f) {
  Json j = {{"type", f.type}, {"reason", f.reason}};
  if (!f.message.empty()) j["message"] = f.message;
  return json::MarshalOrdered(j);
}

// Unlike GOODBYE, an empty message is still written, and so is stream_id 0, which carries the
// meaning "whole connection".
std::string Marshal(const ErrorFrame& f) {
  return json::MarshalOrdered(Json{
      {"type", f.type}, {"stream_id", f.stream_id}, {"code", f.code}, {"message", f.message}});
}

// The frame's type keeps its default, "RESPONSE". Headers and body are taken by value, so a caller
// that moves them in avoids a copy on the way to the frame.
std::string MarshalResponse(uint64_t stream_id, int64_t status, HeaderMap headers,
                            std::string body) {
  ResponseFrame f;
  f.stream_id = stream_id;
  f.status = status;
  f.headers = std::move(headers);
  f.body = std::move(body);
  return Marshal(f);
}

Error NewRelayError(std::string code, std::string message) {
  auto detail = std::make_shared<RelayError>(std::move(code), std::move(message));
  // The text is built before the call below because argument evaluation order is unspecified:
  // reading `detail` beside its own move could find it already emptied.
  std::string text = detail->Text();
  return Error::WithDetail(std::move(text), std::move(detail));
}

// Decides by the attached RelayError, not by the text, so the version error from ValidateWelcome
// returns false although it begins with VERSION_MISMATCH. `code` is written only when the result
// is true.
bool IsNonRetryable(const Error& err, std::string* code) {
  const RelayError* r = err.As<RelayError>();
  if (r == nullptr) return false;
  if (r->code != kCodeRateLimited && r->code != kCodeVersionMismatch) return false;
  if (code != nullptr) *code = r->code;
  return true;
}

std::optional<Error> UpgradeRefusal(int status, std::string_view body) {
  // The cut comes before parsing, so a JSON object that runs past the limit is left incomplete,
  // fails to parse and falls through to the status test.
  if (body.size() > kMaxUpgradeErrorBody) body = body.substr(0, kMaxUpgradeErrorBody);
  // With exceptions off, malformed input gives a discarded value instead of throwing.
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_discarded() && doc.is_object()) {
    auto e = doc.find("error");
    if (e != doc.end() && e->is_object()) {
      auto c = e->find("code");
      auto m = e->find("message");
      if (c != e->end() && c->is_string() && !c->get<std::string>().empty()) {
        // A missing or non-text message becomes empty and does not invalidate the code.
        std::string message = (m != e->end() && m->is_string()) ? m->get<std::string>() : "";
        return NewRelayError(c->get<std::string>(), std::move(message));
      }
    }
  }
  // Reached only when the body gave no usable code, so the body outranks the status: a 429 with
  // code "BUSY" gives a BUSY error, which IsNonRetryable does not count, while a 429 with an HTML
  // page gives RATE_LIMITED, which it does.
  if (status == 429) {
    return NewRelayError(std::string(kCodeRateLimited),
                         "too many requests — temporarily blocked (HTTP 429)");
  }
  return std::nullopt;
}

bool IsHopByHopHeader(std::string_view name) {
  // Entries must be lower case, since the lowered name is compared with them as a whole: "Upgrade"
  // matches, "Upgrade-Insecure-Requests" does not.
  static constexpr std::string_view kHopByHop[] = {
      "connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
      "te",         "trailers",   "transfer-encoding",  "upgrade"};
  const std::string lower = AsciiLower(name);
  for (std::string_view h : kHopByHop) {
    if (lower == h) return true;
  }
  return false;
}

// Separate from the hop-by-hop list, so code that wants to drop both groups has to call both
// functions.
bool IsExcludedHeader(std::string_view name) { return AsciiLower(name) == "content-length"; }

}  // namespace ostrel::relay::protocol
