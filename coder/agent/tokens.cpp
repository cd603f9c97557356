#include "coder/agent/tokens.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "lib/runtime/text_memo.h"

namespace ostrel::coder::agent {
namespace {

size_t StringLength(const nlohmann::json& block, const char* key) {
  auto it = block.find(key);
  if (it == block.end() || !it->is_string()) return 0;
  return it->get_ref<const std::string&>().size();
}

// Raw arguments: stored content is compact JSON, so the compact encoding of
// the value is its stored length (up to escapes).
size_t RawLength(const nlohmann::json& block, const char* key) {
  auto it = block.find(key);
  if (it == block.end() || it->is_null()) return 0;
  return it->dump().size();
}

// The sizes of a stored content: every block's estimate, and its text
// blocks' texts alone.
struct BlockSizes {
  int64_t chars = 0;
  int64_t text = 0;
};

// nullopt when the content is no non-empty list of block objects.
std::optional<BlockSizes> BlockChars(std::string_view content) {
  nlohmann::json blocks = nlohmann::json::parse(content, nullptr, /*allow_exceptions=*/false);
  if (!blocks.is_array() || blocks.empty()) return std::nullopt;
  int64_t chars = 0;
  int64_t text = 0;
  for (const nlohmann::json& block : blocks) {
    if (!block.is_object()) return std::nullopt;
    std::string type;
    if (auto it = block.find("type"); it != block.end() && it->is_string()) type = it->get<std::string>();
    if (type == "text") {
      const size_t n = StringLength(block, "text");
      chars += n;
      text += n;
    } else if (type == "image") {
      chars += kImageChars;
    } else if (type == "thinking") {
      size_t thinking = StringLength(block, "thinking");
      chars += thinking > 0 ? thinking : StringLength(block, "text");
    } else if (type == "tool_use") {
      chars += StringLength(block, "name") + RawLength(block, "args");
    } else if (type == "tool_result") {
      chars += StringLength(block, "result");
    } else {
      chars += StringLength(block, "text") + StringLength(block, "result");
    }
  }
  return BlockSizes{.chars = chars, .text = text};
}

// BlockChars of a stored content, kept: every turn estimates the whole
// conversation again, mostly messages estimated the turn before.
std::optional<BlockSizes> KeptBlockChars(std::string_view content) {
  static TextMemo<std::optional<BlockSizes>> kept(/*max_bytes=*/4 << 20, /*max_text=*/64 << 10);
  return kept.Get(content, BlockChars);
}

}  // namespace

int64_t EstimateChars(const session::Message& message) {
  const std::optional<BlockSizes> sizes = KeptBlockChars(message.content);
  int64_t chars = sizes ? sizes->chars : static_cast<int64_t>(message.content.size());
  chars += static_cast<int64_t>(message.id.size() + message.parent_id.size() + message.role.size()) + 20;
  if (message.meta.is_object()) {
    for (const auto& [key, value] : message.meta.items()) {
      chars += static_cast<int64_t>(key.size()) + 20;
      if (value.is_string()) chars += static_cast<int64_t>(value.get_ref<const std::string&>().size());
    }
  }
  return chars;
}

int64_t TextChars(const session::Message& message) {
  const std::optional<BlockSizes> sizes = KeptBlockChars(message.content);
  return sizes ? sizes->text : 0;
}

int CharsToTokens(int64_t chars) {
  if (chars <= 0) return 0;
  const int64_t tokens = (chars + 3) / 4;
  return tokens > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                  : static_cast<int>(tokens);
}

int EstimateTokens(const std::vector<session::Message>& messages) {
  return EstimateTokensWithSystem(messages, {});
}

namespace {

const session::Message& Deref(const session::Message& m) { return m; }
const session::Message& Deref(const session::Message* m) { return *m; }

template <typename Messages>
int EstimateWithSystem(const Messages& messages, std::string_view system_prompt) {
  int64_t chars = static_cast<int64_t>(system_prompt.size());
  for (const auto& m : messages) chars += EstimateChars(Deref(m));
  return CharsToTokens(chars);
}

}  // namespace

int EstimateTokensWithSystem(const std::vector<session::Message>& messages,
                             std::string_view system_prompt) {
  return EstimateWithSystem(messages, system_prompt);
}

int EstimatePathTokensWithSystem(const std::vector<const session::Message*>& path,
                                 std::string_view system_prompt) {
  return EstimateWithSystem(path, system_prompt);
}

std::vector<llm::Message> DeepCopyMessages(const std::vector<llm::Message>& messages) {
  // llm::Message holds its blocks, texts, argument and image bytes by value,
  // so a copy shares nothing with the source.
  return messages;
}

}  // namespace ostrel::coder::agent
