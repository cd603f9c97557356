/*
 * Turns request bodies into Request records and answers into JSON-RPC envelopes. A request is read
 * twice: nlohmann::json validates the whole text and yields the method, then MemberScanner walks
 * the same text to cut out "params" and "id", whose original spelling a parsed tree no longer
 * holds. The scanner checks little itself, so validation has to come first. On the way out
 * EncodeInto writes a value tree recursively, copying RawJson fragments byte for byte, while the
 * writers put the envelope around it as plain text.
 */
#include "server/rpc/wire.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "lib/runtime/json.h"
#include "lib/session/session.h"

namespace ostrel::rpc {
namespace {

using nlohmann::ordered_json;

// The binary subtype that marks a RawJson fragment.
constexpr std::uint64_t kRawSubtype = 0x52;

bool IsRaw(const ordered_json& v) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kRawSubtype;
}

bool ContainsRaw(const ordered_json& v) {
  if (IsRaw(v)) return true;
  if (v.is_object() || v.is_array()) {
    for (const auto& e : v) {
      if (ContainsRaw(e)) return true;
    }
  }
  return false;
}

// Opens objects and arrays by hand so that a fragment at any depth is reached, and leaves the
// other values to MarshalOrdered. For {"a": [RawJson("1.50"), 2]} it writes {"a":[1.50,2]}.
// Recursion goes as deep as the value nests.
void EncodeInto(const ordered_json& v, std::string& out) {
  if (IsRaw(v)) {
    const auto& bytes = v.get_binary();
    out.append(bytes.begin(), bytes.end());
  } else if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ',';
      first = false;
      out += ostrel::json::MarshalOrdered(ordered_json(it.key()));
      out += ':';
      EncodeInto(it.value(), out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      EncodeInto(e, out);
    }
    out += ']';
  } else {
    out += ostrel::json::MarshalOrdered(v);
  }
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Scans the top level of a JSON object known to be valid and reports each
// member's key (decoded) and the exact text of its value.
class MemberScanner {
 public:
  // Holds a view, so the text must outlive the scanner. Each moves pos_ forward and does not
  // rewind, so one scanner serves one pass.
  explicit MemberScanner(std::string_view text) : s_(text) {}

  template <typename F>
  void Each(F&& on_member) {
    SkipSpace();
    ++pos_;  // '{'
    for (;;) {
      SkipSpace();
      // The end of the text only if it was not the object it is said to be.
      if (pos_ >= s_.size() || s_[pos_] == '}') return;
      size_t key_start = pos_;
      SkipString();
      const nlohmann::json decoded =
          nlohmann::json::parse(s_.substr(key_start, pos_ - key_start), nullptr, /*allow_exceptions=*/false);
      std::string key = decoded.is_string() ? decoded.get<std::string>() : std::string();
      SkipSpace();
      ++pos_;  // ':'
      SkipSpace();
      if (pos_ >= s_.size()) return;
      size_t value_start = pos_;
      SkipValue();
      // Repeated keys are reported once per occurrence, in text order. The value slice has no
      // space around it but keeps the space inside, and it points into the scanned text.
      on_member(key, s_.substr(value_start, pos_ - value_start));
      SkipSpace();
      if (At(pos_) == ',') ++pos_;
    }
  }

