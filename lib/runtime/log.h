#pragma once

// The structured, levelled logger every component writes through. One
// process-wide sink receives records (level, message, key/value fields); the
// server installs its console or JSON sink at start-up, and until then a plain
// console sink on standard output serves. A Logger is a cheap value carrying
// fields (such as "component") added to each of its records. Safe from any
// thread.

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/runtime/error.h"

namespace ostrel::log {

enum class Level { kTrace = 0, kDebug, kInfo, kWarn, kError, kFatal };

// "trace", "debug", "info", "warn", "error", "fatal".
std::string_view LevelName(Level level);
// The three-letter form of console lines: "TRC", "DBG", "INF", "WRN", "ERR", "FTL".
std::string_view ShortLevelName(Level level);
// The level of a name (case-insensitive; "warning" is warn); nullopt for others.
std::optional<Level> ParseLevel(std::string_view name);

using Value = std::variant<std::string, int64_t, double, bool>;

struct Field {
  Field(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Field(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Field(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Field(std::string k, bool v) : key(std::move(k)), value(v) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Field(std::string k, T v) : key(std::move(k)), value(static_cast<int64_t>(v)) {}
  Field(std::string k, double v) : key(std::move(k)), value(v) {}
  Field(std::string k, const Error& e) : key(std::move(k)), value(e.message()) {}
  std::string key;
  Value value;
};

using Fields = std::vector<Field>;

// Receives every record at or above the process-wide minimum level.
class Sink {
 public:
  virtual ~Sink() = default;
  // `fields` holds the logger's own fields first, then the record's.
  virtual void Write(Level level, std::string_view message, const Fields& fields) = 0;
};

// Installs the process-wide sink (never null afterwards).
void SetSink(std::shared_ptr<Sink> sink);
// The process-wide minimum level; records below it are dropped. Default info.
void SetMinLevel(Level level);
Level MinLevel();
bool Enabled(Level level);

class Logger {
 public:
  Logger() = default;
  // A logger whose records all carry `key`=`value` in addition.
  Logger With(Field field) const;
  // A logger whose records carry "component"=`name`.
  Logger Component(std::string_view name) const { return With(Field("component", name)); }

  void Log(Level level, std::string_view message, Fields fields = {}) const;
  void Trace(std::string_view message, Fields fields = {}) const { Log(Level::kTrace, message, std::move(fields)); }
  void Debug(std::string_view message, Fields fields = {}) const { Log(Level::kDebug, message, std::move(fields)); }
  void Info(std::string_view message, Fields fields = {}) const { Log(Level::kInfo, message, std::move(fields)); }
  void Warn(std::string_view message, Fields fields = {}) const { Log(Level::kWarn, message, std::move(fields)); }
  void Error(std::string_view message, Fields fields = {}) const { Log(Level::kError, message, std::move(fields)); }
  // Writes the record, flushes standard output and error, then ends the
  // process at once with exit status 1: no atexit handlers or static
  // destructors run, as other threads may still be using those objects.
  // Requires: the sink has written the record when Write returns.
  [[noreturn]] void Fatal(std::string_view message, Fields fields = {}) const;

  const Fields& fields() const { return fields_; }

 private:
  friend Logger Discard();

  Fields fields_;
  bool discard_ = false;  // see Discard()
};

// The process-wide logger with no fields.
inline Logger Default() { return Logger(); }
// Shorthand for Default().Component(name).
inline Logger ForComponent(std::string_view name) { return Logger().Component(name); }
// A logger that writes nothing, and neither do the loggers made from it by
// With or Component; its Fatal still ends the process. For a component whose
// caller wants it quiet.
inline Logger Discard() {
  Logger quiet;
  quiet.discard_ = true;
  return quiet;
}

}  // namespace ostrel::log
