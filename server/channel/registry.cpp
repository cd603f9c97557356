/*
 * Keeps channel adapters in a map sorted by name and runs each Start on a thread of its own.
 * Register and Unregister change the map under an exclusive lock; the other operations read it
 * under a shared one. StartAll leaves a cancel function and a thread per entry in two vectors,
 * which the destructor uses to end and join the tasks. StopAll touches neither vector: it asks the
 * adapters to stop and leaves the joining to the destructor.
 */
#include "server/channel/registry.h"

#include <algorithm>
#include <utility>

#include "lib/runtime/gotext.h"
#include "lib/runtime/guard.h"

namespace ostrel::channel {

Registry::Registry(log::Logger logger) : log_(logger.Component("channel-registry")) {}

Registry::~Registry() {
  // Moved out so that the join below runs without tasks_mu_: a task still winding down cannot then
  // block on that lock while it is being waited for.
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock{tasks_mu_};
    for (CancelFunc& cancel : task_cancels_) cancel();
    tasks = std::move(tasks_);
  }
  tasks.clear();  // joins
}

Status Registry::Register(std::shared_ptr<Channel> channel) {
  if (channel == nullptr) return Fail("channel is nil");
  // Name is adapter code, so it runs before the lock is taken.
  std::string name = channel->Name();
  if (name.empty()) return Fail("channel name is empty");
  std::unique_lock lock{mu_};
  // Checked under the same exclusive lock as the insert, so two callers with one name cannot both
  // pass.
  if (channels_.contains(name)) return Fail("channel " + Quote(name) + " already registered");
  channels_.emplace(std::move(name), std::move(channel));
  return OkStatus();
}

void Registry::Unregister(std::string_view name) {
  std::unique_lock lock{mu_};
  if (auto it = channels_.find(name); it != channels_.end()) channels_.erase(it);
}

std::shared_ptr<Channel> Registry::Get(std::string_view name) const {
  std::shared_lock lock{mu_};
  auto it = channels_.find(name);
  return it == channels_.end() ? nullptr : it->second;
}

std::vector<std::string> Registry::Names() const {
  std::shared_lock lock{mu_};
  std::vector<std::string> names;
  names.reserve(channels_.size());
  for (const auto& [name, ch] : channels_) names.push_back(name);  // the map is sorted
  return names;
}

void Registry::StartAll(const Context& ctx, EnvelopeHandler handler) {
  std::shared_lock lock{mu_};
  std::lock_guard tasks_lock{tasks_mu_};
  for (const auto& [name, ch] : channels_) {
    log_.Info("starting channel", {{"channel", name}});
    // The task's own child context lets the destructor end a Start that
    // outlives the caller's context.
    auto [task_ctx, cancel] = WithCancel(ctx);
    task_cancels_.push_back(std::move(cancel));
    // Everything is captured by copy: the shared_ptr keeps the adapter alive until its Start
    // returns, even after an Unregister.
    tasks_.emplace_back([this, ch, name, task_ctx, handler] {
      Status st = Guard([&] { return ch->Start(task_ctx, handler); }, "channel start panic");
      // An error returned once the task's context has ended is the normal way out of Start and is
      // not logged.
      if (!st && !task_ctx.Done()) {
        log_.Error("channel stopped with error", {{"error", st.error()}, {"channel", name}});
      }
    });
  }
}

void Registry::StopAll(const Context& ctx) {
  std::shared_lock lock{mu_};
  // Goes in name order, one Stop after another, so a slow adapter delays those behind it.
  for (const auto& [name, ch] : channels_) {
    log_.Info("stopping channel", {{"channel", name}});
    Status st = Guard([&] { return ch->Stop(ctx); }, "channel stop panic");
    if (!st) log_.Error("channel stop error", {{"error", st.error()}, {"channel", name}});
  }
}

std::map<std::string, HealthStatus> Registry::HealthAll() const {
  std::shared_lock lock{mu_};
  std::map<std::string, HealthStatus> out;
  for (const auto& [name, ch] : channels_) out.emplace(name, ch->Health());
  return out;
}

}  // namespace ostrel::channel
