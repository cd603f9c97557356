#pragma once

// Set-up of the server's one process-wide structured logger (the
// ostrel::log front end every component writes through) and the redaction
// of the bearer token for log lines.
//
// Records go to standard output: one JSON object per line in a hosted
// deployment (K_SERVICE set), a human-readable console line otherwise.
// Standard error is left to the server's event lines. Initialize is guarded by
// a run-once latch; everything here is safe from any thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/runtime/log.h"

namespace spdlog::sinks {
class sink;
}  // namespace spdlog::sinks

namespace ostrel::shared::logging {

// Sets up the process-wide logger. Only the first call in a process has any
// effect; later calls return at once.
//  - `level` is parsed by the logger's level names; an unknown name is info.
//  - In production (K_SERVICE non-empty) debug and trace are raised to info,
//    with a warning record "DEBUG level disabled in production for
//    performance" written through the logger as it was before.
//  - The level becomes the process-wide minimum, the console or JSON sink is
//    installed, and an info record "Logging initialized" is written with
//    "level" and "environment" ("production" or "development").
void Initialize(std::string_view level, std::string_view service, std::string_view version);

// What Initialize recorded; false / empty before the first call.
bool IsProduction();
std::string ServiceName();
std::string ServiceVersion();

// The fields every production record carries.
struct ProductionFields {
  std::string service;                     // "service"
  std::string version;                     // "version"
  std::string k8s_service;                 // "k8s_service"
  std::optional<std::string> k8s_revision;  // "k8s_revision", only when set
};

// A sink writing one console line per record to `out`: the local time of day
// (HH:MM:SS), the level (TRC, DBG, INF, WRN, ERR, FTL), the message and the
// fields as key=value (values with blanks, quotes or "=" quoted as %q).
std::shared_ptr<log::Sink> NewConsoleSink(std::shared_ptr<spdlog::sinks::sink> out);

// A sink writing one JSON object per record and line to `out`: "time" (RFC
// 3339 in UTC with nanoseconds), "level", "message", the production fields,
// then the record's fields.
std::shared_ptr<log::Sink> NewJsonSink(std::shared_ptr<spdlog::sinks::sink> out,
                                       ProductionFields fields);

// The form of a bearer token that may be logged: "<not set>" when empty,
// "[REDACTED]" for 1 to 8 bytes, else the first six bytes, "... " and
// "(<length> chars)".
std::string RedactAuthToken(std::string_view token);

}  // namespace ostrel::shared::logging
