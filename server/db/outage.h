#pragma once

// Waiting out a short database outage: a call whose failure says the
// database could not be reached (IsUnreachable) is made again after a pause
// that starts at `first_pause` and doubles up to `max_pause`, until it
// passes, fails otherwise, `give_up_after` has gone by or the context ends.
// For the writes whose loss would cost a user something they cannot get back
// (a run's answer); a read or write the caller can simply report needs none
// of it. Stateless; safe from any thread.

#include <algorithm>
#include <chrono>
#include <string_view>

#include "lib/runtime/context.h"
#include "server/db/errors.h"

namespace ostrel::db {

// What a request is refused with when the database it needed could not be
// reached.
inline constexpr std::string_view kDatabaseUnreachable = "database unreachable";

struct OutageWait {
  std::chrono::nanoseconds first_pause = std::chrono::milliseconds(250);
  std::chrono::nanoseconds max_pause = std::chrono::seconds(4);
  std::chrono::nanoseconds give_up_after = std::chrono::seconds(60);
};

// `attempt()` (a Status or Result<T>) as described above; the last outcome.
// Requires: making the call again after a failure that IsUnreachable is
// safe (nothing of it was stored).
template <typename Attempt>
auto RetryWhileUnreachable(const Context& ctx, const OutageWait& wait, Attempt attempt) -> decltype(attempt()) {
  const auto give_up = std::chrono::steady_clock::now() + wait.give_up_after;
  std::chrono::nanoseconds pause = wait.first_pause;
  for (;;) {
    auto outcome = attempt();
    if (outcome || !IsUnreachable(outcome.error())) return outcome;
    if (std::chrono::steady_clock::now() + pause > give_up || !SleepFor(ctx, pause)) return outcome;
    pause = std::min(pause * 2, wait.max_pause);
  }
}

}  // namespace ostrel::db
