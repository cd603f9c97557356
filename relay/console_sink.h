#pragma once

// ConsoleSink writes the agent's log records to standard output, one line
// each: the local time (RFC 3339, seconds), a three-letter level, the message
// and the fields as key=value (values with spaces or quotes quoted). Safe
// from any thread; each record goes out in one write.

#include <optional>
#include <string>
#include <string_view>

#include "lib/runtime/log.h"

namespace ostrel::relay {

class ConsoleSink final : public log::Sink {
 public:
  // `enabled` false drops every record (the level "disabled").
  ConsoleSink(int fd, bool enabled) : fd_(fd), enabled_(enabled) {}
  void Write(log::Level level, std::string_view message, const log::Fields& fields) override;

 private:
  const int fd_;
  const bool enabled_;
};

// The level a --log-level value names: debug, info, warn, error, trace,
// fatal, panic (as fatal), letter case ignored; nullopt for "disabled";
// anything else is info.
std::optional<log::Level> LevelFromFlag(std::string_view text);

// A line of ConsoleSink, for a record at `now`.
std::string FormatConsoleLine(std::string_view time, log::Level level, std::string_view message,
                              const log::Fields& fields);

}  // namespace ostrel::relay
