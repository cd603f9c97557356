#pragma once

// Errors of the database layer.
//
// Every libpqxx exception is turned into an `Error` at the call site with
// `ToError`; a server error response keeps its SQLSTATE as a `PgErrorDetail`
// so that stores can act on constraint violations without reading text
// (`SqlState(err) == kSqlStateUniqueViolation`). Failures to open a
// connection carry a `NetErrorDetail` when they happened below the
// PostgreSQL protocol (refused, timed out, unknown host, certificate).
//
// `ClassifyError` turns an error met while opening or pinging a database into
// a category, a message for people, a suggested action and the full text.
// Errors returned by `NewPool` already carry that `Classification` as a
// detail (`err.As<db::Classification>()`).
//
// Pure functions and immutable details; safe from any thread.

#include <exception>
#include <string>
#include <string_view>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace ostrel::db {

// SQLSTATE codes that callers act on.
inline constexpr std::string_view kSqlStateUniqueViolation = "23505";
inline constexpr std::string_view kSqlStateForeignKeyViolation = "23503";
inline constexpr std::string_view kSqlStateCheckViolation = "23514";
inline constexpr std::string_view kSqlStateNotNullViolation = "23502";
inline constexpr std::string_view kSqlStateQueryCanceled = "57014";
inline constexpr std::string_view kSqlStateAdminShutdown = "57P01";
inline constexpr std::string_view kSqlStateCrashShutdown = "57P02";
inline constexpr std::string_view kSqlStateCannotConnectNow = "57P03";
// Class 08, connection exception: what a lost connection is reported as.
inline constexpr std::string_view kSqlStateConnectionFailure = "08006";
inline constexpr std::string_view kSqlStateInvalidCatalogName = "3D000";
inline constexpr std::string_view kSqlStateTooManyConnections = "53300";
inline constexpr std::string_view kSqlStateInvalidAuthorization = "28000";
inline constexpr std::string_view kSqlStateInvalidPassword = "28P01";

// A PostgreSQL error response (from a statement or from the connection
// start-up): its five-character SQLSTATE code.
class PgErrorDetail final : public ErrorDetail {
 public:
  explicit PgErrorDetail(std::string sqlstate) : sqlstate_(std::move(sqlstate)) {}
  const std::string& sqlstate() const { return sqlstate_; }

 private:
  std::string sqlstate_;
};

// How a connection attempt failed below the PostgreSQL protocol.
enum class NetFailure {
  kConnectionRefused,  // nothing listens at the address
  kConnectionLost,     // the server closed or reset the connection before it was up
  kTimeout,            // the connection attempt ran out of time
  kHostNotFound,       // the host name did not resolve
  kCertificate,        // the server's TLS certificate failed verification
};

class NetErrorDetail final : public ErrorDetail {
 public:
  explicit NetErrorDetail(NetFailure failure) : failure_(failure) {}
  NetFailure failure() const { return failure_; }

 private:
  NetFailure failure_;
};

// The SQLSTATE of the first server error along err's chain; empty when the
// chain holds none. The view lives as long as any copy of `err`.
std::string_view SqlState(const Error& err);

// An exception thrown while talking to the database (libpqxx's, or a standard
// one around it) as an Error. The message is the library's text without its
// trailing line break; a server error keeps its SQLSTATE (PgErrorDetail).
Error ToError(const std::exception& e);

// As above for a statement that ran under `ctx`: once ctx has ended, the
// statement's failure (normally "canceling statement due to user request",
// caused by the pool's cancel request) also answers Is(err, kErrCanceled) or
// Is(err, kErrDeadlineExceeded), whichever ended ctx.
Error ToError(const Context& ctx, const std::exception& e);

// Whether `err` says the database could not be reached: a connection that
// could not be opened below the protocol (NetErrorDetail), one lost on the
// way (SQLSTATE class 08, which ToError gives a broken connection), or a
// server shutting down or starting up (57P01..57P03). Such a failure may
// pass once the database is back; a statement the server refused, a
// cancelled context and a closed pool are not among them.
bool IsUnreachable(const Error& err);

// The category words shared with the API and the user interface.
inline constexpr std::string_view kCategoryDatabaseNotExist = "database_not_exist";
inline constexpr std::string_view kCategoryTooManyConnections = "too_many_connections";
inline constexpr std::string_view kCategoryAuthFailed = "auth_failed";
inline constexpr std::string_view kCategoryConnectionRefused = "connection_refused";
inline constexpr std::string_view kCategoryTimeout = "timeout";
inline constexpr std::string_view kCategoryDNSError = "dns_error";
inline constexpr std::string_view kCategorySSLError = "ssl_error";
inline constexpr std::string_view kCategoryUnknown = "unknown";

// The classification of a connection failure. Also attached as a detail to
// the errors of NewPool.
class Classification final : public ErrorDetail {
 public:
  std::string category;  // one of the kCategory words
  std::string message;   // a sentence for people
  std::string action;    // what to do about it; empty only for "no error"
  std::string detail;    // the error's complete text; "nil error" for none
};

// Classifies `err` (nullptr: no error). Server error codes decide first
// (3D000, 53300, 28000/28P01), then the network failure, then the context's
// deadline or cancellation, then keywords of the lower-cased text; anything
// else is "unknown" with "Database error: " and the text without the pool's
// wrapping prefixes, cut to 120 bytes. Never fails.
Classification ClassifyError(const Error* err);
inline Classification ClassifyError(const Error& err) { return ClassifyError(&err); }

}  // namespace ostrel::db
