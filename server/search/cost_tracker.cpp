/*
 * Keeps a running total of search costs for the current period and decides from it whether another
 * search fits the budget. A search calls Reserve, which counts the estimate at once, and later
 * Settle, which swaps it for the real cost; Record adds a cost without any check. Public
 * operations first let MaybeResetPeriod close a period that has run out, so no answer rests on old
 * spend. Entries passed with a context also go to the ledger, from which OpenCostTracker rebuilds
 * the total at start.
 */
#include "server/search/cost_tracker.h"

#include <algorithm>
#include <utility>

#include "lib/runtime/gotext.h"

namespace ostrel::search {
namespace {

// Sums of binary floating-point costs carry rounding noise (twenty times
// 0.05 is a hair above 1). A nano-dollar of slack keeps a cost that brings
// the spend exactly to the budget affordable, as it is meant to be.
constexpr double kBudgetSlack = 1e-9;

}  // namespace

std::chrono::system_clock::duration PeriodLength(std::string_view period) {
  using namespace std::chrono_literals;
  if (period == "daily") return 24h;
  if (period == "weekly") return 7 * 24h;
  return 30 * 24h;
}

CostTracker::CostTracker(Clock& clock, CostSettings settings, CostLedger* ledger, log::Logger log)
    : clock_(clock),
      ledger_(ledger),
      log_(std::move(log)),
      settings_(std::move(settings)),
      period_start_(clock.Now()) {}

// The new settings go in before the period check, so the new length judges the running period.
// Going from monthly to daily three days into a period ends it at once and clears its spend.
void CostTracker::Reconfigure(CostSettings settings) {
  std::lock_guard lock(mu_);
  settings_ = std::move(settings);
  MaybeResetPeriod();
}

void CostTracker::MaybeResetPeriod() {
  const TimePoint now = clock_.Now();
  if (now - period_start_ < PeriodLength(settings_.period)) return;
  // The new period begins at this use, not where the old one ended. A daily period begun Monday
  // 09:00 and next used Wednesday 15:00 restarts at Wednesday 15:00.
  period_start_ = now;
  period_spent_ = 0;
  warning_issued_ = false;
  // Reservations carry this number, so raising it marks those of the old period as out of date.
  ++period_number_;
}

bool CostTracker::AffordableLocked(double cost) const {
  if (settings_.per_call_max > 0 && cost > settings_.per_call_max) return false;
  // With a budget of 10 and 9.75 spent, a cost of 0.25 passes and 0.50 does not.
  if (settings_.budget > 0 && period_spent_ + cost > settings_.budget + kBudgetSlack) {
    return false;
  }
  return true;
}

bool CostTracker::CanAfford(double cost) {
  std::lock_guard lock(mu_);
  MaybeResetPeriod();
  return AffordableLocked(cost);
}

void CostTracker::Record(double cost) {
  std::lock_guard lock(mu_);
  MaybeResetPeriod();
  period_spent_ += cost;
}

void CostTracker::Record(const Context& ctx, const CostEntry& entry) {
  TimePoint period_start;
  {
    // The inner block frees the lock before the ledger write, so a slow write does not hold up
    // other searches. The period start is copied under the same lock as the addition, so the row
    // names the period its cost was counted in.
    std::lock_guard lock(mu_);
    MaybeResetPeriod();
    period_spent_ += entry.cost_usd;
    period_start = period_start_;
  }
  WriteLedger(ctx, entry, period_start);
}

std::optional<Reservation> CostTracker::Reserve(double estimate) {
  std::lock_guard lock(mu_);
  MaybeResetPeriod();
  if (!AffordableLocked(estimate)) return std::nullopt;
  period_spent_ += estimate;
  return Reservation{.amount = estimate, .period = period_number_};
}

void CostTracker::Settle(const Reservation& reservation, double actual) {
  std::lock_guard lock(mu_);
  MaybeResetPeriod();
  // An estimate from an earlier period vanished when the spend was zeroed; subtracting it now
  // would cancel costs of other searches. In the same period, a spend of 2.30 holding an estimate
  // of 0.30 becomes 2.10 when the real cost is 0.10.
  if (reservation.period == period_number_) period_spent_ -= reservation.amount;
  period_spent_ += actual;
  // Rounding of the subtraction must not leave a negative spend behind.
  period_spent_ = std::max(period_spent_, 0.0);
}

void CostTracker::Settle(const Context& ctx, const Reservation& reservation,
                         std::span<const CostEntry> fresh_answers) {
  double actual = 0;
  for (const CostEntry& e : fresh_answers) actual += e.cost_usd;
  // This overload takes mu_ itself, and std::mutex is not recursive, so the lock must not be held
  // here.
  Settle(reservation, actual);
  const TimePoint period_start = PeriodStart();
  for (const CostEntry& e : fresh_answers) WriteLedger(ctx, e, period_start);
}

double CostTracker::RemainingBudget() {
  std::lock_guard lock(mu_);
  MaybeResetPeriod();
  // -1 means no limit, which callers must tell apart from 0, a budget used up.
  if (settings_.budget <= 0) return -1;
  // Record and Settle can push the spend past the budget, hence the floor at zero.
  return std::max(settings_.budget - period_spent_, 0.0);
}

double CostTracker::SpentThisPeriod() {
  std::lock_guard lock(mu_);
  MaybeResetPeriod();
  return period_spent_;
}

TimePoint CostTracker::PeriodStart() {
  std::lock_guard lock(mu_);
  MaybeResetPeriod();
  return period_start_;
}

bool CostTracker::ShouldWarn() {
  std::lock_guard lock(mu_);
  MaybeResetPeriod();
  if (settings_.budget <= 0 || warning_issued_) return false;
  // Open reservations count as spent here. A budget of 10 with a share of 0.8 warns from 8 on.
  if (period_spent_ >= settings_.budget * settings_.warning_pct) {
    warning_issued_ = true;
    return true;
  }
  return false;
}

void CostTracker::WriteLedger(const Context& ctx, const CostEntry& entry, TimePoint period_start) {
  if (ledger_ == nullptr) return;
  Status written = ledger_->Append(ctx, entry, clock_.Now(), period_start);
  if (!written) {
    log_.Warn("search cost not saved; it counts until the server restarts",
              {{"engine", entry.engine}, {"cost_usd", entry.cost_usd}, {"error", written.error()}});
  }
}

std::unique_ptr<CostTracker> OpenCostTracker(const Context& ctx, Clock& clock,
                                             CostSettings settings, CostLedger* ledger,
                                             log::Logger log) {
  // Read before `settings` is moved into the tracker on the next line.
  const std::chrono::system_clock::duration length = PeriodLength(settings.period);
  auto tracker = std::make_unique<CostTracker>(clock, std::move(settings), ledger, log);
  if (ledger == nullptr) {
    log.Info("search spending is kept in memory only and does not survive a restart");
    return tracker;
  }
  const TimePoint now = clock.Now();
  Result<std::vector<LedgerRow>> rows = ledger->RecentRows(ctx, length);
  if (!rows) {
    log.Warn("search spending of the current period could not be read; counting starts at zero",
             {{"error", rows.error()}});
    return tracker;
  }
  std::optional<TimePoint> start;
  double spent = 0;
  // The newest row decides how the whole list is read: with a stored period start, rows are
  // matched by it; without one, periods are worked out from the row times.
  if (!rows->empty() && rows->back().period_start) {
    // The live tracker's own period: its start, whether or not a row came
    // then, and what it counted.
    start = rows->back().period_start;
    for (const LedgerRow& row : *rows) {
      // A row without a stored start never equals a set one, so older rows are left out of the
      // sum.
      if (row.period_start == start) spent += row.cost_usd;
    }
  } else {
    for (const LedgerRow& row : *rows) {
      // For a daily period with rows at hours 0, 10, 25 and 30, the row at 25 opens a new period
      // and the total covers only the last two.
      if (!start || row.at - *start >= length) {
        start = row.at;
        spent = 0;
      }
      spent += row.cost_usd;
    }
  }
  // If the period found has already run out, the tracker keeps the state it was built with: a
  // period starting now and nothing spent.
  if (start && now - *start < length) {
    std::lock_guard lock(tracker->mu_);
    tracker->period_start_ = *start;
    tracker->period_spent_ = spent;
  }
  return tracker;
}

}  // namespace ostrel::search
