#pragma once

// The memory tools let agents use long-term memory themselves: "remember"
// stores a statement (redacted, unless a near-duplicate exists), "recall"
// runs hybrid recall for a query, "forget" deletes a memory by id. Each
// executor is wrapped by GuardMemoryAccess, which applies the memory access
// of the run's persona: "read_write" may use all three, "read_only" only
// recall, anything else none; a run without a persona may use all three.
//
// The definitions are fresh values on every call; the executors borrow the
// store, embedder, retriever and redactor (which must outlive them), keep no
// state and are safe from any thread.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/llm/tools/platform_tool.h"
#include "lib/llm/tools/tool.h"
#include "lib/runtime/context.h"
#include "server/memory/memory.h"

namespace ostrel::memory::tools {

inline constexpr std::string_view kRemember = "remember";
inline constexpr std::string_view kRecall = "recall";
inline constexpr std::string_view kForget = "forget";

// The recall budget in estimated tokens, shared by the tool, the runners'
// memory context and the coding agent's before-run hook.
inline constexpr int kRecallBudget = 4000;
// A stored memory at least this similar makes a remembered text a duplicate.
inline constexpr double kDuplicateThreshold = 0.92;

// The definitions, fresh on every call.
llm::tools::PlatformToolDef RememberDef();
llm::tools::PlatformToolDef RecallDef();
// remember, recall, forget.
std::vector<llm::tools::PlatformToolDef> AllDefs();

// The guarded executors by tool name. `store` is required; `embedder`,
// `retriever` and `redactor` may be null: remember then skips the embedding
// (and the duplicate test) or the redaction, and recall fails with "recall
// failed: memory retrieval is not available".
std::map<std::string, llm::tools::ExecutorFunc> AllFuncs(Store& store, Embedder* embedder, Retriever* retriever,
                                                         const Redactor* redactor);

// `executor` behind the persona's memory access (see the header comment).
// Refusals: "memory write access is not available in this context" for
// remember and forget under "read_only"; "memory access is not available in
// this context" for every tool under any other access, "none" and the empty
// one included.
llm::tools::ExecutorFunc GuardMemoryAccess(llm::tools::ExecutorFunc executor, std::string_view tool_name);

// Whether the run's persona may read memory ("read_only", "read_write") or
// write it ("read_write"). A run without a persona may do both.
bool MayReadMemory(const Context& ctx);
bool MayWriteMemory(const Context& ctx);

// The system-prompt block that tells the model when to remember, recall and
// forget, and what never to remember.
std::string_view PromptBlock();

}  // namespace ostrel::memory::tools
