#include "testing/secret_scan.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <system_error>

#include "testing/pg.h"

namespace ostrel::testing {
namespace {

bool NamesSecret(std::string_view name) {
  for (std::string_view part : {"TOKEN", "KEY", "PASSWORD", "SECRET"}) {
    if (name.find(part) != std::string_view::npos) return true;
  }
  return false;
}

// Whether a params member (any letter case) holds a secret: a password,
// secret or token ("bot_token", "signing_secret"), or a key to a service
// ("api_key", "llm.openai.api_key"); not a key that names a thing
// ("session_key", config.set's "key").
bool MemberNamesSecret(std::string_view name) {
  std::string upper(name);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  for (std::string_view part : {"PASSWORD", "SECRET", "TOKEN"}) {
    if (upper.find(part) != std::string::npos) return true;
  }
  return upper.ends_with("API_KEY") || upper.ends_with("APIKEY") || upper.ends_with("ENCRYPTION_KEY");
}

// A value that can be a secret: long enough, and not a mask sent back as it
// was shown ("••••", "****"), which holds no letter or digit.
bool CanBeSecret(const std::string& value) {
  return value.size() >= kMinSecretLength &&
         std::any_of(value.begin(), value.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

void CollectSecrets(const nlohmann::json& j, std::vector<std::string>& out) {
  if (j.is_object()) {
    for (const auto& [name, value] : j.items()) {
      if (value.is_string() && MemberNamesSecret(name) && CanBeSecret(value.get<std::string>())) {
        out.push_back(value.get<std::string>());
      }
      CollectSecrets(value, out);
    }
  } else if (j.is_array()) {
    for (const auto& value : j) CollectSecrets(value, out);
  }
}

// The line of `text` around `pos`, cut to a readable length, with the
// secret itself masked so that the failure message does not repeat it.
std::string LineAround(const std::string& text, size_t pos, const std::string& secret) {
  const size_t begin = text.rfind('\n', pos);
  const size_t from = begin == std::string::npos ? 0 : begin + 1;
  const size_t end = text.find('\n', pos);
  std::string line = text.substr(from, (end == std::string::npos ? text.size() : end) - from);
  for (size_t at = 0; (at = line.find(secret, at)) != std::string::npos; at += 5) line.replace(at, secret.size(), "<...>");
  if (line.size() > 300) line = line.substr(0, 300) + "...";
  return line;
}

// An entry named "" holds a secret, any other a piece of a source.
struct TraceRecord {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> entries;  // guarded by mu
  const PgDatabase* db = nullptr;                            // guarded by mu
};

TraceRecord& Record() {
  static TraceRecord* const record = new TraceRecord();  // outlives every test's statics
  return *record;
}

}  // namespace

void RecordTrace(const std::string& name, std::string text) {
  TraceRecord& r = Record();
  std::lock_guard lock(r.mu);
  r.entries.emplace_back(name, std::move(text));
}

void RecordSecret(std::string secret) {
  if (secret.size() < kMinSecretLength) return;
  TraceRecord& r = Record();
  std::lock_guard lock(r.mu);
  r.entries.emplace_back("", std::move(secret));
}

std::vector<std::string> SecretsSince(size_t mark) {
  TraceRecord& r = Record();
  std::lock_guard lock(r.mu);
  std::vector<std::string> out;
  for (size_t i = mark; i < r.entries.size(); ++i) {
    if (r.entries[i].first.empty()) out.push_back(r.entries[i].second);
  }
  return out;
}

std::vector<std::string> SecretsInParams(const std::string& method, const nlohmann::json& params) {
  std::vector<std::string> out;
  CollectSecrets(params, out);
  if (method == "config.set" && params.is_object() && params.contains("key") && params["key"].is_string() &&
      params.contains("value") && params["value"].is_string() && MemberNamesSecret(params["key"].get<std::string>()) &&
      CanBeSecret(params["value"].get<std::string>())) {
    out.push_back(params["value"].get<std::string>());
  }
  return out;
}

size_t TraceMark() {
  TraceRecord& r = Record();
  std::lock_guard lock(r.mu);
  return r.entries.size();
}

std::vector<SecretSource> TracesSince(size_t mark) {
  TraceRecord& r = Record();
  std::lock_guard lock(r.mu);
  std::map<std::string, std::string> joined;
  for (size_t i = mark; i < r.entries.size(); ++i) {
    if (!r.entries[i].first.empty()) joined[r.entries[i].first] += r.entries[i].second + "\n";
  }
  std::vector<SecretSource> out;
  for (auto& [name, text] : joined) out.push_back({name, std::move(text)});
  return out;
}

void SetTestDatabase(const PgDatabase* db) {
  TraceRecord& r = Record();
  std::lock_guard lock(r.mu);
  r.db = db;
}

const PgDatabase* TestDatabase() {
  TraceRecord& r = Record();
  std::lock_guard lock(r.mu);
  return r.db;
}

std::vector<std::string> SecretsInEnv(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (const auto& [name, value] : env) {
    if (NamesSecret(name) && value.size() >= kMinSecretLength &&
        std::find(out.begin(), out.end(), value) == out.end()) {
      out.push_back(value);
    }
  }
  return out;
}

std::vector<SecretSource> FilesUnder(const std::filesystem::path& dir) {
  std::vector<SecretSource> out;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(dir, std::filesystem::directory_options::skip_permission_denied, ec);
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    out.push_back({it->path().string(), std::move(text).str()});
  }
  return out;
}

std::vector<SecretSource> TableRows(const PgDatabase& db) {
  std::vector<SecretSource> out;
  auto tables = db.Query("SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY tablename");
  if (!tables) return {{"tables", "cannot list tables: " + tables.error().message()}};
  for (const auto& row : *tables) {
    if (row.empty() || !row[0]) continue;
    const std::string& table = *row[0];
    // Each row as its text form, so that every column is searched whatever
    // its type.
    auto rows = db.Query("SELECT t::text FROM public.\"" + table + "\" AS t");
    SecretSource source{"table " + table, ""};
    if (!rows) {
      source.text = "cannot read: " + rows.error().message();
    } else {
      for (const auto& r : *rows) source.text += (r.empty() || !r[0] ? std::string("<null>") : *r[0]) + "\n";
    }
    out.push_back(std::move(source));
  }
  return out;
}

::testing::AssertionResult NoSecretIn(const std::vector<std::string>& secrets,
                                      const std::vector<SecretSource>& sources) {
  std::ostringstream found;
  for (const std::string& secret : secrets) {
    if (secret.size() < kMinSecretLength) continue;
    for (const SecretSource& source : sources) {
      const size_t pos = source.text.find(secret);
      if (pos == std::string::npos) continue;
      found << "secret " << secret.substr(0, 3) << "... in " << source.name << ": "
            << LineAround(source.text, pos, secret) << "\n";
    }
  }
  if (found.tellp() == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << found.str();
}

}  // namespace ostrel::testing
