#pragma once

// What a costly function of a text gave for it last time, kept by the whole
// text: a conversation sends the same stored messages and tool schemas with
// every turn, and parsing them again each time was most of a long turn.
//
// The memo keeps texts of at most `max_text` bytes, together at most
// `max_bytes`; a text that would pass that bound empties the memo first, so
// a burst of new texts costs the memory of one bound. Each entry counts its
// text, plus what `value_bytes` says its value holds (nothing when not
// given), so that the bound is the memory the memo takes. Keys are whole
// texts, compared byte for byte: two texts never share a value. Safe from
// any thread; `make` runs without the memo's lock, and two threads that miss
// together both run it.

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "lib/runtime/string_map.h"

namespace ostrel {

template <typename Value>
class TextMemo {
 public:
  // What an entry's value holds, in bytes, beyond the text it is kept under.
  using ValueBytes = std::function<size_t(const Value&)>;

  TextMemo(size_t max_bytes, size_t max_text, ValueBytes value_bytes = {})
      : max_bytes_(max_bytes), max_text_(max_text), value_bytes_(std::move(value_bytes)) {}
  TextMemo(const TextMemo&) = delete;
  TextMemo& operator=(const TextMemo&) = delete;

  // The value kept for `text`, or make(text), kept when `text` is short
  // enough.
  template <typename Make>
  Value Get(std::string_view text, Make&& make) {
    if (text.size() > max_text_) return make(text);
    {
      std::lock_guard lock{mu_};
      if (auto it = values_.find(text); it != values_.end()) return it->second.value;
    }
    Value value = make(text);
    const size_t charge = text.size() + (value_bytes_ ? value_bytes_(value) : 0);
    std::lock_guard lock{mu_};
    if (bytes_ + charge > max_bytes_) {
      values_.clear();
      bytes_ = 0;
    }
    if (values_.try_emplace(std::string(text), Entry{value, charge}).second) bytes_ += charge;
    return value;
  }

  // Drops what is kept for `text`, when anything is: a text that will not
  // come again (a deleted conversation's message) leaves room for others.
  void Forget(std::string_view text) {
    std::lock_guard lock{mu_};
    auto it = values_.find(text);
    if (it == values_.end()) return;
    bytes_ -= it->second.charge;
    values_.erase(it);
  }

  // How many texts are kept.
  size_t size() {
    std::lock_guard lock{mu_};
    return values_.size();
  }
  // What the kept entries count, in bytes.
  size_t bytes() {
    std::lock_guard lock{mu_};
    return bytes_;
  }

 private:
  struct Entry {
    Value value;
    size_t charge;  // what bytes_ counts for this entry
  };

  const size_t max_bytes_;
  const size_t max_text_;
  const ValueBytes value_bytes_;
  std::mutex mu_;
  StringMap<Entry> values_;  // guarded by mu_
  size_t bytes_ = 0;         // guarded by mu_
};

}  // namespace ostrel
