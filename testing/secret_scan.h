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

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

// What the running test's server children may have passed on beyond their
// own output, recorded by the shared test helpers as it happens: the answers
// of their API (RpcClient records each) and the requests the loopback model
// services received (the model fakes record each body), each appended to the
// source `name`. Every server child's search at its end covers what was
// recorded while it lived, and the rows of the test database. Safe from any
// thread.
void RecordTrace(const std::string& name, std::string text);
// A secret a test handed a server child through its API (a database
// password, a provider key, a channel token or signing secret), recorded by
// RpcClient from the params it sends; searched for like the child's own.
void RecordSecret(std::string secret);
// A position in the record; TracesSince and SecretsSince give what came
// after it.
size_t TraceMark();
std::vector<SecretSource> TracesSince(size_t mark);
std::vector<std::string> SecretsSince(size_t mark);
// The values of `params` (an RPC call's params, searched to any depth) that
// hold secrets, judged by their member names as SecretsInEnv judges
// variables ("password", "api_key", "bot_token", "signing_secret"), and the
// value of a config.set whose key names a secret.
std::vector<std::string> SecretsInParams(const std::string& method, const nlohmann::json& params);

// The database of the running test (PgTest sets it in SetUp and clears it
// in TearDown); null for none. Before it goes, the rows of every server child
// still alive are taken for its search (CaptureRowsOfLiveServers).
void SetTestDatabase(const PgDatabase* db);
const PgDatabase* TestDatabase();
void CaptureRowsOfLiveServers();

// Success when no secret of `secrets` occurs in any source; otherwise names
// each secret (its first characters only) and where it was found, with the
// line around it.
[[nodiscard]] ::testing::AssertionResult NoSecretIn(const std::vector<std::string>& secrets,
                                                    const std::vector<SecretSource>& sources);

}  // namespace ostrel::testing
