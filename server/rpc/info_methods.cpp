/*
 * Answers the provider test and the server information request, building JSON whose optional
 * members appear just when they have a value. The provider test decodes and checks its params
 * first, then calls the injected tester under a time limit. The workspace directory can change
 * while requests read it, so it is reached through a shared lock.
 */
#include "server/rpc/info_methods.h"

#include <mutex>
#include <utility>

#include "server/rpc/params.h"

namespace ostrel::rpc {

nlohmann::ordered_json ToJson(const LLMTestResult& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["ok"] = r.ok;
  if (!r.model.empty()) j["model"] = r.model;
  if (!r.message.empty()) j["message"] = r.message;
  if (r.latency_ms != 0) j["latency_ms"] = r.latency_ms;
  if (!r.error.empty()) j["error"] = r.error;
  return j;
}

Reply LLMHandler::Call(const Context& ctx, std::string_view /*method*/, std::string_view params) {
  // A failed decode and a member of the wrong type get the same answer; a missing member leaves
  // its string empty for the checks below.
  Result<Params> p = Params::Decode(params);
  std::string provider, api_key, model, base_url;
  if (!p || !p->GetAll(Field("provider", provider), Field("api_key", api_key), Field("model", model),
                       Field("base_url", base_url))) {
    return InvalidParams();
  }
  if (provider.empty()) return Reply::Failure(kCodeInvalidParams, "provider is required");
  if (model.empty()) return Reply::Failure(kCodeInvalidParams, "model is required");
  if (!tester_) return Reply::Failure(kCodeInternal, "provider tester not configured");
  auto [test_ctx, cancel] = WithTimeout(ctx, timeout_);
  Result<LLMTestResult> result = tester_(test_ctx, provider, api_key, model, base_url);
  // The tester's own error becomes a successful reply with ok false, so the caller sees one shape
  // for both kinds of failure.
  if (!result) return Reply::Success(ToJson(LLMTestResult{.ok = false, .error = result.error().message()}));
  return Reply::Success(ToJson(*result));
}

Reply ServerInfoHandler::Call(const Context& /*ctx*/, std::string_view /*method*/,
                              std::string_view /*params*/) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["workspace_dir"] = WorkspaceDir();
  if (!version_.empty()) j["version"] = version_;
  return Reply::Success(std::move(j));
}

void ServerInfoHandler::SetWorkspaceDir(std::string dir) {
  std::unique_lock lock{mu_};
  workspace_dir_ = std::move(dir);
}

std::string ServerInfoHandler::WorkspaceDir() const {
  // The copy is made while the lock is held, so a later SetWorkspaceDir cannot alter what the
  // caller received.
  std::shared_lock lock{mu_};
  return workspace_dir_;
}

}  // namespace ostrel::rpc
