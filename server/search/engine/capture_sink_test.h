#pragma once

// A log sink for the engine tests that keeps every record as one line of
// text (message, then each field as " key=value"), so a test can look for
// what must never be logged.

#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "lib/runtime/log.h"

namespace ostrel::search::engine {

class CaptureSink final : public log::Sink {
 public:
  void Write(log::Level, std::string_view message, const log::Fields& fields) override {
    std::string line(message);
    for (const log::Field& f : fields) {
      line += " " + f.key + "=";
      std::visit([&](const auto& v) {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) line += v;
        else line += std::to_string(v);
      }, f.value);
    }
    std::lock_guard lock(mu);
    lines.push_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

}  // namespace ostrel::search::engine
