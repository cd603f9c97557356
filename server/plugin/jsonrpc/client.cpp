#include "server/plugin/jsonrpc/client.h"

#include <cmath>
#include <utility>

#include "lib/runtime/guard.h"
#include "lib/runtime/json.h"

namespace ostrel::plugin::jsonrpc {
namespace {

using Json = nlohmann::json;

// The plugin's error object as an error value, or nullopt when the object
// has the wrong shape (the response is then dropped like any undecodable one).
std::optional<Error> DecodeError(const Json& obj) {
  if (!obj.is_object()) return std::nullopt;
  auto detail = std::make_shared<RpcError>();
  if (auto it = obj.find("code"); it != obj.end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    detail->code = it->get<int64_t>();
  }
  if (auto it = obj.find("message"); it != obj.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    detail->message = it->get<std::string>();
  }
  if (auto it = obj.find("data"); it != obj.end()) detail->data = ostrel::json::MarshalGo(*it);
  std::string text = detail->message;
  return Error::WithDetail(std::move(text), std::move(detail));
}

}  // namespace

std::string Request::Marshal() const {
  std::string out = R"({"jsonrpc":"2.0")";
  if (id) out += R"(,"id":)" + ostrel::json::MarshalGo(*id);
  out += R"(,"method":)" + ostrel::json::MarshalGo(method);
  if (params) out += R"(,"params":)" + ostrel::json::MarshalGo(*params);
  out += "}";
  return out;
}

Request NewRequest(std::optional<nlohmann::json> id, std::string method,
                   std::optional<nlohmann::json> params) {
  return Request{std::move(id), std::move(method), std::move(params)};
}

std::optional<int64_t> ResolveID(const nlohmann::json& id) {
  if (id.is_number_integer()) {
    if (id.is_number_unsigned()) {
      const uint64_t u = id.get<uint64_t>();
      if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    return id.get<int64_t>();
  }
  if (id.is_number_float()) {
    const double d = std::trunc(id.get<double>());
    // Outside this range the conversion has no meaningful value.
    if (!std::isfinite(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) {
      return std::nullopt;
    }
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::unique_ptr<Client> Client::New(int write_fd, int read_fd, int64_t max_size,
                                    std::chrono::nanoseconds write_timeout) {
  std::unique_ptr<Client> client(new Client(write_fd, read_fd, max_size, write_timeout));
  client->read_loop_ = std::thread([c = client.get()] { c->ReadLoop(); });
  return client;
}

Client::Client(int write_fd, int read_fd, int64_t max_size, std::chrono::nanoseconds write_timeout)
    : writer_(write_fd, write_timeout), reader_(read_fd, max_size), done_(Context::Background()) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  done_ = std::move(ctx);
  mark_done_ = std::move(cancel);
}

Client::~Client() {
  (void)Close();  // always succeeds
  reader_.Stop();
  if (read_loop_.joinable()) read_loop_.join();
  JoinFinishedWriters(/*all=*/true);
}

void Client::SetNotificationHandler(NotificationHandler handler) {
  std::lock_guard lock{mu_};
  on_notify_ = std::move(handler);
}

std::optional<Error> Client::ReadError() const {
  std::lock_guard lock{mu_};
  return read_err_;
}

void Client::ReadLoop() {
  Error err{""};
  for (;;) {
    auto payload = reader_.Read();
    if (!payload) {
      err = payload.error();
      break;
    }
    if (ostrel::json::NestingDepth(*payload) > kMaxNestingDepth) {
      err = Error::FromSentinel(kErrTooDeep, std::string(kErrTooDeep.text()) + ": more than " +
                                                 std::to_string(kMaxNestingDepth) + " levels");
      break;
    }
    Dispatch(*payload);
  }
  {
    std::lock_guard lock{mu_};
    read_err_ = err;
    for (auto& [id, ch] : pending_) ch->Close();
    pending_.clear();
  }
  mark_done_();
}

void Client::Dispatch(const std::string& payload) {
  Json msg = Json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (msg.is_discarded() || !msg.is_object()) return;  // not a message: dropped
  std::string method;
  if (auto it = msg.find("method"); it != msg.end() && !it->is_null()) {
    if (!it->is_string()) return;
    method = it->get<std::string>();
  }
  const auto id_it = msg.find("id");
  const bool has_id = id_it != msg.end() && !id_it->is_null();
  if (!method.empty() && !has_id) {
    NotificationHandler handler;
    {
      std::lock_guard lock{mu_};
      handler = on_notify_;
    }
    if (!handler) return;
    std::string params;
    if (auto it = msg.find("params"); it != msg.end()) params = ostrel::json::MarshalGo(*it);
    // The handler is the owner's code: a throw must not end the read loop.
    (void)Guard([&] { handler(method, params); }, "notification handler panic");
    return;
  }
  // A response, or a request from the plugin, which is never answered and
  // only completes a call whose id it carries.
  if (auto it = msg.find("error"); it != msg.end() && !it->is_null() && !DecodeError(*it)) return;
  if (id_it == msg.end()) return;
  const std::optional<int64_t> id = ResolveID(*id_it);
  if (!id) return;
  std::shared_ptr<Channel<Json>> ch;
  {
    std::lock_guard lock{mu_};
    auto it = pending_.find(*id);
    if (it == pending_.end()) return;  // unknown id: dropped
    ch = std::move(it->second);
    pending_.erase(it);
  }
  (void)ch->TrySend(std::move(msg));  // one slot, one response: never full
}

void Client::Forget(int64_t id) {
  std::lock_guard lock{mu_};
  pending_.erase(id);
}

void Client::JoinFinishedWriters(bool all) {
  std::vector<Writer> done;
  {
    std::lock_guard lock{writers_mu_};
    for (auto it = writers_.begin(); it != writers_.end();) {
      if (all || it->finished->load()) {
        done.push_back(std::move(*it));
        it = writers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Writer& w : done) w.thread.join();
}

Result<std::string> Client::Call(const Context& ctx, std::string_view method,
                                 std::optional<nlohmann::json> params) {
  if (closed_.load()) return Fail(kErrClientClosed);
  const int64_t id = ++next_id_;
  const std::string payload =
      NewRequest(Json(id), std::string(method), std::move(params)).Marshal();

  auto response = std::make_shared<Channel<Json>>(1);
  {
    std::lock_guard lock{mu_};
    if (closed_.load()) return Fail(kErrClientClosed);
    // A read loop that has ended fails no call registered after it: nothing
    // would answer this one before its context ends.
    if (read_err_) return Fail(Wrap(*read_err_, "reader closed"));
    pending_[id] = response;
  }

  JoinFinishedWriters(/*all=*/false);
  // The write runs on its own thread so that a plugin that stops reading
  // cannot hold the caller past its context; the frame is still finished
  // (or fails) by itself, keeping the stream whole.
  auto written = std::make_shared<Channel<Status>>(1);
  {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock{writers_mu_};
    writers_.push_back(Writer{std::thread([this, payload, written, finished] {
                                (void)written->TrySend(writer_.Write(payload));
                                finished->store(true);
                              }),
                              finished});
  }
  auto write_result = written->Recv(ctx);
  if (!write_result) {
    Forget(id);
    return Fail(write_result.error());  // the context's own error
  }
  if (!*write_result) {
    Forget(id);
    return Fail(Wrap(write_result->error(), "writing request"));
  }

  auto msg = response->Recv(ctx);
  if (!msg) {
    if (!Is(msg.error(), kErrChannelClosed)) {
      Forget(id);
      return Fail(msg.error());  // the context's own error
    }
    std::lock_guard lock{mu_};
    if (!read_err_) return Fail(kErrNoResponse);
    return Fail(Wrap(*read_err_, "reader closed"));
  }
  if (auto it = msg->find("error"); it != msg->end() && !it->is_null()) {
    return Fail(*DecodeError(*it));  // shape checked by the read loop
  }
  if (auto it = msg->find("result"); it != msg->end()) return ostrel::json::MarshalGo(*it);
  return std::string();
}

Status Client::Notify(std::string_view method, std::optional<nlohmann::json> params) {
  if (closed_.load()) return Fail(kErrClientClosed);
  return writer_.Write(NewRequest(std::nullopt, std::string(method), std::move(params)).Marshal());
}

Status Client::Notify(SteadyTime deadline, std::string_view method, std::optional<nlohmann::json> params) {
  if (closed_.load()) return Fail(kErrClientClosed);
  return writer_.Write(NewRequest(std::nullopt, std::string(method), std::move(params)).Marshal(), deadline);
}

Status Client::Close() {
  if (closed_.exchange(true)) return OkStatus();
  std::lock_guard lock{mu_};
  for (auto& [id, ch] : pending_) ch->Close();
  pending_.clear();
  return OkStatus();
}

}  // namespace ostrel::plugin::jsonrpc
