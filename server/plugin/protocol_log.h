#pragma once

// ProtocolLog keeps the latest protocol traffic of one plugin for the UI: at
// most `capacity` entries (200 by default), oldest dropped first, each with a
// sequence number that starts at 1 and keeps rising for the life of the log,
// across restarts of the plugin. A body larger than kProtocolLogBodyLimit is
// kept as a JSON string that gives its size, so the log stays small whatever
// a plugin sends. Safe from any thread; its lock is a leaf.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrel::plugin {

inline constexpr std::string_view kHostToPlugin = "host\u2192plugin";
inline constexpr std::string_view kPluginToHost = "plugin\u2192host";
inline constexpr size_t kProtocolLogCapacity = 200;
inline constexpr size_t kProtocolLogBodyLimit = 64 * 1024;

struct ProtocolMessage {
  int64_t seq = 0;  // set by Append
  std::chrono::system_clock::time_point timestamp;
  std::string direction;  // kHostToPlugin or kPluginToHost
  std::string method;
  std::optional<nlohmann::json> id;
  bool is_error = false;
  std::string summary;
  std::string body;  // raw JSON; "null" when there is none
  std::optional<double> duration_ms;  // whole milliseconds

  // {"seq","timestamp","direction","method","id"?,"is_error"?,"summary",
  // "body","duration_ms"?} in that order, the timestamp in RFC 3339.
  std::string Marshal() const;
};

class ProtocolLog {
 public:
  explicit ProtocolLog(size_t capacity = kProtocolLogCapacity) : capacity_(capacity) {}
  ProtocolLog(const ProtocolLog&) = delete;
  ProtocolLog& operator=(const ProtocolLog&) = delete;

  // Stores `entry` under the next sequence number (its own seq is ignored),
  // dropping the oldest entry when full; a body over the limit is replaced
  // by "(N bytes, too large to keep)".
  void Append(ProtocolMessage entry);
  // Copies of the entries with a sequence number above `seq`, oldest first.
  std::vector<ProtocolMessage> MessagesSince(int64_t seq) const;
  // The sequence number the next entry will get.
  int64_t NextSeq() const;
  size_t Len() const;
  // Drops every entry; the sequence numbers go on from where they were.
  void Clear();

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<ProtocolMessage> messages_;  // guarded by mu_, oldest first
  int64_t next_seq_ = 1;                  // guarded by mu_
};

// "Progress update", "<level>: <message>" (cut to 80 bytes and "...") for a
// "log.*" notification with a message, otherwise the method.
std::string NotificationSummary(const std::string& method, const std::string& params);

}  // namespace ostrel::plugin
