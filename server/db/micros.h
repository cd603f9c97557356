#pragma once

// Times cross the wire to PostgreSQL as whole microseconds since the Unix
// epoch, PostgreSQL's own resolution: exact both ways, and independent of the
// session's time zone and date style. The macros give the SQL for either
// direction as string literals, so that statements are written as one
// literal:
//
//   "SELECT name, " OSTREL_DB_EPOCH_US("updated_at") " FROM skills"
//   "INSERT INTO t (at) VALUES (" OSTREL_DB_FROM_US("$1") ")"
//
// Pure functions, safe from any thread.

#include <chrono>
#include <cstdint>

// A timestamptz column (or expression) as bigint microseconds since the epoch.
#define OSTREL_DB_EPOCH_US(col) "(EXTRACT(EPOCH FROM " col ") * 1000000)::int8"
// A timestamptz from a bigint parameter of microseconds since the epoch.
#define OSTREL_DB_FROM_US(param) \
  "(TIMESTAMPTZ 'epoch' + " param "::int8 * INTERVAL '1 microsecond')"

namespace ostrel::db {

// `t` in whole microseconds since the epoch (finer parts are dropped).
inline int64_t ToMicros(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// The time `us` microseconds after the epoch.
inline std::chrono::system_clock::time_point FromMicros(int64_t us) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::microseconds(us)));
}

}  // namespace ostrel::db
