/*
 * Holds the process-wide logging state and carries records from a Logger to the installed sink.
 * Log drops a record when the logger is quiet or the level too low, otherwise merges the logger's
 * fields with the call's and passes them on. The sink pointer is guarded by a mutex and the level
 * is atomic, so a dropped record takes no lock. The mutex is released before the sink writes, so
 * sinks may be called from several threads at once.
 */
#include "lib/runtime/log.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>

#include "lib/runtime/text.h"

namespace ostrel::log {
namespace {

// Plain console output until the program installs its own sink.
class FallbackSink final : public Sink {
 public:
  // Builds the whole line first and writes it with one fwrite, so that lines from different
  // threads do not mix.
  void Write(Level level, std::string_view message, const Fields& fields) override {
    std::string line;
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
    line.append(stamp).append(" ").append(LevelName(level)).append(" ").append(message);
    for (const Field& f : fields) {
      line.append(" ").append(f.key).append("=");
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
              line.append(v);
            } else if constexpr (std::is_same_v<T, bool>) {
              // Without this branch std::to_string would turn a bool into "1" or "0".
              line.append(v ? "true" : "false");
            } else {
              line.append(std::to_string(v));
            }
          },
          f.value);
    }
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
};

struct Global {
  std::mutex mu;
  std::shared_ptr<Sink> sink = std::make_shared<FallbackSink>();  // guarded by mu
  std::atomic<int> min_level{static_cast<int>(Level::kInfo)};
};

// Never freed, so logging still works while static objects are being destroyed.
Global& G() {
  static Global* g = new Global();
  return *g;
}

// Returns a shared copy, which keeps the sink alive through a write even if SetSink replaces it
// meanwhile.
std::shared_ptr<Sink> CurrentSink() {
  std::lock_guard lock{G().mu};
  return G().sink;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kTrace: return "trace";
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kFatal: return "fatal";
  }
  // Reached only for a value outside the enumerators.
  return "info";
}

std::string_view ShortLevelName(Level level) {
  switch (level) {
    case Level::kTrace: return "TRC";
    case Level::kDebug: return "DBG";
    case Level::kInfo: return "INF";
    case Level::kWarn: return "WRN";
    case Level::kError: return "ERR";
    case Level::kFatal: return "FTL";
  }
  return "INF";
}

std::optional<Level> ParseLevel(std::string_view name) {
  const std::string lower = AsciiLower(name);
  if (lower == "trace") return Level::kTrace;
  if (lower == "debug") return Level::kDebug;
  if (lower == "info") return Level::kInfo;
  if (lower == "warn" || lower == "warning") return Level::kWarn;
  if (lower == "error") return Level::kError;
  if (lower == "fatal") return Level::kFatal;
  return std::nullopt;
}

void SetSink(std::shared_ptr<Sink> sink) {
  if (!sink) return;
  std::lock_guard lock{G().mu};
  G().sink = std::move(sink);
}

void SetMinLevel(Level level) { G().min_level.store(static_cast<int>(level)); }

Level MinLevel() { return static_cast<Level>(G().min_level.load()); }

// Relies on the enumerators being declared from least to most severe.
bool Enabled(Level level) { return static_cast<int>(level) >= G().min_level.load(); }

Logger Logger::With(Field field) const {
  // The copy takes over discard_ too, so loggers made from a quiet one stay quiet.
  Logger copy = *this;
  copy.fields_.push_back(std::move(field));
  return copy;
}

void Logger::Log(Level level, std::string_view message, Fields fields) const {
  if (discard_ || !Enabled(level)) return;
  Fields all = fields_;
  all.insert(all.end(), std::make_move_iterator(fields.begin()), std::make_move_iterator(fields.end()));
  CurrentSink()->Write(level, message, all);
}

void Logger::Fatal(std::string_view message, Fields fields) const {
  Log(Level::kFatal, message, std::move(fields));
  // _Exit need not flush stdio buffers, so it is done here.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace ostrel::log
