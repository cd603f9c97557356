#pragma once

// The plain-text form of rich content blocks, for platforms that show them
// as text (the adapters use it for tables, inside a preformatted block).
// Pure; safe from any thread.

#include <string>
#include <vector>

#include "server/channel/channel.h"

namespace ostrel::channel {

// Each block rendered by its type, empty renderings dropped, the rest joined
// with one blank line: text as is; code fenced with three backquotes and the
// language; images, files, video and audio as "[label] url"; tables laid out
// in columns padded by byte length with " | " between cells and a dashed
// separator under the header; buttons as numbered lines "1. Label (url)";
// cards as their text, their items and their actions on separate lines; any
// other type as its text.
std::string RenderBlocksAsText(const std::vector<ContentBlock>& blocks);

}  // namespace ostrel::channel
