/*
 * Turns what a message carries into the key of its conversation. A non-empty explicit key skips
 * derivation; otherwise the key is put together from the agent ID, channel and chat or peer.
 * Outside text on both paths passes through SanitizeKey, which decodes to code points, trims the
 * ends, then filters while encoding again.
 */
#include "server/gateway/session/session.h"

#include <vector>

#include "lib/runtime/utf8.h"

namespace ostrel::gateway::session {
namespace {

// Unicode's White_Space characters, as a trim of surrounding blanks sees them.
bool IsSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string SanitizeKey(std::string_view key) {
  // Decode first: an invalid byte is U+FFFD, which is no blank and stays.
  std::vector<char32_t> cps;
  // Each code point takes up at least one byte of input, so the byte count is an upper bound.
  cps.reserve(key.size());
  for (size_t i = 0; i < key.size();) {
    utf8::Decoded d = utf8::Decode(key.substr(i));
    cps.push_back(d.code_point);
    i += d.size;
  }
  size_t begin = 0;
  size_t end = cps.size();
  while (begin < end && IsSpace(cps[begin])) ++begin;
  while (end > begin && IsSpace(cps[end - 1])) --end;
  std::string out;
  out.reserve(key.size());
  for (size_t i = begin; i < end; ++i) {
    char32_t c = cps[i];
    // Comes after the trim: " a:b\x01c " is first cut to "a:b\x01c", then filtered to "abc".
    if ((c >= 0x01 && c <= 0x1F) || c == ':') continue;
    utf8::Append(out, c);
  }
  return out;
}

Result<domain::SessionKey> Policy::Resolve(const Context& /*ctx*/, std::string_view explicit_key,
                                           std::string_view channel, std::string_view peer,
                                           std::string_view chat) {
  if (!explicit_key.empty()) return SanitizeKey(explicit_key);
  std::string ch = SanitizeKey(channel);
  if (ch.empty()) ch = "web";
  std::string conversation = SanitizeKey(chat);
  // The fallbacks test cleaned text, so a chat of ":::" counts as absent and the peer is tried
  // next.
  if (conversation.empty()) conversation = SanitizeKey(peer);
  if (conversation.empty()) conversation = "default";
  return "agent:" + agent_id_ + ":" + ch + ":" + conversation;
}

}  // namespace ostrel::gateway::session
