#pragma once

// Session discovery: the lister records every conversation a message opens
// (with its channel) and pages through the known ones for the API. The
// interfaces are the gateway's; StoreLister implements them over the
// conversation store's discovery operations. Failures of recording and of
// key listing are logged and swallowed, so ingestion never fails on them.
//
// StoreLister is safe from any thread; it keeps nothing beyond its store.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "lib/session/session.h"

namespace ostrel::gateway::sessionlist {

// One row of a listing. JSON keys "session_key", then "title", "status",
// "channel_id", "message_count", "updated_at", each left out when empty,
// zero or absent.
struct SessionInfo {
  std::string session_key;
  std::string title;
  std::string status;
  std::string channel_id;
  int64_t message_count = 0;
  std::optional<std::chrono::system_clock::time_point> updated_at;

  bool operator==(const SessionInfo&) const = default;
};

nlohmann::ordered_json ToJson(const SessionInfo& info);

// One page of keys and the total count of sessions.
struct KeyPage {
  std::vector<std::string> keys;
  int64_t total = 0;
};

struct InfoPage {
  std::vector<SessionInfo> sessions;
  int64_t total = 0;
};

class Lister {
 public:
  virtual ~Lister() = default;
  // Records that the session exists, under its channel. Never fails.
  virtual void Add(std::string_view session_key, std::string_view channel_id) = 0;
  // A page of session keys and the total; nothing and 0 when listing fails.
  virtual KeyPage List(const Context& ctx, int limit, int offset) = 0;
};

class FullLister : public Lister {
 public:
  // A page of sessions with their metadata, and the total.
  [[nodiscard]] virtual Result<InfoPage> ListFull(const Context& ctx, int limit, int offset) = 0;
};

// What StoreLister needs of its store.
class SessionDiscovery {
 public:
  virtual ~SessionDiscovery() = default;
  [[nodiscard]] virtual Status EnsureExists(const Context& ctx, std::string_view session_key) = 0;
  [[nodiscard]] virtual Status EnsureExistsWithChannel(const Context& ctx, std::string_view session_key,
                                                       std::string_view channel_type) = 0;
  // A limit of 0 gives no keys but the total.
  [[nodiscard]] virtual Result<KeyPage> ListKeys(const Context& ctx, int limit, int offset) = 0;
};

// An optional capability of a SessionDiscovery store: listing metadata.
class MetadataSource {
 public:
  virtual ~MetadataSource() = default;
  [[nodiscard]] virtual Result<std::vector<ostrel::session::SessionMetadata>> List(
      const Context& ctx, const ostrel::session::ListOptions& options) = 0;
};

// The part of `channel_id` before its first ":", or all of it when it has
// none or begins with one ("slack:T01" gives "slack", "web" gives "web").
std::string_view ChannelType(std::string_view channel_id);

class StoreLister final : public FullLister {
 public:
  // `store` must outlive the lister. When it is also a MetadataSource,
  // ListFull reads metadata through it.
  explicit StoreLister(SessionDiscovery& store, log::Logger logger = log::ForComponent("sessionlist"));

  // Lister
  // With a background context, so the record outlives the request: the
  // channel type's EnsureExistsWithChannel, or EnsureExists without one. An
  // empty key does nothing. Failures are logged as warnings.
  void Add(std::string_view session_key, std::string_view channel_id) override;
  // A limit of 0 or less only counts.
  KeyPage List(const Context& ctx, int limit, int offset) override;

  // FullLister
  // Through the metadata source (only limit and offset set; its error is
  // returned) with the total from ListKeys, or the number of rows when
  // counting fails; without a metadata source, the keys alone.
  [[nodiscard]] Result<InfoPage> ListFull(const Context& ctx, int limit, int offset) override;

 private:
  SessionDiscovery& store_;
  MetadataSource* metadata_;  // `store_` itself, when it offers metadata
  log::Logger log_;
};

}  // namespace ostrel::gateway::sessionlist
