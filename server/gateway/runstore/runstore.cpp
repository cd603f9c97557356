/*
 * Holds the terminal-status rule, the JSON forms of run records and the in-memory index of active
 * runs. The index keeps two maps, session to run and run to session, and changes both under one
 * exclusive lock; lookups share the lock. Set and Accept write through SetLocked, while Remove
 * also notes the run's ID so that a late Accept does not bring the run back.
 */
#include "server/gateway/runstore/runstore.h"

#include <mutex>

namespace ostrel::gateway::runstore {

bool Outcome::IsTerminal() const { return status == kStatusCompleted || status == kStatusFailed; }

Status Store::SetCompletedWith(std::string_view, const nlohmann::json&, const session::SessionChange&) {
  return Fail("run store: this store cannot store a conversation with an outcome");
}

nlohmann::ordered_json ToJson(const Outcome& outcome) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["runId"] = outcome.run_id;
  out["status"] = outcome.status;
  if (!outcome.result.is_null() && !outcome.result.empty()) {
    // The plain and ordered JSON types differ, so the result is parsed again from its text; its
    // keys come out in the sorted order that plain json keeps.
    out["result"] = nlohmann::ordered_json::parse(outcome.result.dump());
  }
  if (!outcome.error.empty()) out["error"] = outcome.error;
  return out;
}

nlohmann::ordered_json ToJson(const ActiveRunInfo& info) {
  return nlohmann::ordered_json{{"run_id", info.run_id}, {"status", info.status}};
}

void SessionIndex::Set(std::string_view session_key, std::string_view run_id,
                       std::string_view status) {
  if (session_key.empty() || run_id.empty()) return;
  std::unique_lock lock(mu_);
  SetLocked(std::string(session_key), std::string(run_id), status);
}

void SessionIndex::Accept(std::string_view session_key, std::string_view run_id) {
  if (session_key.empty() || run_id.empty()) return;
  std::unique_lock lock(mu_);
  const std::string run(run_id);
  if (by_run_.contains(run) || ended_.contains(run)) return;
  SetLocked(std::string(session_key), run, kStatusAccepted);
}

// The caller holds mu_ exclusively. Stale links go before the new pair is written: with s1-r1 and
// s2-r2 stored, setting s1 to r2 erases r1's entry and s2's, leaving only s1-r2.
void SessionIndex::SetLocked(const std::string& session, const std::string& run, std::string_view status) {
  if (auto it = by_session_.find(session); it != by_session_.end() && it->second.run_id != run) {
    by_run_.erase(it->second.run_id);
  }
  if (auto it = by_run_.find(run); it != by_run_.end() && it->second != session) {
    auto old = by_session_.find(it->second);
    if (old != by_session_.end() && old->second.run_id == run) by_session_.erase(old);
  }
  by_session_[session] = ActiveRunInfo{.run_id = run, .status = std::string(status)};
  by_run_[run] = session;
}

void SessionIndex::Remove(std::string_view run_id) {
  if (run_id.empty()) return;
  std::unique_lock lock(mu_);
  const std::string run(run_id);
  // Noted even when the run is not indexed, since its Accept may still come. Only a first
  // insertion is queued, which keeps the set and the deque equal; the 1025th ID evicts the oldest.
  if (ended_.insert(run).second) {
    ended_order_.push_back(run);
    if (ended_order_.size() > kEndedRunsKept) {
      ended_.erase(ended_order_.front());
      ended_order_.pop_front();
    }
  }
  auto it = by_run_.find(run);
  if (it == by_run_.end()) return;
  auto session = by_session_.find(it->second);
  if (session != by_session_.end() && session->second.run_id == run_id) by_session_.erase(session);
  by_run_.erase(it);
}

std::optional<ActiveRunInfo> SessionIndex::GetBySession(std::string_view session_key) const {
  std::shared_lock lock(mu_);
  auto it = by_session_.find(std::string(session_key));
  if (it == by_session_.end()) return std::nullopt;
  return it->second;
}

std::unordered_map<std::string, ActiveRunInfo> SessionIndex::ActiveSessions() const {
  std::shared_lock lock(mu_);
  std::unordered_map<std::string, ActiveRunInfo> copy;
  copy.reserve(by_session_.size());
  copy.insert(by_session_.begin(), by_session_.end());
  return copy;
}

}  // namespace ostrel::gateway::runstore
