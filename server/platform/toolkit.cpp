/*
 * Keeps tool entries in a vector, in registration order, beside a map from name to vector index;
 * both change together under one write lock. Entries are appended and never moved or removed, so a
 * stored index stays right. Registration finishes its checks before it touches either container.
 * Readers copy what they need under the read lock, and ForCoder and ForLoop copy executors too, so
 * what they return runs later without the lock and doesn't see tools added afterwards.
 */
#include "server/platform/toolkit.h"

#include <mutex>
#include <set>
#include <utility>

#include "lib/runtime/gotext.h"
#include "lib/runtime/json.h"

namespace ostrel::platform {
namespace {

using llm::tools::ExecutorFunc;
using llm::tools::PlatformToolDef;

constexpr std::string_view kPrefix = "platform toolkit: ";
constexpr std::string_view kDefaultSource = "subsystem";

Error NilExecutor(std::string_view name) {
  return Error(std::string(kPrefix) + "tool " + Quote(name) + ": executor is nil");
}

Error Invalid(const Error& cause) { return Error::WithCause(std::string(kPrefix) + cause.message(), cause); }

// An empty string counts as blank too, since the search then finds no character outside the set.
bool Blank(std::string_view s) { return s.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos; }

}  // namespace

Toolkit::Toolkit(log::Logger logger) : log_(logger.Component("platform-toolkit")) {}

Status Toolkit::Register(PlatformToolDef def, ExecutorFunc executor) {
  if (!executor) return Fail(NilExecutor(def.name));
  if (Status valid = def.Validate(); !valid) return Fail(Invalid(valid.error()));
  {
    // The name check and both inserts share one write lock. Released in between, two threads could
    // each find the same name free.
    std::unique_lock lock(mu_);
    if (by_name_.contains(def.name)) {
      return Fail(std::string(kPrefix) + "duplicate tool " + Quote(def.name));
    }
    if (def.source.empty()) def.source = kDefaultSource;
    // The size before the push is the new entry's index: with two tools stored it is 2, and the
    // third lands in tools_[2]. Swapping these two lines would record 3.
    by_name_.emplace(def.name, tools_.size());
    // Copied, not moved, because the log call below still reads def once the lock is released.
    tools_.push_back(Entry{def, std::move(executor)});
  }
  log_.Info("tool registered", {{"name", def.name},
                                {"source", def.source},
                                {"risk", def.risk_level},
                                {"categories", json::MarshalGo(def.categories)}});
  return OkStatus();
}

Status Toolkit::RegisterAll(const std::vector<PlatformToolDef>& defs,
                            const std::map<std::string, ExecutorFunc>& executors) {
  // This pass reads just the arguments, so it needs no lock. It stops at the first bad definition,
  // before anything is stored.
  for (const PlatformToolDef& def : defs) {
    auto it = executors.find(def.name);
    if (it == executors.end()) {
      return Fail(std::string(kPrefix) + "tool " + Quote(def.name) +
                  " has definition but no executor function");
    }
    if (!it->second) return Fail(NilExecutor(def.name));
    if (Status valid = def.Validate(); !valid) return Fail(Invalid(valid.error()));
  }
  std::vector<PlatformToolDef> added;
  {
    std::unique_lock lock(mu_);
    // The whole batch is compared with the registry before the first insert, and under the same
    // lock as the inserts, so a clash on the last name leaves nothing behind.
    for (const PlatformToolDef& def : defs) {
      if (by_name_.contains(def.name)) {
        return Fail(std::string(kPrefix) + "duplicate tool " + Quote(def.name));
      }
    }
    // Catches repeats that by_name_ can't show yet, as nothing from the batch is inserted. The
    // views point into defs, which outlives the set.
    std::set<std::string_view> seen;
    for (const PlatformToolDef& def : defs) {
      if (!seen.insert(def.name).second) {
        return Fail(std::string(kPrefix) + "duplicate tool " + Quote(def.name) + " in batch");
      }
    }
    // Taken by value so the source can be filled in. The at() below finds its key because the
    // first pass looked up the same names.
    for (PlatformToolDef def : defs) {
      if (def.source.empty()) def.source = kDefaultSource;
      by_name_.emplace(def.name, tools_.size());
      tools_.push_back(Entry{def, executors.at(def.name)});
      added.push_back(std::move(def));
    }
  }
  for (const PlatformToolDef& def : added) {
    log_.Info("tool registered", {{"name", def.name}, {"source", def.source}, {"risk", def.risk_level}});
  }
  return OkStatus();
}

void Toolkit::AddPromptBlock(std::string block) {
  if (Blank(block)) return;
  std::unique_lock lock(mu_);
  prompt_blocks_.push_back(std::move(block));
}

std::string Toolkit::SystemPrompt() const {
  std::shared_lock lock(mu_);
  std::string out;
  for (size_t i = 0; i < prompt_blocks_.size(); ++i) {
    if (i > 0) out += '\n';
    out += prompt_blocks_[i];
  }
  return out;
}

std::vector<PlatformToolDef> Toolkit::Tools() const {
  std::shared_lock lock(mu_);
  std::vector<PlatformToolDef> out;
  out.reserve(tools_.size());
  for (const Entry& e : tools_) out.push_back(e.def);
  return out;
}

std::optional<PlatformToolDef> Toolkit::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = by_name_.find(std::string(name));
  if (it == by_name_.end()) return std::nullopt;
  // Copied while the lock is held; a reference could dangle once a later push_back reallocates the
  // vector.
  return tools_[it->second].def;
}