 private:
  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }
  char At(size_t i) const { return i < s_.size() ? s_[i] : '\0'; }
  // Leaves pos_ just past the closing quote. A backslash advances two characters, so the inner
  // quote of "a\"b" does not end the string, and the min holds pos_ at the end of the text.
  void SkipString() {
    ++pos_;  // opening quote
    while (pos_ < s_.size() && s_[pos_] != '"') pos_ += s_[pos_] == '\\' ? 2 : 1;
    pos_ = std::min(pos_ + 1, s_.size());
  }
  void SkipValue() {
    char c = At(pos_);
    if (c == '"') {
      SkipString();
      return;
    }
    if (c == '{' || c == '[') {
      // One counter serves both bracket kinds because valid JSON closes them in matching order.
      // For [1,{"}":"]"}] depth goes 1, 2, 1, 0, since brackets inside strings are skipped.
      int depth = 0;
      do {
        if (pos_ >= s_.size()) return;
        char d = s_[pos_];
        if (d == '"') {
          SkipString();
          continue;
        }
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') --depth;
        ++pos_;
      } while (depth > 0);
      return;
    }
    // A literal or a number: up to the next delimiter.
    while (pos_ < s_.size() && s_[pos_] != ',' && s_[pos_] != '}' && !IsSpace(s_[pos_])) ++pos_;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// The id is appended without escaping, so it must already be JSON text, as ParseRequest leaves it.
std::string ErrorEnvelope(std::optional<std::string_view> id, int code, std::string_view message,
                          const ordered_json* data) {
  std::string out = R"({"jsonrpc":"2.0","error":{"code":)";
  out += std::to_string(code);
  out += R"(,"message":)";
  out += ostrel::json::MarshalOrdered(ordered_json(std::string(message)));
  if (data != nullptr) {
    out += R"(,"data":)";
    EncodeInto(*data, out);
  }
  out += '}';
  if (id) {
    out += R"(,"id":)";
    out += id->empty() ? std::string_view("null") : *id;
  }
  out += "}\n";
  return out;
}

int StatusFor(int code) {
  return code == kCodeParseError || code == kCodeInvalidRequest ? 400 : 200;
}

}  // namespace

ordered_json RawJson(std::string_view compact_json) {
  return ordered_json::binary(std::vector<std::uint8_t>(compact_json.begin(), compact_json.end()),
                              kRawSubtype);
}

std::string Encode(const ordered_json& value) {
  if (!ContainsRaw(value)) return ostrel::json::MarshalOrdered(value);
  std::string out;
  EncodeInto(value, out);
  return out;
}

Result<Request> ParseRequest(std::string_view body) {
  if (body.empty()) return Fail("empty request body");
  // The JSON reader skips a leading byte-order mark, which JSON texts on the
  // wire must not carry; the scan below reads the text as it is.
  if (body.starts_with("\xEF\xBB\xBF")) return Fail("byte-order mark before the request");
  // With exceptions off, bad input yields a discarded value instead of a throw. Text after the
  // first value, as in {} {}, is bad input too.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail("invalid JSON");
  if (!doc.is_object()) return Fail("request is not a JSON object");
  Request req;
  for (const char* key : {"jsonrpc", "method"}) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(std::string("\"") + key + "\" is not a string");
  }
  if (auto it = doc.find("method"); it != doc.end() && it->is_string()) {
    req.method = it->get<std::string>();
  }
  Status id_status = OkStatus();
  // A later duplicate overwrites an earlier one, in line with the method taken from doc. The
  // lambda cannot return from ParseRequest, so an id failure waits in id_status.
  MemberScanner(body).Each([&](const std::string& key, std::string_view value) {
    if (key == "params") {
      req.params = std::string(value);
    } else if (key == "id") {
      Result<std::string> compact = session::CompactJSON(value);
      if (compact) {
        req.id = std::move(*compact);
      } else {
        id_status = Fail(compact.error());
      }
    }
  });
  if (!id_status) return Fail(id_status.error());
  return req;
}

HttpReply WriteResult(std::string_view id, const std::optional<ordered_json>& result) {
  std::string out = R"({"jsonrpc":"2.0")";
  if (result) {
    out += R"(,"result":)";
    EncodeInto(*result, out);
  }
  out += R"(,"id":)";
  out += id.empty() ? std::string_view("null") : id;
  out += "}\n";
  return HttpReply{200, std::move(out)};
}

HttpReply WriteError(std::optional<std::string_view> id, int code, std::string_view message) {
  return HttpReply{StatusFor(code), ErrorEnvelope(id, code, message, nullptr)};
}

HttpReply WriteErrorWithData(std::optional<std::string_view> id, int code, std::string_view message,
                             const ordered_json& data) {
  return HttpReply{StatusFor(code), ErrorEnvelope(id, code, message, &data)};
}

BodyRead ReadBodyWithLimit(const BodyReader& reader, int64_t limit) {
  if (limit <= 0) limit = kDefaultMaxBodyBytes;
  BodyRead read;
  // The extra byte tells a full body from an oversized one: with limit 3, "abcd" delivers 4 bytes
  // and is refused, "abc" passes. The reader is called once, so it has to gather the body in that
  // call.
  if (!reader(read.body, static_cast<size_t>(limit) + 1)) {
    return BodyRead{{}, kCodeInternal, "failed to read body"};
  }
  if (read.body.size() > static_cast<size_t>(limit)) {
    return BodyRead{{}, kCodeApplication, "request body too large"};
  }
  return read;
}

}  // namespace ostrel::rpc
