/*
 * Records sessions in a store and pages through them, as bare keys or as rows that ToJson can
 * render. The constructor finds out once whether the store also offers metadata, and ListFull
 * picks its path by that. Add and List log a store failure and carry on, while ListFull hands the
 * error to its caller, except when just the count beside metadata rows fails.
 */
#include "server/gateway/sessionlist/sessionlist.h"

#include <utility>

#include "lib/runtime/gotext.h"

namespace ostrel::gateway::sessionlist {

// The ordered JSON type keeps insertion order, so the order of these statements is the order of
// keys in the output. The session key is written even when empty.
nlohmann::ordered_json ToJson(const SessionInfo& info) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["session_key"] = info.session_key;
  if (!info.title.empty()) out["title"] = info.title;
  if (!info.status.empty()) out["status"] = info.status;
  if (!info.channel_id.empty()) out["channel_id"] = info.channel_id;
  if (info.message_count != 0) out["message_count"] = info.message_count;
  if (info.updated_at) out["updated_at"] = FormatRFC3339Nano(*info.updated_at);
  return out;
}

std::string_view ChannelType(std::string_view channel_id) {
  size_t colon = channel_id.find(':');
  // A leading colon would leave an empty type, so ":odd" is returned whole; for "slack:T01" the
  // colon is at 5 and the first five characters are returned. The result is a view into the
  // argument and is valid no longer than its text.
  if (colon == std::string_view::npos || colon == 0) return channel_id;
  return channel_id.substr(0, colon);
}

// The cast looks at the store's runtime type and gives null when it is not a MetadataSource as
// well.
StoreLister::StoreLister(SessionDiscovery& store, log::Logger logger)
    : store_(store), metadata_(dynamic_cast<MetadataSource*>(&store)), log_(std::move(logger)) {}

void StoreLister::Add(std::string_view session_key, std::string_view channel_id) {
  if (session_key.empty()) return;
  const Context ctx = Context::Background();
  std::string_view channel_type = ChannelType(channel_id);
  // The type is empty just when the channel ID is, so this alone decides which store call is made.
  if (!channel_type.empty()) {
    if (Status s = store_.EnsureExistsWithChannel(ctx, session_key, channel_type); !s) {
      log_.Warn("StoreLister: failed to ensure session exists with channel",
                {{"session_key", session_key}, {"channel_id", channel_id}, {"error", s.error()}});
    }
    return;
  }
  if (Status s = store_.EnsureExists(ctx, session_key); !s) {
    log_.Warn("StoreLister: failed to ensure session exists",
              {{"session_key", session_key}, {"error", s.error()}});
  }
}

KeyPage StoreLister::List(const Context& ctx, int limit, int offset) {
  // A negative limit is brought to 0, the value for which the store promises a bare total; the
  // offset has no meaning then.
  if (limit <= 0) {
    limit = 0;
    offset = 0;
  }
  Result<KeyPage> page = store_.ListKeys(ctx, limit, offset);
  if (!page) {
    log_.Warn("StoreLister: failed to list keys", {{"error", page.error()}});
    return {};
  }
  if (limit == 0) page->keys.clear();
  return std::move(*page);
}

Result<InfoPage> StoreLister::ListFull(const Context& ctx, int limit, int offset) {
  InfoPage out;
  if (metadata_ != nullptr) {
    Result<std::vector<session::SessionMetadata>> rows =
        metadata_->List(ctx, session::ListOptions{.limit = limit, .offset = offset});
    if (!rows) return Fail(rows.error());
    out.sessions.reserve(rows->size());
    for (const session::SessionMetadata& m : *rows) {
      out.sessions.push_back(SessionInfo{.session_key = m.session_key,
                                         .title = m.title,
                                         .status = m.status,
                                         .channel_id = m.channel_id,
                                         .message_count = m.message_count,
                                         .updated_at = m.updated_at});
    }
    // The metadata rows carry no total, so a second call with limit 0 asks for it.
    Result<KeyPage> count = store_.ListKeys(ctx, 0, 0);
    out.total = count ? count->total : static_cast<int64_t>(out.sessions.size());
    return out;
  }
  Result<KeyPage> page = store_.ListKeys(ctx, limit, offset);
  if (!page) return Fail(page.error());
  for (std::string& key : page->keys) out.sessions.push_back(SessionInfo{.session_key = std::move(key)});
  out.total = page->total;
  return out;
}

}  // namespace ostrel::gateway::sessionlist
