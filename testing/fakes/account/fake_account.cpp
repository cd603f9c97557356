/*
 * Serves sign-in calls over loopback HTTP from token sets, scripts and holds kept under one mutex.
 * Each route ends in Answer, which records the request, takes the path's next script, sits out its
 * delay and any hold, then sends the scripted reply or one built from the live tokens. changed_
 * wakes held calls and WaitForCalls alike, so a change either waits for must be followed by a
 * notify.
 */
#include "testing/fakes/account/fake_account.h"

namespace ostrel::testing {
namespace {

using nlohmann::json;

// "Bearer access-1" gives "access-1". A missing header or another scheme gives an empty string,
// which is never a live token.
std::string bearer(const httplib::Request& req) {
  const std::string h = req.get_header_value("Authorization");
  return h.starts_with("Bearer ") ? h.substr(7) : std::string();
}

}  // namespace

FakeAccount::FakeAccount(Options options) : options_(std::move(options)) {
  for (const std::string path : {"/auth/token/exchange", "/auth/session/refresh"}) {
    // The path is captured by value, since the loop variable is gone when a request arrives.
    http_.server().Post(path, [this, path](const httplib::Request& req, httplib::Response& res) { Answer(req, res, path); });
  }
  http_.server().Get("/account", [this](const httplib::Request& req, httplib::Response& res) { Answer(req, res, "/account"); });
  http_.server().Delete("/auth/session",
                        [this](const httplib::Request& req, httplib::Response& res) { Answer(req, res, "/auth/session"); });
}

// http_ is declared before the mutex and the token sets and so outlives them; its handlers must
// have ended before those are destroyed.
FakeAccount::~FakeAccount() { Stop(); }

Status FakeAccount::Start() { return http_.Start(); }
void FakeAccount::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;  // held calls end, so the server's threads can be joined
  }
  changed_.notify_all();
  // Called without mu_, which woken handlers need to take before they can return.
  http_.Stop();
}

void FakeAccount::Hold(const std::string& path) {
  std::lock_guard lock(mu_);
  held_.insert(path);
}

void FakeAccount::Release(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    held_.erase(path);
  }
  changed_.notify_all();
}

void FakeAccount::Enqueue(const std::string& path, Script script) {
  std::lock_guard lock(mu_);
  scripts_[path].push_back(std::move(script));
}

void FakeAccount::SetProfile(std::string user_id, std::string email, std::optional<std::string> relay_subdomain) {
  std::lock_guard lock(mu_);
  options_.user_id = std::move(user_id);
  options_.email = std::move(email);
  options_.relay_subdomain = std::move(relay_subdomain);
}

// issued_ keeps counting, so a revoked "access-1" is followed by "access-2" and no revoked name
// becomes valid again.
void FakeAccount::RevokeAll() {
  std::lock_guard lock(mu_);
  access_.clear();
  refresh_.clear();
}

// Takes no lock, because Answer calls it with mu_ held and the mutex isn't recursive. Without a
// subdomain the key is absent, not null.
json FakeAccount::Account() const {
  json a = {{"id", options_.user_id}, {"email", options_.email}};
  if (options_.relay_subdomain) a["relay_subdomain"] = *options_.relay_subdomain;
  return a;
}

std::vector<RecordedRequest> FakeAccount::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeAccount::requests_to(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

::testing::AssertionResult FakeAccount::WaitForCalls(const std::string& path, size_t n,
                                                     std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  auto count = [&] {
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                             [&](const RecordedRequest& r) { return r.path == path; }));
  };
  // Counts from the fake's creation, so calls recorded before the wait began satisfy it at once.
  if (changed_.wait_for(lock, timeout, [&] { return count() >= n; })) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "fake account: " << count() << " calls of " << path << " after "
                                       << timeout.count() << "ms, want " << n;
}

void FakeAccount::Answer(const httplib::Request& req, httplib::Response& res, const std::string& path) {
  std::optional<Script> script;
  {
    std::lock_guard lock(mu_);
    // Recorded before any delay or hold, so a test can wait for a call to arrive while it is still
    // unanswered. The script is taken here too, in order of arrival.
    requests_.push_back(RecordRequest(req));
    auto& queue = scripts_[path];
    if (!queue.empty()) {
      script = std::move(queue.front());
      queue.pop_front();
    }
  }
  changed_.notify_all();
  // Waits without the lock, so other calls go on meanwhile; true means the fake is stopping.
  if (script && script->delay.count() > 0 && http_.WaitForStop(script->delay)) return;

  // From here the lock is held until the return, so checking and changing tokens is one step per
  // call.
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return stopping_ || !held_.contains(path); });
  if (stopping_) return;
  const bool wrap = script && script->wrap_in_data ? *script->wrap_in_data : options_.wrap_in_data;
  auto send = [&](int status, const json& payload) {
    res.status = status;
    res.set_content((wrap ? json{{"data", payload}} : payload).dump(), "application/json");
  };
  // A script that sets only a delay or the wrapping falls through to the normal answer. Any other
  // goes out as written, unwrapped, and leaves the tokens alone.
  if (script && (script->status != 200 || !script->body.empty())) {
    res.status = script->status;
    res.set_content(script->body, "application/json");
    return;
  }
  auto issue = [&] {
    ++issued_;
    const std::string a = "access-" + std::to_string(issued_), r = "refresh-" + std::to_string(issued_);
    access_.insert(a);
    refresh_.insert(r);
    return std::pair{a, r};
  };
  if (path == "/auth/token/exchange") {
    auto [a, r] = issue();
    send(200, {{"access_token", a}, {"refresh_token", r}, {"expires_in", options_.expires_in}, {"user", Account()}});
    return;
  }
  if (path == "/auth/session/refresh") {
    // Parsing without exceptions turns a malformed body into a value that is no object, which ends
    // in the 401 below.
    const json body = json::parse(req.body, nullptr, false);
    const std::string old = body.is_object() ? body.value("refresh_token", "") : "";
    // Erasing both checks and spends the token, so each refresh token works once. The access token
    // issued with it stays live.
    if (!refresh_.erase(old)) {
      res.status = 401;
      res.set_content(R"({"error":"invalid refresh token"})", "application/json");
      return;
    }
    auto [a, r] = issue();
    send(200, {{"access_token", a}, {"refresh_token", r}, {"expires_in", options_.expires_in}});
    return;
  }
  if (!access_.contains(bearer(req))) {
    res.status = 401;
    res.set_content(R"({"error":"unauthorized"})", "application/json");
    return;
  }
  if (path == "/account") {
    send(200, Account());
    return;
  }
  // Only the access token presented is dropped; its refresh token can still obtain a new pair.
  access_.erase(bearer(req));  // DELETE /auth/session
  res.status = 204;
}

}  // namespace ostrel::testing
