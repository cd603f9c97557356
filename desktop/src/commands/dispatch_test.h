#pragma once

// Test support: a command called through the dispatcher the way the web
// view calls it, waiting for its answer; a secret store that keeps nothing.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/src/commands/dispatcher.h"
#include "desktop/src/host/host.h"
#include "desktop/src/state/secret_store.h"

namespace ostrel::desktop::commands {

// Finds nothing and stores nothing.
class NoSecrets final : public state::SecretStore {
 public:
  Result<std::optional<std::string>> get(std::string_view, std::string_view) override { return std::nullopt; }
  Status set(std::string_view, std::string_view, std::string_view) override { return OkStatus(); }
  Status remove(std::string_view, std::string_view) override { return OkStatus(); }
};

// {true, the result} or {false, the error's JSON}; {false, "no answer"} when
// none comes within `wait`. A command the dispatcher does not know fails the
// test.
inline std::pair<bool, nlohmann::json> dispatch_and_wait(Dispatcher& dispatcher, const std::string& name,
                                                         const nlohmann::json& args = nlohmann::json::object(),
                                                         std::chrono::seconds wait = std::chrono::seconds(60)) {
  class Answer final : public host::Responder {
   public:
    void resolve(std::string v) override { done_.set_value({true, nlohmann::json::parse(v)}); }
    void reject(std::string e) override { done_.set_value({false, nlohmann::json::parse(e)}); }
    std::future<std::pair<bool, nlohmann::json>> future() { return done_.get_future(); }

   private:
    std::promise<std::pair<bool, nlohmann::json>> done_;
  };
  auto answer = std::make_shared<Answer>();
  auto answered = answer->future();
  EXPECT_TRUE(dispatcher.dispatch(name, args.dump(), answer)) << name;
  if (answered.wait_for(wait) != std::future_status::ready) return {false, "no answer"};
  return answered.get();
}

// The same as one value: the result, or {"rejected": the error's JSON}.
inline nlohmann::json dispatch_value(Dispatcher& dispatcher, const std::string& name,
                                     const nlohmann::json& args = nlohmann::json::object(),
                                     std::chrono::seconds wait = std::chrono::seconds(60)) {
  auto [ok, value] = dispatch_and_wait(dispatcher, name, args, wait);
  if (!ok && value == "no answer") return value;
  return ok ? value : nlohmann::json{{"rejected", value}};
}

}  // namespace ostrel::desktop::commands
