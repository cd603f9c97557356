/*
 * Checks how database errors are judged, without needing a server: errors are built by hand from a
 * text plus a server code, a network failure or a context sentinel, then passed to IsUnreachable,
 * ClassifyError and SqlState. Wrap adds the prefixes that the pool would add, which shows that
 * details are found through the chain and that prefixes leave the displayed message. Two tests are
 * tables whose rows run through one loop.
 */
#include "server/db/errors.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <pqxx/except>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace ostrel::db {
namespace {

// Gives the same shape as ToError gives for a server error, a text with a PgErrorDetail, without
// constructing a pqxx exception.
Error PgError(std::string text, std::string sqlstate) {
  return Error::WithDetail(std::move(text), std::make_shared<PgErrorDetail>(std::move(sqlstate)));
}

// Stands for a failure below the protocol, so the error has no SQLSTATE and the network branches
// must decide.
Error NetError(std::string text, NetFailure failure) {
  return Error::WithDetail(std::move(text), std::make_shared<NetErrorDetail>(failure));
}

// Covers each way to the answer: network detail, server code, neither of them, and a sentinel. The
// broken_connection row goes through the real ToError, so it also proves that the 08006 given
// there is recognised.
TEST(IsUnreachableTest, TellsAnAbsentDatabaseFromARefusedStatement) {
  struct Case {
    std::string name;
    Error err;
    bool unreachable;
  };
  const Case cases[] = {
      {"refused behind a prefix", Wrap(NetError("Connection refused", NetFailure::kConnectionRefused), "acquire"),
       true},
      {"closed while connecting", NetError("server closed the connection unexpectedly", NetFailure::kConnectionLost),
       true},
      {"lost under a statement", ToError(pqxx::broken_connection("server closed the connection")), true},
      {"server shutting down", PgError("terminating connection due to administrator command", "57P01"), true},
      {"server starting up", PgError("the database system is starting up", "57P03"), true},
      {"certificate", NetError("certificate verify failed", NetFailure::kCertificate), false},
      {"unique violation", PgError("duplicate key value", "23505"), false},
      {"plain text", Error("the statement gave no row"), false},
      {"cancelled", Wrap(Error::FromSentinel(kErrCanceled, "context canceled"), "acquire"), false},
  };
  for (const Case& c : cases) {
    // All rows share one expectation, so the trace is what names the failing row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsUnreachable(c.err), c.unreachable);
  }
}

// Uses the pointer overload, since the one taking a reference cannot express "no error". This is
// the case in which the action is empty.
TEST(ClassifyErrorTest, NoErrorIsUnknownWithoutAction) {
  const Classification c = ClassifyError(nullptr);
  EXPECT_EQ(c.category, "unknown");
  EXPECT_EQ(c.message, "Unknown error");
  EXPECT_EQ(c.action, "");
  EXPECT_EQ(c.detail, "nil error");
}

// The rows follow the order of evidence in ClassifyError: server code, network failure, context
// error, then keywords.
TEST(ClassifyErrorTest, PicksCategoryMessageAndAction) {
  struct Case {
    std::string name;
    Error err;
    std::string category, message, action;
  };
  // Several texts are chosen to hold no helpful keyword, so that the detail must decide: "dial:
  // boom" can become connection_refused through its NetFailure alone, and "no pg_hba.conf entry"
  // becomes auth_failed through 28000. The rows without a detail test the keywords, and
  // "Connection Refused" in capitals also tests the lower-casing.
  const Case cases[] = {
      {"auth code behind the pool prefix",
       Wrap(PgError("FATAL:  password authentication failed for user \"u\"", "28P01"), "connect to postgres"),
       "auth_failed", "Authentication failed.", "Check your database username and password in Settings."},
      {"invalid authorisation", PgError("FATAL:  no pg_hba.conf entry", "28000"), "auth_failed",
       "Authentication failed.", "Check your database username and password in Settings."},
      {"missing database", Wrap(PgError("FATAL:  database \"x\" does not exist", "3D000"), "ping postgres"),
       "database_not_exist", "Database does not exist.",
       "Check the database name in Settings, or create the database first."},
      {"too many connections", PgError("FATAL:  sorry, too many clients already", "53300"),
       "too_many_connections", "Too many database connections.",
       "Close unused connections or increase the server's max_connections."},
      {"refused socket", Wrap(NetError("dial: boom", NetFailure::kConnectionRefused), "ping postgres"),
       "connection_refused", "Cannot connect to the database server.",
       "Make sure PostgreSQL is running and accessible."},
      {"refused by text only", Error("dial tcp 127.0.0.1:1: Connection Refused"), "connection_refused",
       "Cannot connect to the database server.", "Make sure PostgreSQL is running and accessible."},
      {"network time-out", NetError("connect: timeout expired", NetFailure::kTimeout), "timeout",
       "Database connection timed out.", "The database server may be overloaded. Check if PostgreSQL is running."},
      {"unknown host", NetError("could not translate host name", NetFailure::kHostNotFound), "dns_error",
       "Database host not found.", "Check the hostname in Database Settings."},
      {"certificate verification", NetError("SSL error: certificate verify failed", NetFailure::kCertificate),
       "ssl_error", "SSL certificate verification failed.", "Check SSL settings in Database Settings."},
      {"certificate only in the text", Error("root certificate file is missing"), "ssl_error",
       "SSL connection error.", "Check SSL settings in Database Settings."},
      {"deadline", Wrap(Error(kErrDeadlineExceeded), "ping postgres"), "timeout", "Database connection timed out.",
       "The database server may be overloaded. Check if PostgreSQL is running."},
      {"cancelled", Wrap(Error(kErrCanceled), "ping postgres"), "timeout", "Database connection was interrupted.",
       "A reconnection attempt is in progress."},
      {"password text", Error("pq: password authentication failed"), "auth_failed", "Authentication failed.",
       "Check your database username and password in Settings."},
      {"database text", Error("the database \"app\" does not exist"), "database_not_exist",
       "Database does not exist.", "Check the database name in Settings, or create the database first."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Classification got = ClassifyError(c.err);
    EXPECT_EQ(got.category, c.category);
    EXPECT_EQ(got.message, c.message);
    EXPECT_EQ(got.action, c.action);
    // The detail must equal the whole message, including the prefixes that Wrap put in front.
    EXPECT_EQ(got.detail, c.err.message());
  }
}

TEST(ClassifyErrorTest, UnknownMessageLosesPrefixesAndIsCut) {
  // The text starts "ping postgres: connect to postgres: ERROR". Both prefixes go because they
  // stand in the order in which CleanedText tries them. The code 42P01 has no branch of its own,
  // so the error reaches the unknown category.
  const Error plain = Wrap(Wrap(PgError("ERROR:  relation \"nope\" missing", "42P01"), "connect to postgres"),
                           "ping postgres");
  EXPECT_EQ(ClassifyError(plain).message, "Database error: ERROR:  relation \"nope\" missing");

  // Each prefix goes at most once, in the fixed order.
  EXPECT_EQ(ClassifyError(Error("connect to postgres: ping postgres: x")).message,
            "Database error: ping postgres: x");

  // The prefix is removed before the length is measured, so the 200 bytes of body are cut to 117
  // and the dots, and no part of "ping postgres: " uses up the limit.
  const std::string body(200, 'b');
  const Classification cut = ClassifyError(Wrap(Error(body), "ping postgres"));
  EXPECT_EQ(cut.message, "Database error: " + std::string(117, 'b') + "...");
  // Cutting applies to the message; the detail keeps all 200 bytes and the prefix.
  EXPECT_EQ(cut.detail, "ping postgres: " + body);

  // The boundary: 120 bytes stay whole, because the cut starts at 121.
  const std::string exactly(120, 'c');
  EXPECT_EQ(ClassifyError(Error(exactly)).message, "Database error: " + exactly);
}

TEST(ClassifyErrorTest, ServerCodeWinsOverText) {
  // The text mentions a refused connection, but the server's code decides.
  const Error err = PgError("connection refused by policy", "28000");
  // Were the keywords tested first, this would come out as connection_refused.
  EXPECT_EQ(ClassifyError(err).category, "auth_failed");
}

TEST(SqlStateTest, FindsTheCodeThroughTheChain) {
  // Two wraps lie between the outer error and the detail, so a lookup in the outermost error alone
  // would fail here.
  EXPECT_EQ(SqlState(Wrap(Wrap(PgError("x", "23505"), "a"), "b")), kSqlStateUniqueViolation);
  // An error without a server code gives an empty view, which callers can compare with a code
  // directly.
  EXPECT_EQ(SqlState(Error("plain")), "");
}

}  // namespace
}  // namespace ostrel::db
