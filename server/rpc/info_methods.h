#pragma once

// "llm.test", which checks that an LLM provider answers with given or stored
// credentials, and "server.info", which tells the UI the workspace directory
// the server uses. Both are served while no database is connected.
//
// LLMHandler keeps no state; ServerInfoHandler holds the directory under its
// own lock. Both are safe from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "server/rpc/family.h"

namespace ostrel::rpc {

// The answer of one provider test. JSON keys "ok", "model", "message",
// "latency_ms", "error"; all but "ok" left out when empty or 0.
struct LLMTestResult {
  bool ok = false;
  std::string model;
  std::string message;
  int64_t latency_ms = 0;
  std::string error;
  bool operator==(const LLMTestResult&) const = default;
};
nlohmann::ordered_json ToJson(const LLMTestResult& result);

// Tests `provider` with `api_key`, `model` and `base_url` (key and address
// may be empty). A failed test is a result with ok false; an error is the
// tester's own failure.
using ProviderTester = std::function<Result<LLMTestResult>(
    const Context& ctx, std::string_view provider, std::string_view api_key, std::string_view model,
    std::string_view base_url)>;

// How long one llm.test may take.
inline constexpr std::chrono::seconds kLLMTestTimeout{30};

class LLMHandler final : public MethodFamily {
 public:
  // An empty `tester` answers kCodeInternal "provider tester not configured".
  explicit LLMHandler(ProviderTester tester, std::chrono::nanoseconds timeout = kLLMTestTimeout)
      : tester_(std::move(tester)), timeout_(timeout) {}

  // MethodFamily: "llm.test" {provider, api_key?, model, base_url?}: the
  // tester's result under a context that ends after the time-out; a tester
  // error becomes {"ok": false, "error": its text}.
  Reply Call(const Context& ctx, std::string_view method, std::string_view params) override;

 private:
  const ProviderTester tester_;
  const std::chrono::nanoseconds timeout_;
};

class ServerInfoHandler final : public MethodFamily {
 public:
  // `version`: the server's version, reported when not empty.
  explicit ServerInfoHandler(std::string workspace_dir = {}, std::string version = {})
      : version_(std::move(version)), workspace_dir_(std::move(workspace_dir)) {}

  // MethodFamily: "server.info": {"workspace_dir", "version"}, the version
  // left out when none was given; params are ignored.
  Reply Call(const Context& ctx, std::string_view method, std::string_view params) override;

  void SetWorkspaceDir(std::string dir);
  std::string WorkspaceDir() const;

 private:
  const std::string version_;
  mutable std::shared_mutex mu_;
  std::string workspace_dir_;  // guarded by mu_
};

}  // namespace ostrel::rpc
