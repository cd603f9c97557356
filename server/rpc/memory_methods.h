#pragma once

// The memory methods let the UI inspect and curate the long-term memory:
// "memory.list" (a page of memories with a total, or ranked full-text hits
// for a query), "memory.get", "memory.update" (only the fields given),
// "memory.delete" and "memory.search" (ranked full-text hits). Memories are
// answered without their embedding, times in UTC to the second.
//
// The handler keeps no state and borrows the store, which must outlive it.
// Safe from any thread.

#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/runtime/context.h"
#include "server/memory/memory.h"
#include "server/rpc/family.h"

namespace ostrel::rpc {

class MemoryHandler final : public MethodFamily {
 public:
  // `store` null: every method answers -32603 "memory store not configured".
  explicit MemoryHandler(memory::Store* store) : store_(store) {}

  // MethodFamily: "memory.list", "memory.get", "memory.update",
  // "memory.delete", "memory.search".
  Reply Call(const Context& ctx, std::string_view method, std::string_view params) override;

  Reply List(const Context& ctx, std::string_view params);
  Reply Get(const Context& ctx, std::string_view params);
  Reply Update(const Context& ctx, std::string_view params);
  Reply Delete(const Context& ctx, std::string_view params);
  Reply Search(const Context& ctx, std::string_view params);

 private:
  memory::Store* const store_;
};

// One memory as the methods answer it: "id", "content", "type", "source"
// {"session_id", "run_id" (left out when empty), "origin"}, "tags" (left out
// when empty), "confidence", "access_count", "created_at", "updated_at",
// "last_access" (UTC, to the second), "metadata" (left out when empty).
nlohmann::ordered_json MemoryDTO(const memory::Memory& m);

}  // namespace ostrel::rpc
