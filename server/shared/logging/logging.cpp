/*
 * Formats log records as console text or as JSON and installs one of the two forms as the
 * process-wide sink. Each sink builds the line in its Write and hands it to its own spdlog logger,
 * which adds the line end and, for the console, the time of day, and writes to the given output.
 * Initialize picks the form by K_SERVICE and sets the minimum level before the sink. It also
 * stores the values that IsProduction, ServiceName and ServiceVersion later read under a mutex.
 */
#include "server/shared/logging/logging.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "lib/runtime/gotext.h"
#include "lib/runtime/json.h"

namespace ostrel::shared::logging {
namespace {

spdlog::level::level_enum ToSpdlog(log::Level level) {
  switch (level) {
    case log::Level::kTrace: return spdlog::level::trace;
    case log::Level::kDebug: return spdlog::level::debug;
    case log::Level::kInfo: return spdlog::level::info;
    case log::Level::kWarn: return spdlog::level::warn;
    case log::Level::kError: return spdlog::level::err;
    case log::Level::kFatal: return spdlog::level::critical;
  }
  // The switch has no default, so a compiler can warn about a level without a case; this line
  // covers values outside the enumeration.
  return spdlog::level::info;
}

// A logger that writes each formatted line to `out` and flushes it; a line
// that cannot be written is dropped without a word (spdlog would otherwise
// report to standard error, which carries the event lines).
std::shared_ptr<spdlog::logger> MakeLogger(std::shared_ptr<spdlog::sinks::sink> out,
                                           const std::string& pattern) {
  auto logger = std::make_shared<spdlog::logger>("ostrel", std::move(out));
  logger->set_pattern(pattern);
  logger->set_level(spdlog::level::trace);  // the front end filters by level
  // Trace is the lowest level, so each record is flushed and none waits in a buffer if the process
  // ends abruptly.
  logger->flush_on(spdlog::level::trace);
  logger->set_error_handler([](const std::string&) {});
  return logger;
}

// Decides whether a console value must be quoted to stay readable as key=value. An empty value is
// quoted as well, so it shows as key="" and not as a key with nothing after it.
bool NeedsQuotes(std::string_view s) {
  if (s.empty()) return true;
  // The unsigned type matters: where char is signed, the bytes of a non-ASCII character would be
  // negative, compare below the blank and force quotes.
  for (unsigned char c : s) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  }
  return false;
}

class ConsoleSink final : public log::Sink {
 public:
  explicit ConsoleSink(std::shared_ptr<spdlog::sinks::sink> out)
      : logger_(MakeLogger(std::move(out), "%H:%M:%S %v")) {}

  void Write(log::Level level, std::string_view message, const log::Fields& fields) override {
    std::string line;
    line.append(log::ShortLevelName(level)).append(" ").append(message);
    for (const log::Field& f : fields) {
      line.append(" ").append(f.key).append("=");
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // Only strings can need quotes: a path of "/a b" is written as path="/a b", while the
            // number 12 goes through fmt and gives free=12.
            if constexpr (std::is_same_v<T, std::string>) {
              line.append(NeedsQuotes(v) ? Quote(v) : v);
            } else if constexpr (std::is_same_v<T, bool>) {
              line.append(v ? "true" : "false");
            } else {
              line.append(fmt::format("{}", v));
            }
          },
          f.value);
    }
    // Passed as a string view, which spdlog takes as finished text, so braces in a message are not
    // read as format placeholders.
    logger_->log(ToSpdlog(level), spdlog::string_view_t(line.data(), line.size()));
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
};

class JsonSink final : public log::Sink {
 public:
  // The bare "%v" pattern puts nothing before the text, so each line is a JSON object on its own.
  JsonSink(std::shared_ptr<spdlog::sinks::sink> out, ProductionFields fields)
      : logger_(MakeLogger(std::move(out), "%v")), fields_(std::move(fields)) {}

