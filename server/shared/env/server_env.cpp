#include "server/shared/env/server_env.h"

namespace ostrel::shared::env {
namespace {

using ostrel::env::EnvVar;
using ostrel::env::Requirement;

std::vector<EnvVar> BuildTable() {
  std::vector<EnvVar> table = {
      {.name = "OSTREL_IO_AUTH_TOKEN", .group = "security", .requirement = Requirement::kRequired,
       .description = "Bearer token for RPC authentication"},
      {.name = "OSTREL_IO_DB_HOST", .group = "database", .requirement = Requirement::kOptional,
       .description = "PostgreSQL host", .default_value = "localhost"},
      // The connection applies 5432 itself when the variable is unset; this
      // default only fills the checked list.
      {.name = "OSTREL_IO_DB_PORT", .group = "database", .requirement = Requirement::kOptional,
       .description = "PostgreSQL port", .default_value = "5432",
       .validate = ostrel::env::ValidatePort},
      {.name = "OSTREL_IO_DB_NAME", .group = "database", .requirement = Requirement::kOptional,
       .description = "Database name", .default_value = "ostrel"},
      {.name = "OSTREL_IO_DB_USER", .group = "database", .requirement = Requirement::kOptional,
       .description = "Database user", .default_value = "ostrel"},
      {.name = "OSTREL_IO_DB_PASSWORD", .group = "database", .requirement = Requirement::kOptional,
       .description = "Database password"},
      {.name = "OSTREL_IO_PORT", .group = "server", .requirement = Requirement::kOptional,
       .description = "HTTP server port", .default_value = "8080",
       .validate = ostrel::env::ValidatePort},
      {.name = "LOG_LEVEL", .group = "server", .requirement = Requirement::kOptional,
       .description = "Logging level", .default_value = "info",
       .validate = ostrel::env::ValidateLogLevel},
  };
  // Attached at start-up rather than written into the row above, so the row
  // reads as data and the check sits with the other start-up wiring.
  table.front().validate = ostrel::env::ValidateMinLength(kMinAuthTokenLength);
  return table;
}

}  // namespace

const std::vector<EnvVar>& ServerVars() {
  static const std::vector<EnvVar>* table = new std::vector<EnvVar>(BuildTable());
  return *table;
}

}  // namespace ostrel::shared::env
