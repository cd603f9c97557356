#pragma once

// The host side of the plugin protocol: a JSON-RPC 2.0 client over one frame
// stream to the plugin (its standard input) and one from it (its standard
// output). The host only asks: it sends requests and notifications and takes
// responses and notifications; a request from the plugin is never answered.
//
// A read loop on a thread of the client's own reads every frame; a frame
// nested deeper than kMaxNestingDepth ends it. Responses
// are handed to the waiting Call through a one-slot channel, removed from the
// pending table under the lock first, so a response, Close and a call that
// gives up can race without a double delivery. Notifications run the handler
// on the read loop, one at a time, before the next frame is read.
//
// The client does not own the descriptors; whoever created them closes them.
// Safe from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/runtime/channel.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "server/plugin/transport/frame.h"

namespace ostrel::plugin::jsonrpc {

// Call or Notify after Close.
inline constexpr Sentinel kErrClientClosed{"jsonrpc client is closed"};
// A pending call was ended by Close before any response, with no read error.
inline constexpr Sentinel kErrNoResponse{"no response received"};
// A message from the plugin nests arrays and objects deeper than
// kMaxNestingDepth; it ends the read loop like any output that is not the
// protocol.
inline constexpr Sentinel kErrTooDeep{"message nested too deeply"};

// The deepest nesting a message from the plugin may have. Writing or walking
// a parsed value recurses once per level, so a deeper one could exhaust the
// stack of the thread that handles it.
inline constexpr size_t kMaxNestingDepth = 256;

// A request (with an id) or a notification (without one), host to plugin.
struct Request {
  std::optional<nlohmann::json> id;     // absent for a notification
  std::string method;
  std::optional<nlohmann::json> params; // absent leaves the "params" key out

  // {"jsonrpc":"2.0","id":...,"method":...,"params":...} in that order.
  std::string Marshal() const;
};

// Builds a request; `id` and `params` are kept as given.
Request NewRequest(std::optional<nlohmann::json> id, std::string method,
                   std::optional<nlohmann::json> params);

// The error object of a response. Found with err.As<RpcError>() on the error
// a Call returns for it; the error's text is the plugin's message alone.
struct RpcError final : ErrorDetail {
  int64_t code = 0;
  std::string message;
  std::string data;  // raw JSON, empty when absent
};

// Handles a notification from the plugin: the method and the raw params
// (empty when absent). Runs on the read loop.
using NotificationHandler = std::function<void(const std::string& method, const std::string& params)>;

// The request id a response's "id" stands for: integers as they are,
// fractions truncated toward zero (1 and 1.0 both mean 1); strings, booleans,
// objects and null stand for none.
std::optional<int64_t> ResolveID(const nlohmann::json& id);

class Client {
 public:
  // Starts the read loop over `read_fd`; frames go to `write_fd`. A
  // `max_size` of 0 or less means the 16 MiB default. A positive
  // `write_timeout` bounds every frame written (see FrameWriter): a call or
  // notification to a plugin that stops reading then fails in time.
  static std::unique_ptr<Client> New(int write_fd, int read_fd, int64_t max_size,
                                     std::chrono::nanoseconds write_timeout = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Closes the client, stops the read loop wherever it is (the stream need
  // not end: a process the plugin left behind may hold it open) and joins
  // its threads. Requires: a write in progress can finish or fail.
  ~Client();

  // Installs the handler; notifications that arrived before are dropped.
  void SetNotificationHandler(NotificationHandler handler);

  // Sends a request with the next id (1, 2, 3, ...) and waits for its
  // response. Returns the raw "result" (empty when absent). Fails with the
  // plugin's error (its message as the text, RpcError as detail), with the
  // context's error unwrapped when `ctx` ends first, "writing request: ...",
  // kErrClientClosed, kErrNoResponse, or "reader closed: <read error>" when
  // the read loop ended while the call was pending or before it began.
  [[nodiscard]] Result<std::string> Call(const Context& ctx, std::string_view method,
                                         std::optional<nlohmann::json> params = std::nullopt);

  // Sends a notification; nothing waits for an answer. kErrClientClosed
  // after Close; otherwise the writer's error.
  [[nodiscard]] Status Notify(std::string_view method,
                              std::optional<nlohmann::json> params = std::nullopt);
  // The same, given up (transport::kErrWriteTimeout) when the frame is not
  // written by `deadline`.
  [[nodiscard]] Status Notify(SteadyTime deadline, std::string_view method,
                              std::optional<nlohmann::json> params = std::nullopt);

  // Refuses later calls and fails the pending ones. Leaves the streams and
  // the read loop alone. Always succeeds; a second call does nothing.
  Status Close();

  // Ends the read loop once the plugin's output holds nothing more for now,
  // whether or not the stream ends (the plugin is gone, a process it left
  // behind may hold the stream). Pending calls then fail.
  void StopReadingWhenDrained() { reader_.StopWhenDrained(); }

  // A context that ends when the read loop has ended.
  const Context& Done() const { return done_; }
  // The error that ended the read loop, once it has.
  std::optional<Error> ReadError() const;

 private:
  struct Pending;
  Client(int write_fd, int read_fd, int64_t max_size, std::chrono::nanoseconds write_timeout);
  void ReadLoop();
  void Dispatch(const std::string& payload);
  void Forget(int64_t id);
  void JoinFinishedWriters(bool all);

  transport::FrameWriter writer_;
  transport::FrameReader reader_;
  Context done_;
  CancelFunc mark_done_;

  mutable std::mutex mu_;
  std::map<int64_t, std::shared_ptr<Channel<nlohmann::json>>> pending_;  // guarded by mu_
  NotificationHandler on_notify_;                                          // guarded by mu_
  std::optional<Error> read_err_;                                          // guarded by mu_

  std::atomic<int64_t> next_id_{0};
  std::atomic<bool> closed_{false};

  // Writers of calls: each finishes by itself once its write returns.
  struct Writer {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex writers_mu_;
  std::vector<Writer> writers_;  // guarded by writers_mu_

  std::thread read_loop_;  // last: started once everything above exists
};

}  // namespace ostrel::plugin::jsonrpc
