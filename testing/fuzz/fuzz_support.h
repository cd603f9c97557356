#pragma once

// Helpers the fuzz targets share: a log sink that swallows records (a
// parser's warnings on every input would fill the fuzzer's output), the
// check that stops a target on a broken invariant, and the split of one
// input into two texts.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "lib/runtime/log.h"

namespace ostrel::fuzz {

// Installs, once, a sink that reads every record's fields and drops them.
inline void QuietLogs() {
  struct Drop final : log::Sink {
    void Write(log::Level, std::string_view message, const log::Fields& fields) override {
      size_t n = message.size();
      for (const log::Field& f : fields) n += f.key.size();
      sink_bytes += n;
    }
    size_t sink_bytes = 0;
  };
  static const bool installed = [] {
    log::SetSink(std::make_shared<Drop>());
    log::SetMinLevel(log::Level::kTrace);
    return true;
  }();
  (void)installed;
}

// Stops the run with a crash the fuzzer reports, when `ok` is false.
inline void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// The input as text, split at its first zero byte: the part before and the
// part after (empty when there is no zero byte).
inline std::pair<std::string, std::string> SplitAtNul(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\0');
  if (cut == std::string_view::npos) return {std::string(input), std::string()};
  return {std::string(input.substr(0, cut)), std::string(input.substr(cut + 1))};
}

}  // namespace ostrel::fuzz
