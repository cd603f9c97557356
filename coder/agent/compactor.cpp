/*
 * Shrinks a session's history by putting one summary message in place of everything before a cut
 * point. Compact measures the path, lets FindCutPoint choose the first kept message, collects file
 * paths from the tool calls being dropped, gets the summary from a hook or the model, and changes
 * the session in one step at the end. Model work runs from Summarise through parts down to Call;
 * an error returned by Call carries the bytes sent, from which SmallerParts picks a smaller size
 * for another try. State passes from one compaction to the next through the summary message's text
 * and metadata, which the next run reads back from the front of the path.
 */
#include "coder/agent/compactor.h"

#include <algorithm>
#include <format>
#include <set>

#include <nlohmann/json.hpp>

#include "coder/agent/tokens.h"
#include "coder/context/prompts.h"
#include "lib/llm/errors.h"
#include "lib/llm/registry.h"
#include "lib/runtime/gotext.h"
#include "lib/runtime/guard.h"
#include "lib/runtime/json.h"
#include "lib/runtime/utf8.h"
#include "lib/session/content.h"

namespace ostrel::coder::agent {
namespace {

using session::Message;

constexpr std::string_view kRoleSystem = "system";
constexpr std::string_view kRoleUser = "user";
constexpr std::string_view kRoleAssistant = "assistant";
constexpr std::string_view kRoleCustom = "custom";

// Takes the summary's place when there is nothing to summarise and no earlier summary, as when the
// cut falls inside the very first turn; the split turn's own summary then follows under the
// heading below.
constexpr std::string_view kNoPriorHistory = "No prior history.";
constexpr std::string_view kTurnContextHeading = "\n\n---\n\n**Turn Context (split turn):**\n\n";
constexpr std::string_view kMessagesPlaceholder = "{{.Messages}}";
constexpr int kDefaultReserve = 1024;
constexpr int kMinSummaryTokens = 256;
// The least conversation one summariser request carries, however small its
// bound (no model this serves has a window below it).
constexpr int64_t kMinPartBytes = 16384;

// Carried by the error of a summariser request: the bytes it sent.
struct SummariserRequest : ErrorDetail {
  explicit SummariserRequest(size_t bytes) : sent_bytes(bytes) {}
  size_t sent_bytes = 0;
};

// The content as a list of block objects; empty when it is not one.
nlohmann::json Blocks(std::string_view content) {
  // With exceptions off, malformed JSON yields a discarded value, which is not an array, so bad
  // content ends as an empty list like any other non-list content.
  nlohmann::json blocks = nlohmann::json::parse(content, nullptr, /*allow_exceptions=*/false);
  if (!blocks.is_array()) return nlohmann::json::array();
  return blocks;
}

// A non-object block, a missing key and a non-string value all give an empty string, so callers
// test for empty instead of checking shapes. A non-empty answer also proves that the block is an
// object.
std::string Field(const nlohmann::json& block, const char* key) {
  if (!block.is_object()) return {};
  auto it = block.find(key);
  return it != block.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Tool results travel under the user role, so the role alone cannot tell them from what a user
// wrote; the type of the first block decides. Without this test each result would count as the
// start of a turn.
bool IsToolResultMessage(const Message& m) {
  if (m.role != kRoleUser) return false;
  nlohmann::json blocks = Blocks(m.content);
  return !blocks.empty() && Field(blocks[0], "type") == "tool_result";
}

// Keeping from a tool result onwards would leave the result in the session while its call vanished
// into the summary. System messages are no cut points either, so an earlier summary with that role
// is never chosen as the first kept message.
bool IsValidCutPoint(const Message& m) {
  if (IsToolResultMessage(m)) return false;
  return m.role == kRoleUser || m.role == kRoleAssistant || m.role == kRoleCustom;
}

// An assistant message or a tool result continues the turn before it. FindCutPoint and
// TokensForTurns both rely on this one definition, so a change here moves the cut as well as the
// default size of the kept part.
bool IsTurnStart(const Message& m) {
  return (m.role == kRoleUser && !IsToolResultMessage(m)) || m.role == kRoleCustom;
}

// Only a JSON true counts; a string or a number under the key leaves the message an ordinary one,
// to be summarised with the rest.
bool IsEarlierSummary(const Message& m) {
  if (!m.meta.is_object()) return false;
  auto it = m.meta.find(kSummaryMetaCompacted);
  return it != m.meta.end() && it->is_boolean() && it->get<bool>();
}

// The non-empty texts of the message's "text" blocks, joined with "\n".
std::string SummaryText(const Message& m) {
  std::string out;
  for (const nlohmann::json& block : Blocks(m.content)) {
    if (Field(block, "type") != "text") continue;
    std::string text = Field(block, "text");
    if (text.empty()) continue;
    if (!out.empty()) out += "\n";
    out += text;
  }
  return out;
}

// The last `n` turns' estimate (tokensForTurns over historyToTurns).
int TokensForTurns(const std::vector<Message>& path, int n) {
  // No turns to keep means a budget of 0, which FindCutPoint reaches at the very last message.
  if (n <= 0) return 0;
  std::vector<size_t> starts;  // first message of each turn
  for (size_t i = 0; i < path.size(); ++i) {
    // Index 0 opens a turn whatever its role, so messages ahead of the first user message still
    // belong to one. With starts {0, 4, 9} and n = 2, the estimate covers message 4 to the end;
    // with n = 3 or more it covers the whole path.
    if (i == 0 || IsTurnStart(path[i])) starts.push_back(i);
  }
  if (static_cast<size_t>(n) >= starts.size()) return EstimateTokens(path);
  const size_t from = starts[starts.size() - static_cast<size_t>(n)];
  return EstimateTokens(std::vector<Message>(path.begin() + static_cast<ptrdiff_t>(from), path.end()));
}

// Paths by the kind of tool call that named them. They are compared as spelled, so two spellings
// of one file are two entries.
struct FileSets {
  std::set<std::string> read, written, edited;
};

// Metadata of another shape adds nothing rather than failing: a missing key, a value that is no
// array, and entries that are empty or not strings are passed over.
void AddStringEntries(const nlohmann::json& meta, std::string_view key, std::set<std::string>& into) {
  if (!meta.is_object()) return;
  auto it = meta.find(key);
  if (it == meta.end() || !it->is_array()) return;
  for (const nlohmann::json& v : *it) {
    if (v.is_string() && !v.get_ref<const std::string&>().empty()) into.insert(v.get<std::string>());
  }
}

// Records the calls an assistant message made, without looking at their results, so a call that
// failed is recorded too. Tools with other names leave no trace in the lists.
void ScanFileOperations(const Message& m, FileSets& files) {
  if (m.role != kRoleAssistant) return;
  for (const nlohmann::json& block : Blocks(m.content)) {
    if (Field(block, "type") != "tool_use") continue;
    const std::string name = Field(block, "name");
    if (name.empty()) continue;
    auto args_it = block.find("args");
    if (args_it == block.end()) continue;
    nlohmann::json args = *args_it;
    // Arguments may be stored as an object or as a string holding JSON. A string that does not
    // parse becomes a discarded value, for which Field gives an empty path, and the block is
    // skipped.
    if (args.is_string()) args = nlohmann::json::parse(args.get<std::string>(), nullptr, false);
    const std::string path = Field(args, "path");
    if (path.empty()) continue;
    if (name == "read") files.read.insert(path);
    if (name == "write") files.written.insert(path);
    if (name == "edit") files.edited.insert(path);
  }
}

// Each section opens with a blank line because the text is appended straight to the summary. For
// read = {a} and nothing modified the result is "\n\n<read-files>\na\n</read-files>"; two empty
// lists add nothing at all.
std::string FileListsText(const std::vector<std::string>& read, const std::vector<std::string>& modified) {
  std::string out;
  auto section = [&](std::string_view tag, const std::vector<std::string>& paths) {
    if (paths.empty()) return;
    out += "\n\n<";
    out += tag;
    out += ">\n";
    for (const std::string& p : paths) out += p + "\n";
    out += "</";
    out += tag;
    out += ">";
  };
  section("read-files", read);
  section("modified-files", modified);
  return out;
}

// An empty result tells the serialisers to drop the message. Content that is not a JSON list gives
// one, as do user and assistant messages without any text, thinking or call to show.
std::string RenderMessage(const Message& m) {
  nlohmann::json blocks = nlohmann::json::parse(m.content, nullptr, /*allow_exceptions=*/false);
  if (!blocks.is_array()) return {};
  auto join = [](const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out += sep;
      out += parts[i];
    }
    return out;
  };
  if (m.role == kRoleAssistant) {
    // Blocks are gathered by kind and written as thinking, then text, then calls, so the order in
    // which they were interleaved within the message is not kept.
    std::vector<std::string> thinking, texts, calls;
    for (const nlohmann::json& block : blocks) {
      const std::string type = Field(block, "type");
      if (type == "thinking") {
        std::string t = Field(block, "thinking");
        if (t.empty()) t = Field(block, "text");
        if (!t.empty()) thinking.push_back(std::move(t));
      } else if (type == "text") {
        std::string t = Field(block, "text");
        if (!t.empty()) texts.push_back(std::move(t));
      } else if (type == "tool_use") {
        std::string call = Field(block, "name");
        const nlohmann::json* args = nullptr;
        if (block.is_object()) {
          auto it = block.find("args");
          if (it != block.end()) args = &*it;
        }
        // Arguments that are absent or not an object show as "(?)", so the summariser still learns
        // that the tool was called. An object gives for instance read(path="a.txt").
        if (args == nullptr || !args->is_object()) {
          call += "(?)";
        } else {
          // Keys in sorted order (the object's own order), values as JSON.
          std::vector<std::string> pairs;
          for (const auto& [key, value] : args->items()) pairs.push_back(key + "=" + json::MarshalGo(value));
          call += "(" + join(pairs, ", ") + ")";
        }
        calls.push_back(std::move(call));
      }
    }
    std::vector<std::string> lines;
    if (!thinking.empty()) lines.push_back("[Assistant thinking]: " + join(thinking, "\n"));
    if (!texts.empty()) lines.push_back("[Assistant]: " + join(texts, "\n"));
    if (!calls.empty()) lines.push_back("[Assistant tool calls]: " + join(calls, "; "));
    return join(lines, "\n");
  }
  // The label is written even if the result is empty, so the call before it does not appear
  // unanswered.
  if (!blocks.empty() && Field(blocks[0], "type") == "tool_result") {
    return "[Tool result]: " + Field(blocks[0], "result");
  }
  // Every role that is neither assistant nor a tool result ends here, so custom and system
  // messages are labelled as the user's too.
  std::vector<std::string> texts;
  for (const nlohmann::json& block : blocks) {
    if (Field(block, "type") != "text") continue;
    std::string t = Field(block, "text");
    if (!t.empty()) texts.push_back(std::move(t));
  }
  if (texts.empty()) return {};
  return "[User]: " + join(texts, "\n");
}

// Copies [from, to); an empty or reversed range gives an empty list, but `to` must not exceed the
// size.
std::vector<Message> Slice(const std::vector<Message>& v, size_t from, size_t to) {
  if (from >= to) return {};
  return std::vector<Message>(v.begin() + static_cast<ptrdiff_t>(from), v.begin() + static_cast<ptrdiff_t>(to));
}

// The share is rounded down and then raised to the floor: 1024 at 0.8 gives 819 tokens, while 300
// at 0.8 gives 240 and so becomes 256.
int SummaryBudget(int reserve, double share) {
  return std::max(kMinSummaryTokens, static_cast<int>(reserve * share));
}

// The bytes of conversation one summariser request may carry within
// `max_input_tokens` (0: no bound), beside `other_bytes` of summary and
// instructions: three bytes a token, below the four the estimate takes, as
// code and JSON take more tokens than text.
size_t PartBytes(int max_input_tokens, size_t other_bytes) {
  if (max_input_tokens <= 0) return 0;
  // Signed arithmetic lets the difference go negative when the other text is larger than the
  // budget; unsigned, it would wrap to a huge size. With 8000 tokens and 10000 other bytes, 24000
  // - 10000 = 14000 is raised to the floor of 16384.
  const int64_t budget = static_cast<int64_t>(max_input_tokens) * 3 - static_cast<int64_t>(other_bytes);
  return static_cast<size_t>(std::max<int64_t>(budget, kMinPartBytes));
}

}  // namespace

std::string SerializeConversation(const std::vector<Message>& messages) {
  std::string out;
  for (const Message& m : messages) {
    if (session::IsBranchMarker(m)) continue;
    std::string rendered = RenderMessage(m);
    if (rendered.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += rendered;
  }
  return out;
}

std::vector<std::string> SerializeConversationInParts(const std::vector<Message>& messages, size_t max_chars) {
  std::vector<std::string> parts;
  std::string part;
  for (const Message& m : messages) {
    if (session::IsBranchMarker(m)) continue;
    std::string rendered = RenderMessage(m);
    if (rendered.empty()) continue;
    if (max_chars > 0 && rendered.size() > max_chars) {
      // The note's length with the largest count it can carry.
      const size_t note = std::format("\n[... {} more bytes of this message left out ...]", rendered.size()).size();
      // The note is measured with the full size, which has at least as many digits as the count
      // finally printed, so the kept text and its note together stay within max_chars. A limit
      // shorter than the note keeps no text, only the note.
      const size_t keep = max_chars > note ? max_chars - note : 0;
      const size_t kept = utf8::TruncateBytes(rendered, keep).size();
      rendered = rendered.substr(0, kept) +
                 std::format("\n[... {} more bytes of this message left out ...]", rendered.size() - kept);
    }
    // The 2 is the separator added below. With a limit of 100, a part of 60 bytes and a message of
    // 39 come to 101, so the message opens a new part. The test for an empty part keeps an empty
    // first part from being emitted.
    if (!part.empty() && max_chars > 0 && part.size() + 2 + rendered.size() > max_chars) {
      parts.push_back(std::move(part));
      part.clear();
    }
    if (!part.empty()) part += "\n\n";
    part += rendered;
  }
  if (!part.empty()) parts.push_back(std::move(part));
  return parts;
}

CutPoint FindCutPoint(const std::vector<Message>& messages, int start, int end, int keep_tokens) {
  std::vector<int> valid;
  for (int i = start; i < end; ++i) {
    if (IsValidCutPoint(messages[static_cast<size_t>(i)])) valid.push_back(i);
  }
  if (valid.empty()) return CutPoint{.first_kept = start};

  // Stays in force when the whole range is smaller than the budget: the cut is then the earliest
  // valid message, and everything from there on is kept.
  int cut = valid.front();
  int sum = 0;
  for (int i = end - 1; i >= start; --i) {
    // Walks from the newest message back, so the message that reaches the budget is itself counted
    // as kept. Take 0 user, 1 assistant call, 2 result, 3 assistant: if the budget is reached at
    // 2, the valid cuts {0, 1, 3} give 3, and slightly less than the budget is kept.
    sum += CharsToTokens(EstimateChars(messages[static_cast<size_t>(i)]));
    if (sum >= keep_tokens) {
      // The first valid cut at or after i keeps a call with its result.
      auto it = std::lower_bound(valid.begin(), valid.end(), i);
      cut = it != valid.end() ? *it : valid.front();
      break;
    }
  }
  const Message& at = messages[static_cast<size_t>(cut)];
  // A cut at a user's own message falls between turns, so there is no turn to look back for.
  // Otherwise the search below walks back to the turn's start; in the example above, a cut at 3
  // gives turn_start 0.
  if (at.role == kRoleUser && !IsToolResultMessage(at)) return CutPoint{.first_kept = cut};
  for (int j = cut; j >= start; --j) {
    if (IsTurnStart(messages[static_cast<size_t>(j)])) {
      return CutPoint{.first_kept = cut, .turn_start = j, .split_turn = true};
    }
  }
  return CutPoint{.first_kept = cut};
}

Status DefaultCompactor::Compact(const Context& ctx, session::Session& session,
                                 const CompactionOptions& options) {
  // Tested before the role and the provider, so a caller with compaction disabled may leave both
  // unset. Those two are checked before the size is measured, so a wrong setup is reported even
  // while the path is still short.
  if (options.token_threshold <= 0) return OkStatus();
  if (options.summarise_role != kRoleSystem && options.summarise_role != kRoleUser) {
    return std::unexpected(Error("compaction: SummariseRole must be " + Quote(kRoleSystem) + " or " +
                                 Quote(kRoleUser) + ", got " + Quote(options.summarise_role)));
  }
  if (provider_ == nullptr) return std::unexpected(Error("compaction: session and Provider must be non-nil"));
  if (Status s = ctx.Check(); !s) return s;

  const std::vector<Message> path = session.LinearHistory();
  if (EstimateTokensWithSystem(path, options.system_prompt) < options.token_threshold) return OkStatus();

  // An explicit token count wins over the number of turns. Both end as one token budget, so the
  // turn count sets a size to keep and does not itself fix the cut at a turn's start.
  const int keep = options.keep_recent_tokens > 0 ? options.keep_recent_tokens
                                                  : TokensForTurns(path, options.keep_last_n_turns);
  const CutPoint cut = FindCutPoint(path, 0, static_cast<int>(path.size()), keep);
  // Nothing lies before the cut. An empty path ends here too, as FindCutPoint then returns its
  // start, 0, so path.front() below has an element to refer to.
  if (cut.first_kept <= 0) return OkStatus();
  const size_t first_kept = static_cast<size_t>(cut.first_kept);

  // The earlier summary is taken out of the messages and passed separately as text to be updated,
  // so that it is not summarised again as if it were conversation.
  const bool has_earlier = IsEarlierSummary(path.front());
  const std::string prev_summary = has_earlier ? SummaryText(path.front()) : std::string();
  const size_t candidates_from = has_earlier ? 1 : 0;
  const std::vector<Message> candidates = Slice(path, candidates_from, first_kept);
  // Only the earlier summary precedes the cut. Going on would replace a summary by itself without
  // shortening anything.
  if (candidates.empty() && !prev_summary.empty()) return OkStatus();

  // A split turn divides the candidates in two. With an earlier summary at 0, turn_start 6 and
  // first_kept 9, messages 1 to 5 go to the main summary and 6 to 8 to the prefix. If the turn
  // starts at the summary itself, the main part is empty and its text is carried over without a
  // request.
  std::vector<Message> to_summarize = candidates;
  std::vector<Message> turn_prefix;
  if (cut.split_turn && cut.turn_start >= 0) {
    // The earlier summary stays out of the prefix as it stays out of the rest.
    const size_t prefix_from = std::max(static_cast<size_t>(cut.turn_start), candidates_from);
    turn_prefix = Slice(path, prefix_from, first_kept);
    to_summarize = Slice(path, candidates_from, prefix_from);
  }

  FileSets files;
  // The metadata has one list for written and edited files, so it is loaded into `edited`; the two
  // sets are merged below, and the distinction does not matter after that.
  if (has_earlier) {
    AddStringEntries(path.front().meta, kSummaryMetaReadFiles, files.read);
    AddStringEntries(path.front().meta, kSummaryMetaModifiedFiles, files.edited);
  }
  for (const Message& m : candidates) ScanFileOperations(m, files);
  for (const Message& m : turn_prefix) ScanFileOperations(m, files);
  std::set<std::string> modified = files.written;
  modified.insert(files.edited.begin(), files.edited.end());
  std::vector<std::string> read_only;
  // A file both read and modified is listed as modified only: read {a, b}, written {b} and edited
  // {c} give {a} and {b, c}. Iterating the sets also yields sorted lists without duplicates.
  for (const std::string& p : files.read) {
    if (!modified.contains(p)) read_only.push_back(p);
  }
  const std::vector<std::string> modified_list(modified.begin(), modified.end());

  std::string summary;
  if (options.on_before_compact) {
    CompactionPreparation prep{.to_replace = Slice(path, 0, first_kept),
                               .to_summarize = to_summarize,
                               .turn_prefix = turn_prefix,
                               .prev_summary = prev_summary,
                               .is_split_turn = cut.split_turn,
                               .first_kept_index = cut.first_kept,
                               .read_files = read_only,
                               .modified_files = modified_list,
                               .tokens_before = EstimateTokens(path)};
    Result<CompactionDecision> decision =
        Guard([&] { return options.on_before_compact(prep); }, "compaction: OnBeforeCompact panic");
    if (!decision) return std::unexpected(decision.error());
    if (decision->cancel) return OkStatus();
    // A text from the hook replaces both model requests, so for a split turn it has to cover the
    // prefix as well. The file lists are still appended to it.
    summary = std::move(decision->summary);
  }

  if (summary.empty()) {
    const int reserve = options.reserve_tokens > 0 ? options.reserve_tokens : kDefaultReserve;
    Result<std::string> main =
        Summarise(ctx, to_summarize, prev_summary, reserve, options.custom_instructions, options.max_input_tokens);
    if (!main) return std::unexpected(Wrap(main.error(), "compaction summarise"));
    summary = std::move(*main);
    // The prefix can be empty on a split, when turn_start equals first_kept; the heading and the
    // second request are then left out.
    if (cut.split_turn && !turn_prefix.empty()) {
      Result<std::string> prefix = SummariseTurnPrefix(ctx, turn_prefix, reserve, options.max_input_tokens);
      if (!prefix) return std::unexpected(Wrap(prefix.error(), "compaction turn prefix"));
      summary += kTurnContextHeading;
      summary += *prefix;
    }
  }

  // The next compaction finds the summary by the first key and merges the two lists from here, not
  // from the text. The count is of replaced path messages, so an earlier summary among them counts
  // as one.
  nlohmann::json meta = nlohmann::json::object();
  meta[kSummaryMetaCompacted] = true;
  meta[kSummaryMetaOriginalCount] = cut.first_kept;
  meta[kSummaryMetaReadFiles] = read_only;
  meta[kSummaryMetaModifiedFiles] = modified_list;
  Message replacement{.id = session::NewMessageID(),
                      .role = options.summarise_role,
                      .content = session::ContentFromUser(summary + FileListsText(read_only, modified_list), {}),
                      .meta = std::move(meta),
                      .created_at = session::Now()};
  // The context may have ended during the hook or the requests. This is the last exit before the
  // session changes; every failure above has returned without touching it.
  if (Status s = ctx.Check(); !s) return s;
  session.ReplaceRange(Slice(path, 0, first_kept), std::move(replacement));
  return OkStatus();
}

Result<std::string> DefaultCompactor::Summarise(const Context& ctx, const std::vector<Message>& messages,
                                                const std::string& prev_summary, int reserve,
                                                const std::string& custom_instructions, int max_input_tokens) const {
  // Reached when a split turn begins right where the candidates do: no request is made, and the
  // earlier summary passes through unchanged.
  if (messages.empty()) return prev_summary.empty() ? std::string(kNoPriorHistory) : prev_summary;
  // Room beside each part for the summary so far, which the summariser's
  // answers keep within their budget.
  const size_t summary_room = std::max(prev_summary.size(), static_cast<size_t>(SummaryBudget(reserve, 0.8)) * 4);
  size_t part_bytes = PartBytes(max_input_tokens, summary_room + custom_instructions.size());
  // Ends because SmallerParts gives either nothing or a size strictly below the last one, down to
  // a fixed floor. An error other than a refusal for length is returned at once.
  for (;;) {
    Result<std::string> summary =
        SummariseInParts(ctx, messages, prev_summary, reserve, custom_instructions, part_bytes);
    if (summary) return summary;
    std::optional<size_t> smaller = SmallerParts(summary.error(), part_bytes);
    if (!smaller) return summary;
    // Every part again: the summary of the parts before the refused one
    // was made of larger parts, but they are a fraction of the work.
    part_bytes = *smaller;
  }
}

Result<std::string> DefaultCompactor::SummariseInParts(const Context& ctx, const std::vector<Message>& messages,
                                                       const std::string& prev_summary, int reserve,
                                                       const std::string& custom_instructions,
                                                       size_t part_bytes) const {
  // Each answer becomes the previous summary of the next request, so the parts must go in order
  // and one at a time. If no message renders to text there is no part, and the previous summary
  // comes back as it was.
  std::string summary = prev_summary;
  for (const std::string& part : SerializeConversationInParts(messages, part_bytes)) {
    Result<std::string> next = SummarisePart(ctx, part, summary, reserve, custom_instructions);
    if (!next) return next;
    summary = std::move(*next);
  }
  return summary;
}

std::optional<size_t> DefaultCompactor::SmallerParts(const Error& refusal, size_t part_bytes) const {
  const SummariserRequest* request = refusal.As<SummariserRequest>();
  if (request == nullptr || !Is(refusal, llm::kErrContextLength)) return std::nullopt;
  const size_t sent_bytes = request->sent_bytes;
  // Unbounded parts have no size to halve, so the size of the refused request serves instead:
  // 200000 bytes sent gives 100000 next.
  const size_t current = part_bytes > 0 ? part_bytes : sent_bytes;
  if (current <= static_cast<size_t>(kMinPartBytes)) return std::nullopt;
  size_t next = current / 2;
  if (!registry_provider_.empty()) {
    const int sent = CharsToTokens(static_cast<int64_t>(sent_bytes));
    const int known = llm::LearnedContextWindow(registry_provider_, model_);
    const int taught = llm::WindowAfterRefusal(refusal, sent, known > 0 ? known : sent);
    (void)llm::LowerContextWindow(registry_provider_, model_, taught);  // false: it knew a smaller one
    // Half of what the window now holds, as the rest of the request (the
    // instructions, the summary so far, the answer) needs room too.
    next = std::min(next, static_cast<size_t>(taught) * 2);
  }
  return std::max(next, static_cast<size_t>(kMinPartBytes));
}

Result<std::string> DefaultCompactor::SummarisePart(const Context& ctx, const std::string& conversation,
                                                    const std::string& prev_summary, int reserve,
                                                    const std::string& custom_instructions) const {
  std::string prompt;
  if (!prompt_template_.empty()) {
    // The template names only the conversation: a summary made of earlier
    // parts goes before it.
    const std::string text =
        prev_summary.empty() ? conversation : "[Summary so far]: " + prev_summary + "\n\n" + conversation;
    prompt = prompt_template_;
    // The search resumes behind the inserted text. A conversation that itself contains the
    // placeholder would otherwise be expanded inside itself without end.
    for (size_t at = prompt.find(kMessagesPlaceholder); at != std::string::npos;
         at = prompt.find(kMessagesPlaceholder, at + text.size())) {
      prompt.replace(at, kMessagesPlaceholder.size(), text);
    }
  } else {
    prompt = "<conversation>\n" + conversation + "\n</conversation>\n\n";
    // Without a summary so far the model is asked to write one, with one to update it; in a
    // conversation of several parts the wording therefore changes after the first answer. The
    // caller's additional instructions belong to these built-in prompts and are not added to a
    // custom template.
    if (prev_summary.empty()) {
      prompt += context::kSummaryInitialInstructions;
    } else {
      prompt += "<previous-summary>\n" + prev_summary + "\n</previous-summary>\n\n";
      prompt += context::kSummaryUpdateInstructions;
    }
    if (!custom_instructions.empty()) prompt += "\n\n**Additional instructions:** " + custom_instructions;
  }
  return Call(ctx, std::move(prompt), SummaryBudget(reserve, 0.8));
}

Result<std::string> DefaultCompactor::SummariseTurnPrefix(const Context& ctx, const std::vector<Message>& prefix,
                                                          int reserve, int max_input_tokens) const {
  if (prefix.empty()) return std::string();
  size_t part_bytes = PartBytes(max_input_tokens, 0);
  for (;;) {
    // A prefix too large for one request keeps its newest part, what the
    // kept rest of the turn follows from.
    const std::vector<std::string> parts = SerializeConversationInParts(prefix, part_bytes);
    if (parts.empty()) return std::string();
    // Of three parts only the third is sent; the two older ones reach neither this summary nor the
    // main one. Each refusal shrinks the parts, so less of the prefix remains.
    std::string prompt = "<conversation>\n" + parts.back() + "\n</conversation>\n\n";
    prompt += context::kTurnPrefixInstructions;
    Result<std::string> summary = Call(ctx, std::move(prompt), SummaryBudget(reserve, 0.5));
    if (summary) return summary;
    std::optional<size_t> smaller = SmallerParts(summary.error(), part_bytes);
    if (!smaller) return summary;
    part_bytes = *smaller;
  }
}

Result<std::string> DefaultCompactor::Call(const Context& ctx, std::string prompt, int max_tokens) const {
  // Must be read before the prompt is moved into the request, which leaves its size unspecified.
  // It counts the prompt and system texts, not what the provider adds around them.
  const size_t sent = prompt.size() + context::kSummarizerSystemPrompt.size();
  llm::Request request{.model = model_,
                       .messages = {llm::NewTextMessage(llm::kRoleUser, std::move(prompt))},
                       .system = std::string(context::kSummarizerSystemPrompt)};
  request.options.max_tokens = max_tokens;
  Result<llm::Response> response = provider_->Complete(ctx, request);
  if (!response) {
    // Sorted by the refusal's status and text, so that a refusal as too
    // long is told apart whatever the provider made of it.
    Error mapped = llm::MapProviderFailure(response.error());
    // The size sent is attached to the mapped error because SmallerParts needs both: the detail
    // for the bytes, and the error's kind to recognise a refusal for length.
    return std::unexpected(Error::WithDetail(mapped.message(), std::make_shared<SummariserRequest>(sent),
                                             &mapped));
  }
  return response->Text();
}

}  // namespace ostrel::coder::agent
