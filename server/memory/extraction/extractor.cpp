/*
 * Asks a model which facts of a finished turn to remember and stores the answers that pass the
 * checks. ExtractFromTurn drives it: the request goes out with the fixed prompt, ReplyText picks
 * the answer, ParseExtractionResponse cuts out the array with JSONSpan and decodes it through
 * DecodeItem, and the filtered items go one by one through redaction, embedding and the duplicate
 * check to the store. Parsing is all or nothing for a reply, whereas a failure in the storing loop
 * costs at most the item at hand. The extractor's members do not change after construction.
 */
#include "server/memory/extraction/extractor.h"

#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "lib/runtime/json.h"
#include "lib/runtime/text.h"

namespace ostrel::memory::extraction {
namespace {

// The keys named here are the ones DecodeItem reads, so a renamed key has to change in both
// places. The "User:" and "Assistant:" labels of the examples match the message that
// ExtractFromTurn builds.
constexpr std::string_view kSystemPrompt = R"(You are a memory extraction assistant. Analyze the conversation below and extract ONLY information worth remembering long-term across future conversations.

For each piece of information worth remembering, produce an object with:
- "content": a self-contained statement (must make sense without the conversation)
- "type": one of "fact", "preference", "decision", "entity", "procedure", "context"
- "tags": an array of relevant tags (1-3 tags)
- "confidence": how confident this is genuinely important to remember (0.0 to 1.0)
- "volatile": true if this information is likely to change soon (e.g. within hours/days), false if durable

Output a JSON array. If nothing is worth extracting, output an empty array [].

## What to extract
- The user's preferences, likes, dislikes and settings
- Important personal details: names, relationships, roles
- Decisions the user made, with their reasoning
- Named entities: people, projects, organisations, places
- Technical constraints, architecture choices and project details
- Procedures and workflows the user described
- Corrections of earlier information

## What NEVER to extract
- File-system state: file names, directory listings, file contents, paths, sizes
- Tool output: command results, build, test and lint output, logs
- Version-control state: branches, commit hashes, diffs, merge status
- API responses, HTTP status codes and tool error messages
- Current process state: running processes, environment variables, ports
- Timestamps and "just now" or "recently" events
- Code snippets and values observed in tool output
- Anything the assistant discovered by running a tool or command
- Session-specific or transient context: greetings, acknowledgements
- General knowledge that any AI already has

## Critical rule
Extract facts based on what the USER explicitly states, asks for, or decides.
Do NOT extract observations the assistant made from tool results.
- Extract: "I always write my services in Go" -> the user uses Go for services.
- Do not extract: the assistant saw a file named main.go in a directory listing.

## Examples

Input:
User: I prefer tabs over spaces. By the way, my name is Dana.
Assistant: Noted, Dana. I'll use tabs.
Output:
[{"content": "The user prefers tabs over spaces for indentation", "type": "preference", "tags": ["coding-style", "formatting"], "confidence": 0.95, "volatile": false}, {"content": "The user's name is Dana", "type": "entity", "tags": ["personal", "name"], "confidence": 0.95, "volatile": false}]

Input:
User: List the files in my project.
Assistant: The directory contains README.md, main.go and go.mod.
Output:
[]

Input:
User: We just moved our deployment from Heroku to Fly.io because of pricing.
Assistant: Got it, I'll assume Fly.io for deployments from now on.
Output:
[{"content": "The user's deployment moved from Heroku to Fly.io because of pricing", "type": "decision", "tags": ["deployment", "infrastructure"], "confidence": 0.85, "volatile": false}]

Input:
User: Run the tests.
Assistant: 42 tests passed, coverage is 81%.
Output:
[]

Input:
User: Let's use SvelteKit for the frontend and Go for the backend.
Assistant: Sounds good, SvelteKit and Go it is.
Output:
[{"content": "The user chose SvelteKit for the frontend and Go for the backend", "type": "decision", "tags": ["architecture", "frontend", "backend"], "confidence": 0.9, "volatile": false}]

Input:
User: What's in /tmp right now?
Assistant: /tmp holds two cache folders and a lock file.
Output:
[]

Input:
User: Which theme should the editor use?
Assistant: There are light and dark themes; do you have a favourite?
User: Dark, always. And I love anything with forests and mountains.
Assistant: Dark theme it is.
Output:
[{"content": "The user prefers a dark theme", "type": "preference", "tags": ["ui", "theme"], "confidence": 0.9, "volatile": false}, {"content": "The user loves nature, such as forests and mountains", "type": "preference", "tags": ["personal", "interests"], "confidence": 0.85, "volatile": false}])";

// The JSON name of a value's kind, for decoding errors.
std::string_view KindOf(const nlohmann::json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "boolean";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  // Null is what remains: text parsed by nlohmann yields no kind beyond these six.
  return "null";
}

// The index counts from 0. A quoted confidence in the first element gives: item 0: cannot decode
// string into "confidence" of type number.
Error WrongKind(size_t index, std::string_view key, const nlohmann::json& v, std::string_view want) {
  return Error("item " + std::to_string(index) + ": cannot decode " + std::string(KindOf(v)) +
               " into \"" + std::string(key) + "\" of type " + std::string(want));
}

// Decodes one element; a null member counts as absent.
Result<ExtractionItem> DecodeItem(size_t index, const nlohmann::json& j) {
  if (!j.is_object()) {
    return Fail("item " + std::to_string(index) + ": cannot decode " + std::string(KindOf(j)) +
                " into an extraction item");
  }
  ExtractionItem item;
  for (const auto& [key, v] : j.items()) {
    // The field keeps its default, which still has effects later: a null confidence stays 0 and
    // falls below the default minimum of 0.6.
    if (v.is_null()) continue;
    if (key == "content" || key == "type") {
      if (!v.is_string()) return Fail(WrongKind(index, key, v, "string"));
      (key == "content" ? item.content : item.type) = v.get<std::string>();
    } else if (key == "tags") {
      if (!v.is_array()) return Fail(WrongKind(index, key, v, "array of strings"));
      // Null is skipped as a member but not as a tag: ["a", null] is an error.
      for (const nlohmann::json& t : v) {
        if (!t.is_string()) return Fail(WrongKind(index, key, t, "string"));
        item.tags.push_back(t.get<std::string>());
      }
    } else if (key == "confidence") {
      // Integers count as numbers too, so a confidence of 1 is read as 1.0.
      if (!v.is_number()) return Fail(WrongKind(index, key, v, "number"));
      item.confidence = v.get<double>();
    } else if (key == "volatile") {
      if (!v.is_boolean()) return Fail(WrongKind(index, key, v, "boolean"));
      item.is_volatile = v.get<bool>();
    }
  }
  return item;
}

// The first `n` bytes of `s` (fewer when it is shorter).
std::string Head(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

}  // namespace

std::string_view SystemPrompt() { return kSystemPrompt; }

// Blocks of other types and empty text blocks are passed over. The search ends at the first match,
// so text in later blocks is not used.
std::optional<std::string> ReplyText(const llm::Response& response) {
  for (const llm::ContentBlock& b : response.content) {
    if (b.type == llm::kBlockText && !b.text.empty()) return b.text;
  }
  return std::nullopt;
}

// Drops prose or code fences around the JSON. In "Here: [{}] ok" the brackets are at 6 and 9, so
// the span is the 4 bytes "[{}]". The result is a view into `text` and is valid only as long as
// that text is.
std::optional<std::string_view> JSONSpan(std::string_view text, char open, char close) {
  const size_t first = text.find(open);
  const size_t last = text.rfind(close);
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) {
    return std::nullopt;
  }
  return text.substr(first, last - first + 1);
}