  void Write(log::Level level, std::string_view message, const log::Fields& fields) override {
    // The ordered type keeps keys in the order they are inserted, so a line starts with the time,
    // level and message instead of being sorted by name.
    nlohmann::ordered_json record;
    record["time"] = FormatRFC3339Nano(std::chrono::system_clock::now());
    record["level"] = log::LevelName(level);
    record["message"] = message;
    record["service"] = fields_.service;
    record["version"] = fields_.version;
    record["k8s_service"] = fields_.k8s_service;
    // Without a revision the key is left out altogether, not written as null or as an empty
    // string.
    if (fields_.k8s_revision) record["k8s_revision"] = *fields_.k8s_revision;
    for (const log::Field& f : fields) {
      // Assignment by key means that a field named like one set above, such as "version", replaces
      // that value and adds no second key.
      std::visit([&](const auto& v) { record[f.key] = v; }, f.value);
    }
    // Invalid UTF-8 in a message or value becomes U+FFFD instead of costing
    // the whole record.
    std::string line = json::MarshalOrdered(record);
    logger_->log(ToSpdlog(level), spdlog::string_view_t(line.data(), line.size()));
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  const ProductionFields fields_;
};

// What Initialize records, with the latch that makes it run once. The mutex is separate from the
// latch so that the getters can be called at any time, also before or during the set-up.
struct State {
  std::once_flag once;
  std::mutex mu;
  bool production = false;  // guarded by mu
  std::string service;      // guarded by mu
  std::string version;      // guarded by mu
};

State& GlobalState() {
  // Allocated and never freed, so code that runs during static destruction at exit can still use
  // it.
  static State* state = new State();
  return *state;
}

std::string GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

std::shared_ptr<log::Sink> NewConsoleSink(std::shared_ptr<spdlog::sinks::sink> out) {
  return std::make_shared<ConsoleSink>(std::move(out));
}

std::shared_ptr<log::Sink> NewJsonSink(std::shared_ptr<spdlog::sinks::sink> out,
                                       ProductionFields fields) {
  return std::make_shared<JsonSink>(std::move(out), std::move(fields));
}

void Initialize(std::string_view level, std::string_view service, std::string_view version) {
  State& state = GlobalState();
  // Callers that arrive while the first is still at work wait here, so the logger is set up for
  // them too when they return.
  std::call_once(state.once, [&] {
    const std::string k_service = GetEnv("K_SERVICE");
    const bool production = !k_service.empty();
    {
      // The lock ends with this block, before any logging below, so a sink that calls ServiceName
      // while writing does not deadlock.
      std::lock_guard lock{state.mu};
      state.production = production;
      state.service = std::string(service);
      state.version = std::string(version);
    }

    log::Level min = log::ParseLevel(level).value_or(log::Level::kInfo);
    // Relies on the levels being ordered by severity: trace and debug meet the condition, while
    // info and above pass unchanged.
    if (production && min <= log::Level::kDebug) {
      // Still the previous sink and level: the new output is not installed yet.
      log::Default().Warn("DEBUG level disabled in production for performance",
                          {{"requested_level", level}, {"enforced_level", "info"}});
      min = log::Level::kInfo;
    }
    log::SetMinLevel(min);

    // The _mt sink locks around each write, which keeps lines from different threads whole.
    auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    if (production) {
      ProductionFields fields{.service = std::string(service),
                              .version = std::string(version),
                              .k8s_service = k_service};
      if (std::string rev = GetEnv("K_REVISION"); !rev.empty()) fields.k8s_revision = rev;
      log::SetSink(NewJsonSink(std::move(out), std::move(fields)));
    } else {
      log::SetSink(NewConsoleSink(std::move(out)));
    }
    // Goes through the sink just installed and is filtered like other records, so with a minimum
    // of error it does not appear.
    log::Default().Info("Logging initialized",
                        {{"level", log::LevelName(min)},
                         {"environment", production ? "production" : "development"}});
  });
}

bool IsProduction() {
  State& state = GlobalState();
  std::lock_guard lock{state.mu};
  return state.production;
}

std::string ServiceName() {
  State& state = GlobalState();
  // The copy to return is made while the lock is held, so the caller keeps no reference to guarded
  // state.
  std::lock_guard lock{state.mu};
  return state.service;
}

std::string ServiceVersion() {
  State& state = GlobalState();
  std::lock_guard lock{state.mu};
  return state.version;
}

std::string RedactAuthToken(std::string_view token) {
  if (token.empty()) return "<not set>";
  // Six characters of a token this short would give away most of it, 6 of 8 at the bound, so no
  // part is shown.
  if (token.size() <= 8) return "[REDACTED]";
  return std::string(token.substr(0, 6)) + "... (" + std::to_string(token.size()) + " chars)";
}

}  // namespace ostrel::shared::logging
