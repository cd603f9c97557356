/*
 * Gives the model its three memory tools, remember, recall and forget, as definitions with JSON
 * schemas and as executors, along with the prompt text that explains when to use them. AllFuncs
 * binds the executors to the store, embedder, retriever and redactor and wraps each in
 * GuardMemoryAccess, which checks the persona in the call's context before the executor sees its
 * arguments. Expected outcomes such as a duplicate, an empty search or an unknown id come back as
 * ordinary text for the model; bad arguments and most store errors come back as failures.
 */
#include "server/memory/tools/tools.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

#include "lib/runtime/gotext.h"
#include "lib/runtime/json.h"
#include "server/gateway/loop/runctx/runctx.h"

namespace ostrel::memory::tools {
namespace {

namespace runctx = gateway::loop::runctx;
using llm::tools::ExecutorFunc;
using llm::tools::PlatformToolDef;

// Names the tools, the memory types and the automatic recall to the model, so it has to change
// together with the definitions and the hooks that do the recalling.
constexpr std::string_view kPromptBlock = R"(
## Memory

You have a long-term memory that persists across conversations.

### Automatic recall
Memories relevant to the current message are retrieved and shown to you automatically, so you do not need to call recall for the current topic.

### When to use remember
- The user explicitly asks you to remember something.
- The user states a preference, a correction or an important decision.
- A durable fact will be useful later: names, projects, constraints, technical choices.
Choose the type: "preference" (likes, dislikes, settings), "decision" (choices made), "entity" (people, projects, places), "procedure" (workflows, how-to knowledge), "fact" (general knowledge), "context" (background).

### What NEVER to remember
- File-system state, tool and command output, build and test results, logs.
- Version-control state, API responses and tool errors, HTTP status codes.
- Anything you found by running a tool, and transient state such as ports, process IDs and timestamps.
Only remember what the user explicitly states, decides or asks you to remember.

### When to use recall
- For topics other than the one recalled automatically, or when the topic shifts.
- When the user asks whether you remember something.

### When to use forget
- When the user explicitly asks you to forget something: recall first to find the memory ID, then forget with that ID.

Do not mention memory mechanics unless asked; use recalled information naturally.)";

// Shared by the remember and recall schemas, so both offer the model the same list from `kTypes`.
nlohmann::json TypeEnum() {
  nlohmann::json e = nlohmann::json::array();
  for (std::string_view t : kTypes) e.push_back(t);
  return e;
}

nlohmann::json StringArray(std::string_view description) {
  return {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", description}};
}

// Fills in what the memory tools have in common, the category and the source. `audience` becomes
// `grantable_to_audience`, which only recall sets; the tools that change memory pass false.
PlatformToolDef Def(std::string name, std::string description, std::string risk, bool audience,
                    nlohmann::json schema) {
  return PlatformToolDef{.name = std::move(name),
                         .description = std::move(description),
                         .params_schema = std::move(schema),
                         .risk_level = std::move(risk),
                         .categories = {"memory"},
                         .source = "subsystem",
                         .grantable_to_audience = audience};
}

PlatformToolDef ForgetDef() {
  return Def("forget",
             "Remove a specific memory from long-term storage by its ID. Use the recall tool first to find the "
             "memory ID.",
             "medium", false,
             {{"type", "object"},
              {"properties",
               {{"id", {{"type", "string"}, {"description", "The unique ID of the memory to delete (returned by recall)."}}}}},
              {"required", {"id"}}});
}

// A non-empty string argument, or nullopt.
std::optional<std::string> NonEmptyString(const nlohmann::json& args, const char* key) {
  // On a value that is not an object find gives end(), so null arguments count as a missing key. A
  // number or a list under the key counts as missing too and is not converted.
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  std::string s = it->get<std::string>();
  if (s.empty()) return std::nullopt;
  return s;
}

// The string elements of a list argument, in order; nothing for anything else.
std::vector<std::string> Strings(const nlohmann::json& args, const char* key) {
  std::vector<std::string> out;
  auto it = args.find(key);
  if (it == args.end() || !it->is_array()) return out;
  // Elements of other types are skipped without an error: ["a", 1, "b"] gives "a" and "b".
  for (const nlohmann::json& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// Rounds for display only: a score of 0.956 is shown as "0.96".
std::string TwoDecimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.2f", v);
  return buf;
}

// Works in a fixed order: check the arguments, redact, embed, look for a near-duplicate, store.
// When there was no embedding at first, it tries once more after storing. A missing or failing
// embedder does not stop the memory from being stored, but then no duplicate check is made, since
// that needs the embedding.
Result<std::string> Remember(Store& store, Embedder* embedder, const Redactor* redactor, const Context& ctx,
                             const nlohmann::json& args) {
  if (Status st = ctx.Check(); !st) return Fail(st.error());
  std::optional<std::string> content = NonEmptyString(args, "content");
  if (!content) return Fail("content is required");
  std::string type(kTypeFact);
  // An absent, empty or non-string type becomes the fact type, although the schema lists it as
  // required. An unknown type is refused here, before any embedding or store call.
  if (std::optional<std::string> given = NonEmptyString(args, "type")) type = *given;
  if (!IsValid(type)) return Fail("invalid memory type: " + type);
  std::vector<std::string> tags = Strings(args, "tags");

  // Done before the content goes anywhere else, so the embedder, the duplicate check, the stored
  // row and the answer all work from the redacted text.
  if (redactor != nullptr) content = redactor->Redact(*content).first;
  // Needed besides the check above, because redaction can leave nothing of a content that was not
  // empty.
  if (content->empty()) return Fail(kErrEmptyContent);

  Embedding embedding;
  if (embedder != nullptr) {
    // An embedding error is dropped on purpose: `embedding` stays empty, which skips the duplicate
    // check and leads to the second attempt after storing.
    if (Result<Embedding> e = embedder->Embed(ctx, *content)) embedding = std::move(*e);
  }
  if (!embedding.empty()) {
    Result<std::vector<RetrievalResult>> similar = store.FindSimilar(ctx, embedding, kDuplicateThreshold, 1);
    // Without the duplicate check the memory is not stored: it could be one.
    if (!similar) return Fail(Wrap(similar.error(), "failed to check for a similar memory"));
    // Answered as a success with the existing id, so the model can refer to that memory instead of
    // trying again.
    if (!similar->empty()) {
      return "A very similar memory already exists (ID: " + similar->front().memory.id +
             ", score: " + TwoDecimals(similar->front().score) + "). Not creating duplicate.";
    }
  }

  // Session and run ids come from the call's context, not from the arguments, so the model cannot
  // choose them. `type` and `tags` are copied because the answer below uses them again.
  Memory m{.content = *content,
           .type = type,
           .source = Source{.session_id = runctx::SessionIDFromContext(ctx),
                            .run_id = runctx::RunIDFromContext(ctx),
                            .origin = std::string(kOriginUser)},
           .embedding = std::move(embedding),
           .tags = tags,
           .confidence = 0.9};
  Result<std::string> id = store.Create(ctx, m);
  if (!id) return Fail(Wrap(id.error(), "failed to store memory"));
  if (m.embedding.empty() && embedder != nullptr) {
    // Stored without an embedding: when the embedder opened meanwhile, the
    // pass that embeds such memories once it opens may have looked before
    // this one was stored, so it is embedded here.
    if (Result<Embedding> e = embedder->Embed(ctx, m.content)) {
      memory::Update change;
      change.embedding = std::move(*e);
      (void)store.Update(ctx, *id, &change);  // stored either way; recalled by its words without it
    }
  }
  // ordered_json keeps the keys in the order written here. Empty tags are written as null, not as
  // an empty list.
  nlohmann::ordered_json answer = {{"content", m.content},
                                   {"id", *id},
                                   {"tags", tags.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(tags)},
                                   {"type", type}};
  return "Memory stored successfully.\n" + json::MarshalOrdered(answer);
}

// Turns the arguments into a filter, runs the retriever with the fixed recall budget, and lists
// the results as JSON in the order they came, best first. The number of results is bounded twice,
// by that token budget and by the limit applied afterwards.
Result<std::string> Recall(Retriever* retriever, const Context& ctx, const nlohmann::json& args) {
  if (Status st = ctx.Check(); !st) return Fail(st.error());
  std::optional<std::string> query = NonEmptyString(args, "query");
  if (!query) return Fail("query is required");
  Filter filter;
  filter.limit = 10;
  // Compared and capped as a double before the cast, so a huge number cannot overflow the int: 200
  // and 1e300 both give 50, and 7.9 gives 7. Zero, a negative number or a value of another type
  // keeps the default of 10.
  if (auto it = args.find("limit"); it != args.end() && it->is_number() && it->get<double>() > 0) {
    filter.limit = static_cast<int>(std::min(it->get<double>(), 50.0));
  }
  // Unknown types are dropped here, where Remember refuses them, so one bad entry does not fail
  // the whole search.
  for (std::string& t : Strings(args, "types")) {
    if (IsValid(t)) filter.types.push_back(std::move(t));
  }
  filter.tags = Strings(args, "tags");

  // Without an embedder the server has no retriever; recall then has
  // nothing to search with.
  if (retriever == nullptr) return Fail("recall failed: memory retrieval is not available");
  Result<std::vector<RetrievalResult>> results = retriever->Retrieve(ctx, *query, &filter, kRecallBudget);
  if (!results) return Fail(Wrap(results.error(), "recall failed"));
  // Recall honours only the filter's conditions; the tool keeps its promise
  // of at most "limit" results here.
  if (filter.limit > 0 && static_cast<int>(results->size()) > filter.limit) results->resize(filter.limit);
  // Finding nothing is a normal answer to the model, not an error.
  if (results->empty()) return std::string("No relevant memories found.");

  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const RetrievalResult& r : *results) {
    nlohmann::ordered_json item = {{"id", r.memory.id}, {"content", r.memory.content}, {"type", r.memory.type}};
    // The key is left out when there are no tags, unlike in the answer of Remember, which writes
    // null.
    if (!r.memory.tags.empty()) item["tags"] = r.memory.tags;
    item["score"] = r.score;
    item["confidence"] = r.memory.confidence;
    items.push_back(std::move(item));
  }
  return "Found " + std::to_string(results->size()) + " relevant memories:\n" + json::MarshalOrdered(items);
}

// Deletes by exact id. An id the store does not know is reported as plain text, so a repeated
// forget does not fail; other store errors are passed on as failures.
Result<std::string> Forget(Store& store, const Context& ctx, const nlohmann::json& args) {
  if (Status st = ctx.Check(); !st) return Fail(st.error());
  std::optional<std::string> id = NonEmptyString(args, "id");
  if (!id) return Fail("id is required");
  Status st = store.Delete(ctx, *id);
  if (!st) {
    if (Is(st.error(), kErrNotFound)) return "Memory with ID " + Quote(*id) + " not found.";
    return Fail(Wrap(st.error(), "failed to delete memory"));
  }
  return "Memory " + Quote(*id) + " has been deleted.";
}

}  // namespace

PlatformToolDef RememberDef() {
  return Def("remember",
             "Store a piece of information in long-term memory. Use this to save facts, preferences, decisions, or "
             "other knowledge the user wants to persist across conversations.",
             "low", false,
             {{"type", "object"},
              {"properties",
               {{"content", {{"type", "string"}, {"description", "The information to remember. Be specific and self-contained."}}},
                {"type",
                 {{"type", "string"},
                  {"enum", TypeEnum()},
                  {"description",
                   "Category of memory. Use 'fact' for general knowledge, 'preference' for user preferences, "
                   "'decision' for choices made, 'entity' for people/places/projects, 'procedure' for how-to "
                   "knowledge, 'context' for background information."}}},
                {"tags", StringArray("Optional tags for categorization and filtering.")}}},
              {"required", {"content", "type"}}});
}

// The only one of the three that may be granted to an audience. Its limit is described with the
// default of 10; the cap of 50 is applied by the executor and not stated in the schema.
PlatformToolDef RecallDef() {
  return Def("recall",
             "Search long-term memory for relevant information. Uses semantic similarity and keyword matching to "
             "find the most relevant memories for a given query.",
             "low", true,
             {{"type", "object"},
              {"properties",
               {{"query",
                 {{"type", "string"},
                  {"description", "The search query. Can be a question, topic, or description of what you're looking for."}}},
                {"types",
                 {{"type", "array"},
                  {"items", {{"type", "string"}, {"enum", TypeEnum()}}},
                  {"description", "Optional: filter results to specific memory types."}}},
                {"tags", StringArray("Optional: filter results to memories with any of these tags.")},
                {"limit", {{"type", "integer"}, {"description", "Maximum number of results to return (default: 10)."}}}}},
              {"required", {"query"}}});
}

// Has to cover the same tools as AllFuncs: a definition without an executor would offer the model
// a tool that cannot run.
std::vector<PlatformToolDef> AllDefs() { return {RememberDef(), RecallDef(), ForgetDef()}; }

// The executors keep a reference to `store` and the bare pointers, so all of these must outlive
// the returned map and any copies of its functions. The pointers may be null: without an embedder
// memories are stored with no embedding, without a retriever recall fails with a message, and
// without a redactor the content is stored as given.
std::map<std::string, ExecutorFunc> AllFuncs(Store& store, Embedder* embedder, Retriever* retriever,
                                             const Redactor* redactor) {
  std::map<std::string, ExecutorFunc> out;
  out[std::string(kRemember)] = GuardMemoryAccess(
      [&store, embedder, redactor](const Context& ctx, const nlohmann::json& args) {
        return Remember(store, embedder, redactor, ctx, args);
      },
      kRemember);
  out[std::string(kRecall)] = GuardMemoryAccess(
      [retriever](const Context& ctx, const nlohmann::json& args) { return Recall(retriever, ctx, args); }, kRecall);
  out[std::string(kForget)] = GuardMemoryAccess(
      [&store](const Context& ctx, const nlohmann::json& args) { return Forget(store, ctx, args); }, kForget);
  return out;
}

// A context without a persona may read. With one, only the two named access levels pass, so an
// unknown value denies access.
bool MayReadMemory(const Context& ctx) {
  const persona::Context* p = runctx::PersonaContextFromContext(ctx);
  if (p == nullptr) return true;
  const std::string& access = p->capabilities.memory_access.String();
  return access == persona::kMemoryReadOnly || access == persona::kMemoryReadWrite;
}

// Stricter than MayReadMemory: whatever passes here passes there too, since "read_write" satisfies
// both.
bool MayWriteMemory(const Context& ctx) {
  const persona::Context* p = runctx::PersonaContextFromContext(ctx);
  return p == nullptr || p->capabilities.memory_access.String() == persona::kMemoryReadWrite;
}

ExecutorFunc GuardMemoryAccess(ExecutorFunc executor, std::string_view tool_name) {
  // Decided once, by name, when the tool is wrapped. Any other name is treated as read-only, so a
  // new tool that changes memory has to be added here or a "read_only" persona could run it.
  const bool writes = tool_name == kRemember || tool_name == kForget;
  return [executor = std::move(executor), writes](const Context& ctx, const nlohmann::json& args) -> Result<std::string> {
    // Checked on every call with that call's context, so one wrapped executor can serve runs with
    // different personas. With access "none" each tool stops here; with "read_only" remember and
    // forget stop at the next check, while recall goes through.
    if (!MayReadMemory(ctx)) return Fail("memory access is not available in this context");
    if (writes && !MayWriteMemory(ctx)) return Fail("memory write access is not available in this context");
    return executor(ctx, args);
  };
}

// The view points at a string literal, so it stays valid for the life of the program.
std::string_view PromptBlock() { return kPromptBlock; }

}  // namespace ostrel::memory::tools