// The span reaches from the first bracket to the last, so a bracket in the surrounding prose, as
// in "see [a]: [{}]", becomes part of it and makes the parse fail.
Result<std::vector<ExtractionItem>> ParseExtractionResponse(std::string_view text) {
  std::optional<std::string_view> span = JSONSpan(text, '[', ']');
  if (!span) return Fail("no JSON array found in response");
  // Checked on the raw text, before nlohmann builds a tree from it.
  if (Status within = json::CheckBounds(*span, json::kModelTextBounds); !within) {
    return Fail(Wrap(within.error(), "parse extraction JSON"));
  }
  nlohmann::json parsed;
  // nlohmann reports malformed text by throwing; here that becomes an ordinary error, as callers
  // expect from a Result.
  try {
    parsed = nlohmann::json::parse(*span);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Wrap(Error(e.what()), "parse extraction JSON"));
  }
  if (!parsed.is_array()) {  // "[1] [2]" spans two arrays and does not parse; this is defensive
    return Fail(Wrap(Error("cannot decode " + std::string(KindOf(parsed)) + " into an array"),
                     "parse extraction JSON"));
  }
  std::vector<ExtractionItem> items;
  for (size_t i = 0; i < parsed.size(); ++i) {
    Result<ExtractionItem> item = DecodeItem(i, parsed[i]);
    if (!item) return Fail(Wrap(item.error(), "parse extraction JSON"));
    items.push_back(std::move(*item));
  }
  return items;
}

Extractor::Extractor(llm::Provider* provider, Store* store, Embedder* embedder, const Redactor* redactor,
                     Config config, log::Logger logger)
    : provider_(provider),
      store_(store),
      embedder_(embedder),
      redactor_(redactor),
      cfg_([&] {
        // cfg_ is const, so the defaults go into the by-value parameter before it is moved in. A
        // negative max_extractions survives this and stores nothing, because 0 stored already
        // reaches it.
        if (config.max_tokens == 0) config.max_tokens = kDefaultMaxTokens;
        if (config.min_confidence == 0) config.min_confidence = kDefaultMinConfidence;
        if (config.max_extractions == 0) config.max_extractions = kDefaultMaxExtractions;
        return std::move(config);
      }()),
      log_(logger.Component("memory-extraction")) {}

