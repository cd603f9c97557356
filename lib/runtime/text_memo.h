#pragma once

// What a costly function of a text gave for it last time, kept by the whole
// text: a conversation sends the same stored messages and tool schemas with
// every turn, and parsing them again each time was most of a long turn.
//
// The memo keeps texts of at most `max_text` bytes, together at most
// `max_bytes`; a text that would pass that bound empties the memo first, so
// a burst of new texts costs the memory of one bound. Keys are whole texts,
// compared byte for byte: two texts never share a value. Safe from any
// thread; `make` runs without the memo's lock, and two threads that miss
// together both run it.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "lib/runtime/string_map.h"

namespace ostrel {

template <typename Value>
class TextMemo {
 public:
  TextMemo(size_t max_bytes, size_t max_text) : max_bytes_(max_bytes), max_text_(max_text) {}
  TextMemo(const TextMemo&) = delete;
  TextMemo& operator=(const TextMemo&) = delete;

  // The value kept for `text`, or make(text), kept when `text` is short
  // enough.
  template <typename Make>
  Value Get(std::string_view text, Make&& make) {
    if (text.size() > max_text_) return make(text);
    {
      std::lock_guard lock{mu_};
      if (auto it = values_.find(text); it != values_.end()) return it->second;
    }
    Value value = make(text);
    std::lock_guard lock{mu_};
    if (bytes_ + text.size() > max_bytes_) {
      values_.clear();
      bytes_ = 0;
    }
    if (values_.try_emplace(std::string(text), value).second) bytes_ += text.size();
    return value;
  }

  // How many texts are kept.
  size_t size() {
    std::lock_guard lock{mu_};
    return values_.size();
  }

 private:
  const size_t max_bytes_;
  const size_t max_text_;
  std::mutex mu_;
  StringMap<Value> values_;  // guarded by mu_
  size_t bytes_ = 0;         // guarded by mu_
};

}  // namespace ostrel
