#include "coder/agent/session_store.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "lib/session/jsonl_store.h"

namespace ostrel::coder::agent {
namespace {

// The JSONL store confines direct paths to its base directory; rooted at "/"
// it takes any absolute path, and relative identifiers are made absolute
// against the working directory first.
class JSONLSessionStore final : public SessionStore {
 public:
  JSONLSessionStore() : store_("/", session::JSONLStoreOptions{.direct_paths = true}) {}

  Status Append(const Context& ctx, std::string_view id,
                const std::vector<session::Message>& messages) override {
    return store_.Append(ctx, Absolute(id), messages);
  }
  Result<session::Session> Load(const Context& ctx, std::string_view id) override {
    return store_.Load(ctx, Absolute(id));
  }
  Status Save(const Context& ctx, std::string_view id, const session::Session& session) override {
    return store_.Save(ctx, Absolute(id), session);
  }

 private:
  // Unchanged when empty (the store refuses it) or when the working
  // directory cannot be read (the store then refuses the relative path).
  static std::string Absolute(std::string_view id) {
    std::filesystem::path path{std::string(id)};
    if (id.empty() || path.is_absolute()) return std::string(id);
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(path, ec);
    return ec ? std::string(id) : abs.string();
  }

  session::JSONLStore store_;
};

}  // namespace

std::unique_ptr<SessionStore> NewJSONLStore() { return std::make_unique<JSONLSessionStore>(); }

}  // namespace ostrel::coder::agent
