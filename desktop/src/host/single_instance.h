#pragma once

// One instance of the application per user session, through GApplication on
// the session bus. The first launch becomes the primary instance and keeps
// the name; a later launch finds the primary, hands it the URLs it was
// started with (or, without any, an activation) and ends. The primary hears
// of both through the handlers. The application holds itself: nothing but
// its own exit ends it, hiding its window included.
//
// Thread contract: create, use and destroy on the thread whose default main
// context the program iterates (the GTK main thread); the handlers run
// there, from that loop.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/runtime/error.h"

namespace ostrel::desktop::host {

class SingleInstance {
 public:
  struct Handlers {
    std::function<void(std::vector<std::string> urls)> open;
    std::function<void()> activate;
  };

  // Registers `app_id` on the session bus. Fails when the bus cannot be
  // reached (the program then runs as a lone instance).
  [[nodiscard]] static Result<std::unique_ptr<SingleInstance>> claim(const std::string& app_id);
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance();

  // Whether another launch already holds the name.
  bool is_remote() const;
  // On a remote instance: hands `urls` (an activation when empty) to the
  // primary and waits until the message has left.
  [[nodiscard]] Status hand_over(const std::vector<std::string>& urls);
  // On the primary: where later launches' URLs and activations go.
  void set_handlers(Handlers handlers);

  struct Impl;

 private:
  explicit SingleInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A launch of a single-instance program: `instance` when this launch is the
// primary (null when the session bus cannot be reached, `unavailable` then
// saying why), or `exit_now` with this process's exit status when another
// launch runs and was handed `urls` (0; 1 when the hand-over failed, the
// reason written to standard error).
struct Launch {
  std::unique_ptr<SingleInstance> instance;
  std::string unavailable;
  std::optional<int> exit_now;
};
Launch claim_or_hand_over(const std::string& app_id, const std::vector<std::string>& urls);

// The command-line arguments that are URLs of the application's scheme
// (what the desktop entry's %u passes).
std::vector<std::string> launch_urls(int argc, char** argv);

}  // namespace ostrel::desktop::host
