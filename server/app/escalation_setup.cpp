/*
 * Builds the approval parts in dependency order, points the runners' adapter at the finished
 * handler, and runs two background threads: one for the listener, begun by Start, and one for the
 * expirer, begun later by StartExpirer. Both threads borrow objects owned here and share one
 * cancellable context, so Stop cancels it and joins them before anything is destroyed.
 */
#include "server/app/escalation_setup.h"

#include <utility>

#include "server/channel/registry.h"
#include "server/db/runstore/run_store.h"
#include "server/escalation/listener.h"

namespace ostrel::app {

// The run store as the handler sees it.
class EscalationSetup::Runs final : public escalation::RunPauser {
 public:
  explicit Runs(db::runstore::RunStore& store) : store_(store) {}
  void MarkPaused(std::string_view run_id) override {
    store_.SetOutcome(run_id, db::runstore::kStatusPausedEscalation, nullptr, "");
  }

 private:
  db::runstore::RunStore& store_;
};

EscalationSetup::EscalationSetup() = default;
EscalationSetup::~EscalationSetup() { Stop(); }

void EscalationSetup::Start(EscalationInputs in) {
  runs_ = std::make_unique<Runs>(*in.runs);
  store_ = std::make_unique<escalation::PostgresStore>(*in.pool);
  waiter_ = std::make_unique<escalation::Waiter>();
  notifier_ = std::make_unique<escalation::Notifier>(*in.channels, in.logger);
  // The handler is wired to the objects built above, so those must exist first.
  handler_ = std::make_unique<escalation::Handler>(escalation::Handler::Deps{.store = *store_,
                                                                             .waiter = *waiter_,
                                                                             .runs = *runs_,
                                                                             .notices = notifier_.get(),
                                                                             .owner = in.owner,
                                                                             .bus = in.bus,
                                                                             .logger = in.logger},
                                                   escalation::Handler::Options{.default_timeout = in.lifetime});
  // Runners may already hold the adapter; from here their requests reach the handler instead of
  // being refused.
  adapter_.SetHandler(handler_.get());
  resolver_ = std::make_unique<escalation::TelegramResolver>(handler_.get(), in.owner);
  rpc_ = std::make_shared<rpc::EscalationRPCHandler>(*handler_, in.logger.Component("rpc"));

  // A child context: it ends with the service's own context or when Stop calls cancel_, whichever
  // comes first.
  auto [ctx, cancel] = WithCancel(in.ctx);
  cancel_ = std::move(cancel);
  // Captures copies and raw pointers, since `in` is gone once Start returns while the thread runs
  // on.
  listener_ = std::jthread([ctx, pool = in.pool, waiter = waiter_.get(), logger = in.logger] {
    escalation::StartListener(ctx, *pool, *waiter, logger);
  });
  expirer_ctx_ = ctx;
  expire_interval_ = in.expire_interval;
  retention_ = in.retention;
  logger_ = in.logger;
}

void EscalationSetup::StartExpirer() {
  // A joinable thread marks the expirer as already started.
  if (!handler_ || expirer_.joinable()) return;
  expirer_ = std::jthread([ctx = expirer_ctx_, handler = handler_.get(), interval = expire_interval_,
                           retention = retention_, logger = logger_] {
    escalation::StartExpirer(ctx, *handler, interval, logger, {.retention = retention});
  });
}

// Each step is guarded, so this also works when Start or StartExpirer never ran.
void EscalationSetup::Stop() {
  if (waiter_) waiter_->Close();
  if (cancel_) cancel_();
  if (listener_.joinable()) listener_.join();
  if (expirer_.joinable()) expirer_.join();
}

}  // namespace ostrel::app
