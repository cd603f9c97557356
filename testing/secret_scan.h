#pragma once

// The search that every end-to-end test runs at its end: none of the
// secrets a server child was given (its bearer token, configuration key,
// database password, provider keys, channel tokens and signing secrets) may
// appear in what the child wrote or left behind — its log and event lines,
// the files below its home, the rows it stored, the answers it gave and the
// tool outputs its model saw. A secret stored encrypted or redacted does not
// match; one in the clear does.
//
// Pure functions over text, plus readers of a directory and a database;
// safe from any thread.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::testing {

class PgDatabase;

// One place searched: what it is (shown when a secret turns up there) and
// its text.
struct SecretSource {
  std::string name;
  std::string text;
};

// Values shorter than this are not searched for: they would turn up by
// chance in any text.
inline constexpr size_t kMinSecretLength = 6;

// The values of the variables of `env` that hold secrets, judged by name:
// tokens, keys, passwords and secrets (OSTREL_IO_AUTH_TOKEN,
// OSTREL_IO_CONFIG_ENCRYPTION_KEY, OSTREL_IO_DB_PASSWORD, OPENAI_API_KEY and
// the like). Values shorter than kMinSecretLength are left out.
std::vector<std::string> SecretsInEnv(const std::map<std::string, std::string>& env);

// Every regular file below `dir` as one source each (named by its path),
// read whole; a missing directory gives none.
std::vector<SecretSource> FilesUnder(const std::filesystem::path& dir);

// Every row of every table of the database's public schema as text, one
// source per table (named "table <name>"); a table that cannot be read
// becomes a source holding the error.
std::vector<SecretSource> TableRows(const PgDatabase& db);

// Success when no secret of `secrets` occurs in any source; otherwise names
// each secret (its first characters only) and where it was found, with the
// line around it.
[[nodiscard]] ::testing::AssertionResult NoSecretIn(const std::vector<std::string>& secrets,
                                                    const std::vector<SecretSource>& sources);

}  // namespace ostrel::testing
