/*
 * Turns the service's JSON into ApiMessage records, and those into a provider-neutral Response. A
 * whole answer goes through ParseApiMessage; a streamed one goes event by event through
 * Accumulate, which reuses ParseApiMessage for the opening message and ParseBlock for each opened
 * block, so both paths fill the same record. ResponseFromSDKMessage then converts either. Decoding
 * is lenient: a string or count of the wrong type reads as absent, and only structural gaps fail.
 * message_ is the state kept between events, and deltas find their block by its position there.
 */
#include "lib/llm/providers/anthropic/api_message.h"

#include <utility>

#include "lib/llm/usage.h"

namespace ostrel::llm::providers::anthropic {
namespace {

using ordered_json = nlohmann::ordered_json;

// Absent, null and non-string values all give "", so callers cannot tell a missing field from an
// empty one.
std::string StringField(const ordered_json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// A token count; absent, null and non-integer values read as nullopt.
std::optional<int64_t> CountField(const ordered_json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

std::string CompactJson(const ordered_json& v) {
  // Indent -1 keeps the text on one line without padding, and ordered_json keeps the keys in the
  // order they came. The replace handler writes U+FFFD for invalid UTF-8, where the default
  // handler would throw.
  return v.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

ApiUsage ParseUsage(const ordered_json& obj) {
  ApiUsage u;
  if (!obj.is_object()) return u;
  u.input_tokens = CountField(obj, "input_tokens").value_or(0);
  u.output_tokens = CountField(obj, "output_tokens").value_or(0);
  u.cache_read_input_tokens = CountField(obj, "cache_read_input_tokens").value_or(0);
  u.cache_creation_input_tokens = CountField(obj, "cache_creation_input_tokens").value_or(0);
  return u;
}

ApiContentBlock ParseBlock(const ordered_json& obj) {
  ApiContentBlock b;
  // A non-object entry still yields a block, with an empty type, so the blocks after it keep their
  // positions.
  if (!obj.is_object()) return b;
  b.type = StringField(obj, "type");
  b.text = StringField(obj, "text");
  b.thinking = StringField(obj, "thinking");
  b.signature = StringField(obj, "signature");
  b.id = StringField(obj, "id");
  b.name = StringField(obj, "name");
  // An input of {} becomes the text "{}", while an absent or null one leaves the string empty.
  // Accumulate relies on the "{}" form to recognise a block that has had no pieces yet.
  if (auto it = obj.find("input"); it != obj.end() && !it->is_null()) b.input = CompactJson(*it);
  return b;
}

}  // namespace

Result<ApiMessage> ParseApiMessage(const ordered_json& value) {
  if (!value.is_object()) return Fail("anthropic: decode message: not a JSON object");
  ApiMessage m;
  m.id = StringField(value, "id");
  m.model = StringField(value, "model");
  m.stop_reason = StringField(value, "stop_reason");
  if (auto it = value.find("content"); it != value.end() && it->is_array()) {
    for (const ordered_json& b : *it) m.content.push_back(ParseBlock(b));
  }
  if (auto it = value.find("usage"); it != value.end()) m.usage = ParseUsage(*it);
  return m;
}

Status MessageAccumulator::Accumulate(std::string_view type, const ordered_json& data) {
  if (type == "message_start") {
    auto it = data.find("message");
    if (it == data.end()) return Fail("anthropic: message_start without a message");
    Result<ApiMessage> m = ParseApiMessage(*it);
    if (!m) return Fail(m.error());
    // Reached only after the parse succeeded, so a failed start leaves message_ alone. The
    // assignment replaces everything gathered so far, blocks and usage included.
    message_ = std::move(*m);
    return OkStatus();
  }
  if (type == "content_block_start") {
    auto it = data.find("content_block");
    if (it == data.end() || !it->is_object()) {
      return Fail("anthropic: content_block_start without a content block");
    }
    // The block goes to the end whatever "index" the event carries, so starts must arrive in index
    // order for deltas to reach the right block.
    message_.content.push_back(ParseBlock(*it));
    return OkStatus();
  }
  if (type == "content_block_delta") {
    std::optional<int64_t> index = CountField(data, "index");
    // The range is checked on the signed value, before the cast to size_t would turn -1 into a
    // huge index. With 2 blocks open, 0 and 1 pass, and 2 fails with "block 2 of 2".
    if (!index || *index < 0 || *index >= static_cast<int64_t>(message_.content.size())) {
      return Fail("anthropic: content_block_delta for block " +
                  (index ? std::to_string(*index) : std::string("(none)")) + " of " +
                  std::to_string(message_.content.size()));
    }
    ApiContentBlock& block = message_.content[static_cast<size_t>(*index)];
    auto it = data.find("delta");
    // An event without a delta object succeeds and changes nothing, as does a delta of a kind not
    // handled below.
    if (it == data.end() || !it->is_object()) return OkStatus();
    const ordered_json& delta = *it;
    const std::string kind = StringField(delta, "type");
    if (kind == "text_delta") {
      block.text += StringField(delta, "text");
    } else if (kind == "thinking_delta") {
      block.thinking += StringField(delta, "thinking");
    } else if (kind == "signature_delta") {
      block.signature += StringField(delta, "signature");
    } else if (kind == "input_json_delta") {
      const std::string piece = StringField(delta, "partial_json");
      // An empty piece must not count as the first one: it would replace "{}" with "", and a call
      // with no further pieces would end up without valid JSON.
      if (!piece.empty()) {
        // A tool_use block opens with "{}"; the pieces then spell the whole input.
        if (block.input == "{}") {
          block.input = piece;
        } else {
          block.input += piece;
        }
      }
    }
    return OkStatus();
  }
  if (type == "message_delta") {
    if (auto it = data.find("delta"); it != data.end() && it->is_object()) {
      if (auto sr = it->find("stop_reason"); sr != it->end() && sr->is_string()) {
        message_.stop_reason = sr->get<std::string>();
      }
    }
    if (auto it = data.find("usage"); it != data.end() && it->is_object()) {
      ApiUsage& u = message_.usage;
      // The count replaces the earlier one and is not added to it: 1 at the start and 42 here give
      // 42. A zero is accepted too, unlike for the counts below.
      if (std::optional<int64_t> n = CountField(*it, "output_tokens")) u.output_tokens = *n;
      // The other counts come with message_start; a delta restates them at most.
      auto take_nonzero = [&](std::string_view key, int64_t& into) {
        // Skipping zero keeps a delta that carries 0 from wiping the count set at the start.
        if (std::optional<int64_t> n = CountField(*it, key); n && *n != 0) into = *n;
      };
      take_nonzero("input_tokens", u.input_tokens);
      take_nonzero("cache_read_input_tokens", u.cache_read_input_tokens);
      take_nonzero("cache_creation_input_tokens", u.cache_creation_input_tokens);
    }
    return OkStatus();
  }
  return OkStatus();  // content_block_stop, message_stop, ping and the rest
}

Response ResponseFromSDKMessage(const ApiMessage* message, std::string_view model) {
  Response r{.model = std::string(model)};
  // This return comes before the stop reason and the filler block are set, so without a message
  // both keep their defaults.
  if (message == nullptr) return r;
  const ApiUsage& u = message->usage;
  if (u.input_tokens != 0 || u.output_tokens != 0 || u.cache_read_input_tokens != 0 ||
      u.cache_creation_input_tokens != 0) {
    r.usage.input_tokens = u.input_tokens;
    r.usage.output_tokens = u.output_tokens;
    r.usage.cache_read_tokens = u.cache_read_input_tokens;
    r.usage.cache_write_tokens = u.cache_creation_input_tokens;
  }
  // Must follow the copy above, because the total depends on those counts: 10, 5, 3 and 2 give 20.
  NormalizeTokenTotal(r.usage);
  r.stop_reason = message->stop_reason.empty() ? "end_turn" : message->stop_reason;
  for (const ApiContentBlock& b : message->content) {
    // The match is exact, so "server_tool_use" does not pass for "tool_use". A thinking block's
    // signature is not copied.
    if (b.type == "text") {
      r.content.push_back(ContentBlock{.type = std::string(kBlockText), .text = b.text});
    } else if (b.type == "thinking") {
      r.content.push_back(ContentBlock{.type = std::string(kBlockThinking), .text = b.thinking});
    } else if (b.type == "tool_use") {
      r.content.push_back(ContentBlock{.type = std::string(kBlockToolUse),
                                       .tool_use_id = b.id,
                                       .name = b.name,
                                       .args = b.input.empty() ? "{}" : b.input});
    }
  }
  // Covers both a message without blocks and one whose blocks were all dropped above.
  if (r.content.empty()) r.content.push_back(ContentBlock{.type = std::string(kBlockText)});
  return r;
}

}  // namespace ostrel::llm::providers::anthropic
