/*
 * Runs each HTTP request through the handler under its own cancellable context and ends that
 * context early if the client disconnects. Serve registers the request with the watcher, whose
 * thread polls connections at a fixed interval and calls the stored cancel function. Callbacks run
 * without the mutex held, so entries are found again by id after each one.
 */
#include "server/rpc/http.h"

#include <utility>
#include <vector>

#include "lib/runtime/guard.h"

namespace ostrel::rpc {

ConnectionWatcher::ConnectionWatcher(Options options)
    : options_(options), thread_([this](std::stop_token stop) { Loop(stop); }) {}

ConnectionWatcher::~ConnectionWatcher() {
  thread_.request_stop();
  wake_.notify_all();
}

ConnectionWatcher::Handle::~Handle() {
  if (watcher_ != nullptr) watcher_->Forget(id_);
}

ConnectionWatcher::Handle ConnectionWatcher::Watch(std::function<bool()> closed, std::function<void()> cancel) {
  std::lock_guard lock{mu_};
  // Ids start at 1, which leaves 0 free to mean that no entry is being polled.
  uint64_t id = ++next_id_;
  entries_.emplace(id, Entry{std::move(closed), std::move(cancel), std::chrono::steady_clock::now(), false});
  return Handle(this, id);
}

void ConnectionWatcher::Forget(uint64_t id) {
  std::unique_lock lock{mu_};
  // Waits out a poll of this entry, so `closed` is not running once the handle is gone and the
  // request behind it may be destroyed.
  polled_.wait(lock, [&] { return polling_ != id; });
  entries_.erase(id);
}

void ConnectionWatcher::Loop(std::stop_token stop) {
  std::unique_lock lock{mu_};
  while (!stop.stop_requested()) {
    // The predicate is always false, so just the interval or a stop request ends the wait.
    wake_.wait_for(lock, stop, options_.interval, [] { return false; });
    if (stop.stop_requested()) return;
    const auto old_enough = std::chrono::steady_clock::now() - options_.interval;
    // Ids are collected rather than iterators, because entries can come and go while the lock is
    // released below.
    std::vector<uint64_t> due;
    for (const auto& [id, e] : entries_) {
      if (!e.cancelled && e.since <= old_enough) due.push_back(id);
    }
    for (uint64_t id : due) {
      auto it = entries_.find(id);
      if (it == entries_.end()) continue;
      polling_ = id;
      std::function<bool()> closed = it->second.closed;
      lock.unlock();
      // If the check itself fails, `gone` holds no value and the request is left running.
      Result<bool> gone = Guard([&] { return closed(); });
      lock.lock();
      polling_ = 0;
      polled_.notify_all();
      it = entries_.find(id);
      if (it != entries_.end() && gone && *gone) {
        it->second.cancelled = true;
        std::function<void()> cancel = it->second.cancel;
        lock.unlock();  // cancelling runs the context's callbacks
        cancel();
        lock.lock();
      }
    }
  }
}

HttpEndpoint::HttpEndpoint(const Handler& handler, Options options)
    : handler_(handler), base_(std::move(options.base)), watcher_(options.watcher) {}

void HttpEndpoint::Serve(const httplib::Request& req, httplib::Response& res) {
  auto [ctx, cancel] = WithCancel(base_);
  HttpReply reply;
  {
    // The inner block ends the watch before cancel() runs and before httplib takes `req` back.
    ConnectionWatcher::Handle watch = watcher_.Watch(req.is_connection_closed, cancel.Share());
    size_t offset = 0;
    // Hands over the body in pieces: 250 bytes with max 100 arrive as 100, 100, 50 and then
    // nothing.
    reply = handler_.ServeHTTP(ctx, req.method, [&](std::string& out, size_t max) {
      std::string_view rest = std::string_view(req.body).substr(offset);
      std::string_view take = rest.substr(0, max);
      out.append(take);
      offset += take.size();
      return true;
    });
  }
  cancel();
  res.status = reply.status;
  res.set_content(std::move(reply.body), std::string(kContentTypeJSON));
}

void HttpEndpoint::Register(httplib::Server& server, const std::string& path) {
  auto serve = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
  server.Post(path, serve);
  server.Get(path, serve);
  server.Put(path, serve);
  server.Patch(path, serve);
  server.Delete(path, serve);
}

}  // namespace ostrel::rpc
