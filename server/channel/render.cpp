/*
 * Turns content blocks into plain text. RenderBlocksAsText sends each block through RenderBlock,
 * which picks a form by type and calls itself for the items of a card. An empty string means
 * "nothing to show" throughout, and callers drop it before they add a separator, so empty blocks
 * leave no gaps.
 */
#include "server/channel/render.h"

#include <algorithm>
#include <string_view>

namespace ostrel::channel {
namespace {

std::string Labelled(const std::string& label, const std::string& url) {
  return url.empty() ? "[" + label + "]" : "[" + label + "] " + url;
}

std::string RenderActions(const std::vector<Action>& actions) {
  std::string out;
  for (size_t i = 0; i < actions.size(); ++i) {
    if (i > 0) out += '\n';
    out += std::to_string(i + 1) + ". " + actions[i].label;
    if (!actions[i].url.empty()) out += " (" + actions[i].url + ")";
  }
  return out;
}

std::string RenderTable(const ContentBlock& b) {
  size_t cols = b.columns.size();
  // A row may be longer than the header: no columns with rows of 2 and 1 cells gives 2 columns.
  for (const auto& row : b.rows) cols = std::max(cols, row.size());
  if (cols == 0) return "";
  std::vector<size_t> width(cols, 0);
  for (size_t c = 0; c < b.columns.size(); ++c) width[c] = b.columns[c].size();
  for (const auto& row : b.rows) {
    // Widths are bytes, not characters: "é" in UTF-8 counts as 2.
    for (size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
  }
  std::string out;
  auto line = [&](const std::vector<std::string>& cells) {
    for (size_t c = 0; c < cols; ++c) {
      if (c > 0) out += " | ";
      std::string_view cell = c < cells.size() ? std::string_view(cells[c]) : std::string_view();
      out += cell;
      // The subtraction cannot wrap, because width[c] is at least the size of each header and row
      // cell in column c. Measure any new kind of line above before it is printed here.
      out.append(width[c] - cell.size(), ' ');
    }
    out += '\n';
  };
  if (!b.columns.empty()) {
    line(b.columns);
    std::vector<std::string> dashes;
    for (size_t c = 0; c < cols; ++c) dashes.emplace_back(width[c], '-');
    line(dashes);
  }
  for (const auto& row : b.rows) line(row);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // Padding after the last cell stays; just the final newlines go. A table whose single column
  // holds nothing but empty cells therefore ends up empty and is dropped.
  return out;
}

std::string RenderBlock(const ContentBlock& b) {
  const std::string& t = b.type;
  if (t == kBlockText) return b.text;
  if (t == kBlockCode) return "```" + b.language + "\n" + b.text + "\n```";
  if (t == kBlockImage) return Labelled(b.alt.empty() ? "Image" : b.alt, b.url);
  if (t == kBlockFile) return Labelled(b.text.empty() ? "File" : b.text, b.url);
  if (t == kBlockVideo) return Labelled(b.text.empty() ? "Video" : b.text, b.url);
  if (t == kBlockAudio) return Labelled(b.text.empty() ? "Audio" : b.text, b.url);
  if (t == kBlockTable) return RenderTable(b);
  if (t == kBlockButtons) return RenderActions(b.actions);
  if (t == kBlockCard) {
    std::vector<std::string> parts;
    if (!b.text.empty()) parts.push_back(b.text);
    for (const ContentBlock& item : b.items) {
      // Skipping an empty item here keeps a blank line out of the card.
      if (std::string r = RenderBlock(item); !r.empty()) parts.push_back(std::move(r));
    }
    if (!b.actions.empty()) parts.push_back(RenderActions(b.actions));
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out += '\n';
      out += parts[i];
    }
    return out;
  }
  // Types not matched above fall back to their text.
  return b.text;
}

}  // namespace

std::string RenderBlocksAsText(const std::vector<ContentBlock>& blocks) {
  std::string out;
  bool first = true;
  for (const ContentBlock& b : blocks) {
    std::string r = RenderBlock(b);
    if (r.empty()) continue;
    if (!first) out += "\n\n";
    out += r;
    first = false;
  }
  return out;
}

}  // namespace ostrel::channel
