/*
 * Turns exceptions from libpqxx into Error values and reads those values back into decisions.
 * ToError keeps the SQLSTATE as a detail, SqlState and NetFailureOf find such details along the
 * chain, and IsUnreachable and ClassifyError branch on what they find. ClassifyError falls back to
 * searching the text when no code, network failure or context error settles the matter. The
 * functions share no mutable state, so the order of the tests inside each one carries the rules.
 */
#include "server/db/errors.h"

#include <algorithm>
#include <memory>
#include <pqxx/except>

#include "lib/runtime/text.h"
#include "server/db/pool.h"

namespace ostrel::db {
namespace {

// Testing for empty first matters because back() on an empty string is undefined; a text of
// nothing but white space therefore ends as "".
std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.pop_back();
  }
  return s;
}

bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The optional keeps "no network detail" apart from kConnectionRefused, which is the enumerator
// with value zero.
std::optional<NetFailure> NetFailureOf(const Error& err) {
  if (const auto* d = err.As<NetErrorDetail>()) return d->failure();
  return std::nullopt;
}

Classification Make(std::string_view category, std::string_view message, std::string_view action,
                    std::string detail) {
  Classification c;
  c.category = category;
  c.message = message;
  c.action = action;
  c.detail = std::move(detail);
  return c;
}

// These texts are shared by the branches of ClassifyError that reach the same category by
// different evidence, so a refused socket and a text saying "connection refused" read alike.
constexpr std::string_view kTimedOutMessage = "Database connection timed out.";
constexpr std::string_view kTimedOutAction =
    "The database server may be overloaded. Check if PostgreSQL is running.";
constexpr std::string_view kRefusedMessage = "Cannot connect to the database server.";
constexpr std::string_view kRefusedAction = "Make sure PostgreSQL is running and accessible.";
constexpr std::string_view kAuthMessage = "Authentication failed.";
constexpr std::string_view kAuthAction = "Check your database username and password in Settings.";
constexpr std::string_view kNotExistMessage = "Database does not exist.";
constexpr std::string_view kNotExistAction =
    "Check the database name in Settings, or create the database first.";
constexpr std::string_view kSSLAction = "Check SSL settings in Database Settings.";

// The text shown for an unknown error: the pool's wrapping prefixes removed
// (each at most once, in this order), then cut to 120 bytes.
std::string CleanedText(std::string_view text) {
  // Because each prefix is tried once and in list order, "connect: ping postgres: x" becomes "x",
  // while "ping postgres: connect: x" keeps "connect: x".
  for (std::string_view prefix : {"connect: ", "ping postgres: ", "connect to postgres: ",
                                  "parse database URL: "}) {
    if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  }
  // The three dots count towards the limit: 117 + 3 = 120 bytes. A text of exactly 120 bytes is
  // left whole.
  if (text.size() > 120) return std::string(text.substr(0, 117)) + "...";
  return std::string(text);
}

}  // namespace

std::string_view SqlState(const Error& err) {
  if (const auto* d = err.As<PgErrorDetail>()) return d->sqlstate();
  return {};
}

Error ToError(const std::exception& e) {
  std::string text = TrimRight(e.what());
  // An sql_error with an empty SQLSTATE falls through, so no PgErrorDetail is built around an
  // empty code.
  if (const auto* sql = dynamic_cast<const pqxx::sql_error*>(&e); sql != nullptr && !sql->sqlstate().empty()) {
    return Error::WithDetail(std::move(text), std::make_shared<PgErrorDetail>(sql->sqlstate()));
  }
  // The connection went away under the statement: libpq reports no SQLSTATE
  // for it, the protocol's own word for it is class 08.
  if (dynamic_cast<const pqxx::broken_connection*>(&e) != nullptr) {
    // The code 08006 is what lets IsUnreachable recognise a lost connection later, when the
    // exception's type is gone.
    return Error::WithDetail(std::move(text), std::make_shared<PgErrorDetail>(std::string(kSqlStateConnectionFailure)));
  }
  return Error(std::move(text));
}

bool IsUnreachable(const Error& err) {
  // Tested before the details, so an error that carries both one of these sentinels and a network
  // failure counts as ended by the caller, not as an absent database.
  if (Is(err, kErrCanceled) || Is(err, kErrDeadlineExceeded) || Is(err, kErrPoolClosed)) return false;
  // A network detail decides alone and the SQLSTATE is not consulted. A failed certificate check
  // is excluded because a server did answer.
  if (const std::optional<NetFailure> net = NetFailureOf(err)) return *net != NetFailure::kCertificate;
  const std::string_view code = SqlState(err);
  // An error without a server code gives an empty view here, which matches none of these tests and
  // yields false.
  return code.starts_with("08") || code == kSqlStateAdminShutdown || code == kSqlStateCrashShutdown ||
         code == kSqlStateCannotConnectNow;
}

