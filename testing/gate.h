#pragma once

// Gate holds threads back until a test opens it: a fake's responder waits in
// it to keep a call unanswered (a model that takes its time, a platform that
// hangs) until the test has seen what happens meanwhile. Once opened it stays
// open. Each wait has a bound, so a test that forgets to open it still ends.
// Safe from any thread.
//
//   auto gate = std::make_shared<Gate>();
//   fake.SetResponder([gate](const auto& req) { gate->Wait(); return ...; });
//   ...
//   gate->Open();

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ostrel::testing {

class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock{mu_};
      open_ = true;
    }
    cv_.notify_all();
  }
  // Waits until the gate is open, at most `limit`; whether it opened.
  bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock{mu_};
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;  // guarded by mu_
};

}  // namespace ostrel::testing