std::vector<std::string> Toolkit::Names() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(tools_.size());
  for (const Entry& e : tools_) out.push_back(e.def.name);
  return out;
}

size_t Toolkit::Len() const {
  std::shared_lock lock(mu_);
  return tools_.size();
}

std::map<std::string, std::string> Toolkit::RiskMap() const {
  std::shared_lock lock(mu_);
  std::map<std::string, std::string> out;
  for (const Entry& e : tools_) {
    // The default exists just in this map; Get, Tools and ForLoop hand out the level as stored,
    // which may be empty.
    out[e.def.name] = e.def.risk_level.empty() ? std::string(llm::tools::kRiskLow) : e.def.risk_level;
  }
  return out;
}

Result<CoderTools> Toolkit::ForCoder() const {
  CoderTools out;
  std::map<std::string, ExecutorFunc> executors;
  {
    std::shared_lock lock(mu_);
    // Joined here instead of through SystemPrompt, which would lock mu_ a second time on this
    // thread; std::shared_mutex does not allow that.
    std::string prompt;
    for (size_t i = 0; i < prompt_blocks_.size(); ++i) {
      if (i > 0) prompt += '\n';
      prompt += prompt_blocks_[i];
    }
    out.system_prompt = std::move(prompt);
    // The prompt is already set, so a toolkit without tools still delivers it. Callers must test
    // dispatch before calling it.
    if (tools_.empty()) return out;
    for (const Entry& e : tools_) {
      Result<llm::tools::ToolDef> def = e.def.ToToolDef();
      if (!def)
        return Fail(Error::WithCause("platform toolkit ForCoder: " + def.error().message(), def.error()));
      out.defs.push_back(std::move(*def));
      executors.emplace(e.def.name, e.executor);
    }
  }
  // The closure owns its executor map and does not capture this, so it needs neither the lock nor
  // a living Toolkit.
  out.dispatch = [executors = std::move(executors)](
                     const Context& ctx, std::string_view /*call_id*/, std::string_view name,
                     std::string_view raw_args) -> Result<llm::tools::ToolResult> {
    auto it = executors.find(std::string(name));
    if (it == executors.end()) {
      llm::tools::ToolResult unknown;
      unknown.output = "unknown platform tool: " + std::string(name);
      unknown.error = true;
      return unknown;
    }
    return llm::tools::ExecuteRaw(ctx, it->second, raw_args);
  };
  return out;
}

LoopTools Toolkit::ForLoop() const {
  std::shared_lock lock(mu_);
  LoopTools out;
  for (const Entry& e : tools_) {
    out.defs.push_back(gateway::loop::ToolDef{
        .name = e.def.name,
        .description = e.def.description,
        .params_schema = e.def.params_schema,
        .risk_level = e.def.risk_level,
        .categories = e.def.categories,
    });
    out.funcs.emplace(e.def.name, e.executor);
  }
  return out;
}

std::unique_ptr<Toolkit> NewToolkit(log::Logger logger) {
  return std::make_unique<Toolkit>(std::move(logger));
}

}  // namespace ostrel::platform
