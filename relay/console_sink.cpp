/*
 * Turns a log record into one text line and writes it to a file descriptor. ConsoleSink::Write
 * takes the local time, has FormatConsoleLine build the complete line in memory and then sends it;
 * LevelFromFlag separately maps the command line's text to a level.
 */
#include "relay/console_sink.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "lib/runtime/gotext.h"
#include "lib/runtime/text.h"

namespace ostrel::relay {

std::optional<log::Level> LevelFromFlag(std::string_view text) {
  const std::string lower = AsciiLower(text);
  if (lower == "disabled") return std::nullopt;
  if (lower == "panic") return log::Level::kFatal;
  if (lower == "warning") return log::Level::kInfo;  // not one of the accepted names
  return log::ParseLevel(lower).value_or(log::Level::kInfo);
}

std::string FormatConsoleLine(std::string_view time, log::Level level, std::string_view message,
                              const log::Fields& fields) {
  std::string line;
  line.append(time).append(" ").append(log::ShortLevelName(level)).append(" ").append(message);
  for (const log::Field& f : fields) {
    line.append(" ").append(f.key).append("=");
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            // An empty string is not plain either: it goes through Quote, so the field does not
            // end in a bare "=".
            const bool plain = !v.empty() && v.find_first_of(" \"=\t\r\n\\") == std::string::npos;
            line.append(plain ? v : Quote(v));
          } else if constexpr (std::is_same_v<T, bool>) {
            line.append(v ? "true" : "false");
          } else {
            line.append(std::to_string(v));
          }
        },
        f.value);
  }
  line.push_back('\n');
  return line;
}

void ConsoleSink::Write(log::Level level, std::string_view message, const log::Fields& fields) {
  if (!enabled_) return;
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  const std::string line =
      FormatConsoleLine(FormatRFC3339(now, std::chrono::seconds(tm.tm_gmtoff)), level, message, fields);
  std::string_view rest = line;
  // A write may take part of the line, say 40 of 100 bytes; the next pass sends the other 60. An
  // interrupted call is repeated, while any other error drops the rest, as Write has no result to
  // report it with.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace ostrel::relay
