#pragma once

// Helpers the fuzz targets share: a log sink that swallows records (a
// parser's warnings on every input would fill the fuzzer's output), the
// check that stops a target on a broken invariant, the input as text in a
// block of its exact size, and the split of one input into two texts.

#include <cstddef>
#include <cstdint>
#include <cstring>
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

// The input copied into a heap block of exactly its size, for a parser that
// takes a view: a read even one byte past the end leaves the block, where
// AddressSanitizer sees it. (A std::string would hide it: its terminator and
// spare capacity are readable.)
class ExactText {
 public:
  ExactText(const uint8_t* data, size_t size) : bytes_(new char[size]), size_(size) {
    if (size > 0) std::memcpy(bytes_.get(), data, size);
  }
  explicit ExactText(std::string_view text)
      : ExactText(reinterpret_cast<const uint8_t*>(text.data()), text.size()) {}

  std::string_view view() const { return {bytes_.get(), size_}; }
  operator std::string_view() const { return view(); }

 private:
  std::unique_ptr<char[]> bytes_;
  size_t size_;
};

// The input as text, split at its first zero byte: the part before and the
// part after (empty when there is no zero byte).
inline std::pair<std::string, std::string> SplitAtNul(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\0');
  if (cut == std::string_view::npos) return {std::string(input), std::string()};
  return {std::string(input.substr(0, cut)), std::string(input.substr(cut + 1))};
}

}  // namespace ostrel::fuzz
