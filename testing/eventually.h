#pragma once

// Eventually polls a condition that another thread or process reaches in its
// own time, where nothing marks the moment: a pool's idle count, a row that a
// background loop deletes. It checks `done` every few milliseconds until it
// holds or `limit` has passed, and says whether it held; a wait that succeeds
// ends as soon as the condition does.
//
//   EXPECT_TRUE(Eventually([&] { return pool->Stats().idle_conns == 2; }));

#include <chrono>
#include <functional>
#include <thread>

namespace ostrel::testing {

inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace ostrel::testing
