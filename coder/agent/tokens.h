#pragma once

// Cheap size estimates of a conversation, used to decide and to measure
// compaction: one token per four bytes of an estimated character count,
// rounded up; an image counts 4800 characters whatever its size. Also
// DeepCopyMessages, the defensive copy handed to context hooks. Pure
// functions, safe from any thread.

#include <cstdint>
#include <string_view>
#include <vector>

#include "lib/llm/message.h"
#include "lib/session/session.h"

namespace ostrel::coder::agent {

// Characters an image block counts for.
inline constexpr int64_t kImageChars = 4800;

// The character estimate of one stored message: its content blocks (or the
// raw content when that is no non-empty list of blocks), its id, parent id
// and role plus 20, and 20 plus the key (and a string value) per metadata
// entry.
int64_t EstimateChars(const session::Message& message);

// The characters of a stored message's text blocks: what a request check
// that limits a request's text counts of it (0 when the content is no list
// of blocks).
int64_t TextChars(const session::Message& message);

// Characters to tokens: 0 for 0 or less, else (chars + 3) / 4.
int CharsToTokens(int64_t chars);

// The token estimate of `messages`.
int EstimateTokens(const std::vector<session::Message>& messages);

// The token estimate of `messages` and a system prompt counted by its bytes.
int EstimateTokensWithSystem(const std::vector<session::Message>& messages,
                             std::string_view system_prompt);
// The same for a path of a session (Session::LinearPath).
int EstimatePathTokensWithSystem(const std::vector<const session::Message*>& path,
                                 std::string_view system_prompt);

// An independent copy of `messages`: nothing of the result shares storage
// with the source, so a hook may change it freely.
std::vector<llm::Message> DeepCopyMessages(const std::vector<llm::Message>& messages);

}  // namespace ostrel::coder::agent
