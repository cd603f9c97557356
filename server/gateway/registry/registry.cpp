/*
 * Answers tool lookups either from one fixed list or from a stack of borrowed registries. A
 * stacked lookup walks the sources front to back under a shared lock and stops at the first that
 * answers, so the order of the vector is itself the precedence rule. Whatever adds a source or
 * changes a priority must sort again before releasing the exclusive lock. Results are returned by
 * value, so callers keep no reference into the guarded state.
 */
#include "server/gateway/registry/registry.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "server/gateway/loop/errors.h"

namespace ostrel::gateway::registry {
namespace {

// Stability matters: sources of equal priority stay in the order they arrived, which decides the
// winner between them.
void SortByPriority(std::vector<Source>& sources) {
  std::stable_sort(sources.begin(), sources.end(),
                   [](const Source& a, const Source& b) { return a.priority < b.priority; });
}

}  // namespace

InMemory::InMemory(std::vector<loop::ToolDef> defs) : defs_(std::move(defs)) {
  // Reads the member, since the parameter has been moved from. Assigning over an existing key lets
  // the last duplicate win: for a, b, a the map ends with two entries, and "a" is the third
  // definition.
  for (const loop::ToolDef& def : defs_) by_name_.insert_or_assign(def.name, def);
}

std::optional<loop::ToolDef> InMemory::Get(const std::string& name) const {
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

Result<nlohmann::json> InMemory::Schema(const std::string& name) const {
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return Fail(loop::kErrToolNotFound);
  // A known tool without a schema yields null JSON as a success; only an unknown name is an error.
  return it->second.params_schema;
}

std::vector<loop::ToolDef> InMemory::Tools() const { return defs_; }

Composite::Composite(std::vector<Source> sources) : sources_(std::move(sources)) { SortByPriority(sources_); }

std::optional<loop::ToolDef> Composite::Get(const std::string& name) const {
  std::shared_lock lock(mu_);
  for (const Source& s : sources_) {
    // The call runs under the shared lock, so RemoveSource cannot return while a lookup is still
    // using the registry it removes.
    if (std::optional<loop::ToolDef> def = s.registry->Get(name)) return def;
  }
  return std::nullopt;
}

Result<nlohmann::json> Composite::Schema(const std::string& name) const {
  std::shared_lock lock(mu_);
  for (const Source& s : sources_) {
    // An error from one source is dropped and the next source is asked.
    if (Result<nlohmann::json> schema = s.registry->Schema(name)) return schema;
  }
  return Fail(loop::kErrToolNotFound);
}

std::vector<loop::ToolDef> Composite::Tools() const {
  std::shared_lock lock(mu_);
  std::vector<loop::ToolDef> out;
  std::unordered_set<std::string> seen;
  for (const Source& s : sources_) {
    for (loop::ToolDef& def : s.registry->Tools()) {
      // The name is copied into the set before the definition is moved out of the temporary list.
      if (seen.insert(def.name).second) out.push_back(std::move(def));
    }
  }
  return out;
}

std::optional<std::string> Composite::ToolSource(const std::string& name) const {
  std::shared_lock lock(mu_);
  for (const Source& s : sources_) {
    if (s.registry->Get(name)) return s.name;
  }
  return std::nullopt;
}

void Composite::AddSource(std::string name, int priority, const loop::ToolRegistry* registry) {
  std::unique_lock lock(mu_);
  auto it = std::find_if(sources_.begin(), sources_.end(), [&](const Source& s) { return s.name == name; });
  if (it != sources_.end()) {
    // Overwriting the entry keeps its place among sources of equal priority, where erasing and
    // appending would put it last.
    it->priority = priority;
    it->registry = registry;
  } else {
    sources_.push_back(Source{.name = std::move(name), .priority = priority, .registry = registry});
  }
  SortByPriority(sources_);
}

void Composite::RemoveSource(const std::string& name) {
  std::unique_lock lock(mu_);
  auto it = std::find_if(sources_.begin(), sources_.end(), [&](const Source& s) { return s.name == name; });
  // Erasing keeps the remaining order, so no sort is needed.
  if (it != sources_.end()) sources_.erase(it);
}

std::vector<std::string> Composite::SourceNames() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  for (const Source& s : sources_) names.push_back(s.name);
  return names;
}

std::unique_ptr<InMemory> NewInMemory(std::vector<loop::ToolDef> defs) {
  return std::make_unique<InMemory>(std::move(defs));
}

std::unique_ptr<Composite> NewComposite(std::vector<Source> sources) {
  return std::make_unique<Composite>(std::move(sources));
}

}  // namespace ostrel::gateway::registry
