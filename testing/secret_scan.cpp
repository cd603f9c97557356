#include "testing/secret_scan.h"

#include <algorithm>
#include <fstream>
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

}  // namespace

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