Error ToError(const Context& ctx, const std::exception& e) {
  Error err = ToError(e);
  std::optional<Error> ended = ctx.Err();
  if (!ended) return err;
  // Only failures that the end of the context explains take its error on;
  // a constraint violation that happens to finish at the deadline stays what it is.
  const bool cancelled = SqlState(err) == kSqlStateQueryCanceled;
  // Looks at the exception's type instead of class 08, so a server response that itself carries an
  // 08 code is not taken for a lost connection.
  const bool lost = dynamic_cast<const pqxx::broken_connection*>(&e) != nullptr;
  // For example, a 23505 that arrives after the deadline returns here with its detail intact.
  if (!cancelled && !lost) return err;
  std::string text = err.message() + ": " + ended->message();
  // A cancelled statement keeps 57014 as its detail and gains the context's error as its cause, so
  // both SqlState and Is find their answer.
  if (cancelled) {
    return Error::WithDetail(std::move(text), std::make_shared<PgErrorDetail>(std::string(kSqlStateQueryCanceled)),
                             &*ended);
  }
  // Here the 08006 detail of err is not passed on; just its text survives. The context's error
  // becomes the cause, which makes IsUnreachable answer false for a cancelled or timed-out
  // context.
  return Error::WithCause(std::move(text), *ended);
}

Classification ClassifyError(const Error* err) {
  if (err == nullptr) return Make(kCategoryUnknown, "Unknown error", "", "nil error");
  const std::string& text = err->message();

  // Codes not listed below, such as 42P01, do not end the search; they go on to the network,
  // context and text tests.
  const std::string_view code = SqlState(*err);
  if (code == kSqlStateInvalidCatalogName) {
    return Make(kCategoryDatabaseNotExist, kNotExistMessage, kNotExistAction, text);
  }
  if (code == kSqlStateTooManyConnections) {
    return Make(kCategoryTooManyConnections, "Too many database connections.",
                "Close unused connections or increase the server's max_connections.", text);
  }
  if (code == kSqlStateInvalidAuthorization || code == kSqlStateInvalidPassword) {
    return Make(kCategoryAuthFailed, kAuthMessage, kAuthAction, text);
  }

  if (const std::optional<NetFailure> net = NetFailureOf(*err)) {
    // Each enumerator returns from the switch. There is no default, so a newly added NetFailure
    // would continue with the context and text tests until it gets its own case.
    switch (*net) {
      case NetFailure::kConnectionRefused:
      case NetFailure::kConnectionLost:
        return Make(kCategoryConnectionRefused, kRefusedMessage, kRefusedAction, text);
      case NetFailure::kTimeout:
        return Make(kCategoryTimeout, kTimedOutMessage, kTimedOutAction, text);
      case NetFailure::kHostNotFound:
        return Make(kCategoryDNSError, "Database host not found.", "Check the hostname in Database Settings.", text);
      case NetFailure::kCertificate:
        return Make(kCategorySSLError, "SSL certificate verification failed.", kSSLAction, text);
    }
  }
  if (Is(*err, kErrDeadlineExceeded)) return Make(kCategoryTimeout, kTimedOutMessage, kTimedOutAction, text);
  // Cancellation shares the timeout category with an expired deadline but has its own message and
  // action.
  if (Is(*err, kErrCanceled)) {
    return Make(kCategoryTimeout, "Database connection was interrupted.", "A reconnection attempt is in progress.",
                text);
  }

  // The lower-cased copy serves the searches alone; the detail keeps the text in its original
  // case.
  const std::string lower = AsciiLower(text);
  if (Contains(lower, "connection refused")) {
    return Make(kCategoryConnectionRefused, kRefusedMessage, kRefusedAction, text);
  }
  if (Contains(lower, "password authentication failed") || Contains(lower, "authentication failed")) {
    return Make(kCategoryAuthFailed, kAuthMessage, kAuthAction, text);
  }
  // Both words are required, so "relation x does not exist" is not mistaken for a missing
  // database.
  if (Contains(lower, "does not exist") && Contains(lower, "database")) {
    return Make(kCategoryDatabaseNotExist, kNotExistMessage, kNotExistAction, text);
  }
  // These short keywords come last, so a text naming both SSL and a refused connection is
  // classified as refused.
  if (Contains(lower, "tls") || Contains(lower, "ssl") || Contains(lower, "certificate")) {
    return Make(kCategorySSLError, "SSL connection error.", kSSLAction, text);
  }
  // The message is shortened for display, while the detail still receives the complete text with
  // its prefixes.
  return Make(kCategoryUnknown, "Database error: " + CleanedText(text),
              "Check your database configuration in Settings.", text);
}

}  // namespace ostrel::db