void Extractor::ExtractFromTurn(const Context& ctx, std::string_view session_id, std::string_view run_id,
                                std::string_view user_text, std::string_view assistant_text) const {
  // Without a store the result could not be kept, so the model is not asked either.
  if (provider_ == nullptr || store_ == nullptr) return;

  llm::Request req;
  req.model = cfg_.model;
  req.system = std::string(kSystemPrompt);
  req.options.max_tokens = cfg_.max_tokens;
  req.options.temperature = 0.1;
  // Both sides of the turn travel as one user message: the model gets a transcript to analyze, not
  // a conversation to continue.
  req.messages.push_back(llm::NewTextMessage(
      llm::kRoleUser, "User: " + std::string(user_text) + "\n\nAssistant: " + std::string(assistant_text)));
  Result<llm::Response> resp = provider_->Complete(ctx, req);
  if (!resp) {
    log_.Warn("extraction LLM call failed", {{"error", resp.error()}, {"session_id", session_id}});
    return;
  }
  std::optional<std::string> reply = ReplyText(*resp);
  if (!reply) return;

  Result<std::vector<ExtractionItem>> items = ParseExtractionResponse(*reply);
  if (!items) {
    log_.Warn("failed to parse extraction response", {{"error", items.error()}, {"session_id", session_id}});
    return;
  }
  // The tool-output test looks at the assistant's answer in the turn, not at the model's
  // extraction reply.
  FilterOutcome filtered = FilterExtractionItems(std::move(*items), LooksLikeToolOutput(assistant_text));
  if (filtered.rejected > 0) {
    log_.Info("volatile items filtered from extraction",
              {{"rejected", filtered.rejected}, {"session_id", session_id}});
  }

  int stored = 0;
  for (ExtractionItem& item : filtered.kept) {
    // The cap counts successful stores. Items that are too uncertain, blank, duplicate or refused
    // by the store do not use it up, so with a cap of 5 the loop may go past the fifth item. Items
    // are taken in the filter's order, not by confidence.
    if (stored >= cfg_.max_extractions) break;
    // An item exactly at the minimum is kept.
    if (item.confidence < cfg_.min_confidence) continue;
    Memory m;
    // An unknown type becomes a fact only after filtering, so the filter has judged the item by
    // the type the model gave.
    m.type = IsValid(item.type) ? item.type : std::string(kTypeFact);
    // Redaction comes before the embedding, the duplicate check, the log records and the store, so
    // that they work on the redacted text. Without a redactor the content is moved out, and
    // item.content must not be read below.
    m.content = redactor_ != nullptr ? redactor_->Redact(item.content).first : std::move(item.content);
    // Trimming serves this test alone; the content is stored with its surrounding spaces.
    if (TrimSpace(m.content).empty()) continue;

    if (embedder_ != nullptr) {
      Result<Embedding> e = embedder_->Embed(ctx, m.content);
      if (e) {
        m.embedding = std::move(*e);
      } else {
        // The embedding stays empty, so the memory skips the duplicate check and is stored without
        // one.
        log_.Warn("embedding failed for extracted memory", {{"error", e.error()}});
      }
    }
    if (!m.embedding.empty()) {
      // One match is enough to decide. As each memory is created before the next item is checked,
      // an item can also turn out to be a duplicate of an earlier one from the same reply.
      Result<std::vector<RetrievalResult>> similar =
          store_->FindSimilar(ctx, m.embedding, kDuplicateThreshold, 1);
      if (!similar) {
        // Unchecked, it could be a duplicate: the fact comes up again in a later turn.
        log_.Warn("duplicate check failed; extracted memory not stored", {{"error", similar.error()}});
        continue;
      }
      if (!similar->empty()) {
        log_.Debug("skipping duplicate extracted memory",
                   {{"content", Head(m.content, 60)}, {"similarity", similar->front().score}});
        // The stored memory stays as it is; the new item's tags and confidence are dropped with
        // it.
        continue;
      }
    }
    m.tags = std::move(item.tags);
    m.confidence = item.confidence;
    m.source = Source{.session_id = std::string(session_id),
                      .run_id = std::string(run_id),
                      .origin = std::string(kOriginExtraction)};
    m.created_at = std::chrono::system_clock::now();
    Result<std::string> id = store_->Create(ctx, m);
    if (!id) {
      log_.Warn("failed to store extracted memory", {{"error", id.error()}});
      // A refused memory does not end the turn; the next item gets its chance.
      continue;
    }
    log_.Info("extracted and stored memory", {{"id", *id}, {"type", m.type}, {"content", Head(m.content, 80)}});
    ++stored;
  }
  if (stored > 0) log_.Info("memories extracted from turn", {{"count", stored}, {"session_id", session_id}});
}

}  // namespace ostrel::memory::extraction
