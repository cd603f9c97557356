#pragma once

// The agent loop's tool registries. InMemory holds a fixed list of tool
// definitions. Composite stacks named registries ("sources") by priority,
// lowest first, so that a name offered by an earlier source hides the same
// name in later ones: the built-in tools shadow plugin tools of that name.
// One Composite serves as the loop's registry and as the pipeline executor's
// lookup.
//
// Both are safe from any thread: lookups and listings share a read lock;
// AddSource and RemoveSource take the Composite's write lock. The Composite
// calls its sources while holding its read lock, so a source must not call
// back into AddSource or RemoveSource of the same Composite.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/runtime/error.h"
#include "server/gateway/loop/tool.h"

namespace ostrel::gateway::registry {

inline constexpr std::string_view kSourceBuiltin = "builtin";
inline constexpr std::string_view kSourcePlugin = "plugin";

// A fixed list of definitions, immutable after construction. When two share a
// name, lookups answer with the later one while Tools lists both.
class InMemory final : public loop::ToolRegistry {
 public:
  explicit InMemory(std::vector<loop::ToolDef> defs);

  // loop::ToolRegistry
  std::optional<loop::ToolDef> Get(const std::string& name) const override;
  Result<nlohmann::json> Schema(const std::string& name) const override;
  std::vector<loop::ToolDef> Tools() const override;

 private:
  const std::vector<loop::ToolDef> defs_;
  std::unordered_map<std::string, loop::ToolDef> by_name_;  // filled by the constructor
};

// One registry of a Composite.
struct Source {
  std::string name;                              // also reported as a tool's source
  int priority = 0;                              // lower numbers are consulted first
  const loop::ToolRegistry* registry = nullptr;  // not owned; never null
};

class Composite final : public loop::ToolRegistry {
 public:
  // The sources sorted stably by ascending priority. Each registry must
  // outlive the Composite, or its removal with RemoveSource.
  explicit Composite(std::vector<Source> sources);

  // loop::ToolRegistry
  // The first source that has the tool gives its definition.
  std::optional<loop::ToolDef> Get(const std::string& name) const override;
  // The first schema a source gives without error; kErrToolNotFound when
  // every source fails.
  Result<nlohmann::json> Schema(const std::string& name) const override;
  // Every source's tools in source order, each name once (its first
  // occurrence, within a source as across sources).
  std::vector<loop::ToolDef> Tools() const override;

  // The name of the first source that has the tool, or nullopt.
  std::optional<std::string> ToolSource(const std::string& name) const;
  // Adds a source, or replaces the priority and registry of the source of
  // that name in place; then re-sorts stably by priority.
  void AddSource(std::string name, int priority, const loop::ToolRegistry* registry);
  // Removes the first source of that name; an unknown name changes nothing.
  void RemoveSource(const std::string& name);

  // The source names in consultation order.
  std::vector<std::string> SourceNames() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<Source> sources_;  // guarded by mu_; sorted by priority
};

std::unique_ptr<InMemory> NewInMemory(std::vector<loop::ToolDef> defs);
std::unique_ptr<Composite> NewComposite(std::vector<Source> sources);

}  // namespace ostrel::gateway::registry
