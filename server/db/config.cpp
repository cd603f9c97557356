/*
 * Reads database settings from the environment and renders them as a libpq connection string.
 * NewDBConfigFromEnv fills a record, EnforceProductionSSL may rewrite or refuse its sslmode, and
 * ResolvePassword searches further sources for a password that it returns without storing.
 * ConnectionString renders the record as it stands, so a changed sslmode or a found password
 * counts only if it is in the record before that call. PoolSizeOption works apart from the record
 * and bounds the pool's connection counts.
 */
#include "server/db/config.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string_view>
#include <vector>

#include "lib/env/env.h"
#include "lib/runtime/text.h"

namespace ostrel::db {
namespace {

// The variable's value; nullopt when unset or empty.
std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// A signed decimal integer, else `fallback`.
int EnvInt(const char* name, int fallback) {
  auto v = Env(name);
  if (!v) return fallback;
  std::string_view s = *v;
  // from_chars takes a minus sign but no plus sign, so a leading plus is dropped first.
  if (s.starts_with('+')) s.remove_prefix(1);
  int out = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be consumed: "7x" yields 7 but stops at the x, so the fallback is
  // returned, as it is for a number too large for int.
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return fallback;
  return out;
}

// Plain values pass through unchanged; others are wrapped in single quotes with a backslash before
// each quote and backslash, so it's becomes 'it\'s'. Without this a space would end the value
// early in libpq's key/value syntax.
std::string KvQuote(std::string_view v) {
  if (v.empty()) return "''";
  if (v.find_first_of(" \t\n'\\") == std::string_view::npos) return std::string(v);
  std::string out = "'";
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::optional<std::string> ResolvePgpass(const DBConfig& config, const log::Logger& logger) {
  std::string path;
  if (auto file = Env("PGPASSFILE")) {
    path = *file;
  } else {
    auto home = Env("HOME");
    if (!home) return std::nullopt;
    path = *home + "/.pgpass";
  }
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  // The mask covers every group and other bit: 0640 leaves 040 and is refused, while 0600 and 0700
  // leave 0.
  if ((st.st_mode & 077) != 0) {
    logger.Warn("pgpass file has too-open permissions (must be 0600), ignoring", {{"file", path}});
    return std::nullopt;
  }
  std::ifstream in(path);
  if (!in) return std::nullopt;

  // Held in a named variable because `want` stores only views; a temporary string would be gone
  // before the loop compares against it.
  const std::string port = std::to_string(config.port);
  const std::string_view want[4] = {config.host, port, config.database, config.user};
  constexpr size_t kMaxLine = 64 * 1024;
  std::string raw;
  while (std::getline(in, raw)) {
    if (raw.size() > kMaxLine) break;  // an over-long line ends the file
    std::string_view line = TrimAsciiSpace(raw);
    if (line.empty() || line.starts_with('#')) continue;
    std::vector<std::string_view> fields;
    size_t pos = 0;
    // Cuts at the first four colons only. "short:line" gives a single field and is skipped below.
    while (fields.size() < 4) {
      const size_t colon = line.find(':', pos);
      if (colon == std::string_view::npos) break;
      fields.push_back(line.substr(pos, colon - pos));
      pos = colon + 1;
    }
    if (fields.size() < 4) continue;
    fields.push_back(line.substr(pos));  // the password keeps any further colons
    bool match = true;
    for (int i = 0; i < 4 && match; ++i) match = fields[i] == "*" || fields[i] == want[i];
    // Copied out, since the fields are views into `raw`.
    if (match) return std::string(fields[4]);
  }
  return std::nullopt;
}

// Prompts on standard error, which keeps standard output free of it, and reads with echo switched
// off. Returns nullopt at once when standard input is no terminal, so an unattended process does
// not wait here.
std::optional<std::string> PromptPassword(const DBConfig& config) {
  if (isatty(STDIN_FILENO) == 0) return std::nullopt;
  std::fprintf(stderr, "Enter password for %s@%s:%d/%s: ", config.user.c_str(), config.host.c_str(),
               config.port, config.database.c_str());
  std::fflush(stderr);
  termios saved {};
  const bool have_termios = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (have_termios) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also discards input typed before echo went off, so stray earlier keys do not
    // become part of the password.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  char ch = 0;
  for (;;) {
    // One byte per unbuffered read, so nothing after the line feed is taken from standard input.
    const ssize_t n = read(STDIN_FILENO, &ch, 1);
    if (n <= 0 || ch == '\n') break;
    line += ch;
  }
  if (have_termios) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  // The user's Enter was not echoed, so the cursor is moved to the next line here.
  std::fputc('\n', stderr);
  std::fflush(stderr);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) return std::nullopt;  // a failed read or an empty line falls through
  return line;
}

}  // namespace

std::string DBConfig::ConnectionString() const {
  std::string out;
  // The separator goes in front of a pair only when something precedes it, so skipped fields leave
  // no stray spaces.
  auto add = [&out](std::string_view key, const std::string& value) {
    if (!out.empty()) out += ' ';
    out.append(key).append("=").append(value);
  };
  if (!host.empty()) add("host", KvQuote(host));
  // A port of 0 or less is left out, and libpq then picks its own default.
  if (port > 0) add("port", std::to_string(port));
  if (!database.empty()) add("dbname", KvQuote(database));
  if (!user.empty()) add("user", KvQuote(user));
  if (!password.empty()) add("password", KvQuote(password));
  if (!ssl_mode.empty()) add("sslmode", ssl_mode);
  if (!ssl_cert.empty()) add("sslcert", KvQuote(ssl_cert));
  if (!ssl_key.empty()) add("sslkey", KvQuote(ssl_key));
  if (!ssl_root_cert.empty()) add("sslrootcert", KvQuote(ssl_root_cert));
  return out;
}

std::optional<DBConfig> NewDBConfigFromEnv() {
  if (!Env("OSTREL_IO_DB_HOST") && !Env("OSTREL_IO_DB_USER") && !Env("OSTREL_IO_DB_NAME")) {
    return std::nullopt;
  }
  DBConfig c;
  c.host = env::EnvOr("OSTREL_IO_DB_HOST", "localhost");
  // Only unparsable text gives 5432; "-3" is a valid integer, stays in the record and is later
  // omitted by ConnectionString.
  c.port = EnvInt("OSTREL_IO_DB_PORT", 5432);
  c.database = env::EnvOr("OSTREL_IO_DB_NAME", "ostrel");
  c.user = env::EnvOr("OSTREL_IO_DB_USER", "ostrel");
  c.password = env::EnvOr("OSTREL_IO_DB_PASSWORD", "");
  c.ssl_mode = env::EnvOr("OSTREL_IO_DB_SSLMODE", "disable");
  c.ssl_cert = env::EnvOr("OSTREL_IO_DB_SSLCERT", "");
  c.ssl_key = env::EnvOr("OSTREL_IO_DB_SSLKEY", "");
  c.ssl_root_cert = env::EnvOr("OSTREL_IO_DB_SSLROOTCERT", "");
  c.max_conns = EnvInt("OSTREL_IO_DB_MAX_CONNS", 10);
  return c;
}

PoolOption PoolSizeOption(int max_conns) {
  const int32_t queries = std::clamp(max_conns, kMinMaxConns, kMaxMaxConns);
  return [queries](PoolConfig& c) {
    c.max_conns = queries;
    // Lowers the minimum where needed, so that a small maximum such as 1 never ends up below it.
    c.min_conns = std::min(c.min_conns, c.max_conns);
  };
}

PoolOption PoolSizeOptionFromEnv() { return PoolSizeOption(EnvInt("OSTREL_IO_DB_MAX_CONNS", 10)); }

std::string ResolvePassword(const DBConfig& config, const log::Logger& logger) {
  if (!config.password.empty()) return config.password;
  if (Env("OSTREL_IO_DB_PASSWORD_SECRET")) {
    logger.Info("OSTREL_IO_DB_PASSWORD_SECRET: secret manager integration planned for future release");
  }
  if (auto p = ResolvePgpass(config, logger)) return *p;
  // The prompt comes before PGPASSWORD, so at a terminal that variable is reached only after an
  // empty line or a failed read.
  if (auto p = PromptPassword(config)) return *p;
  if (auto pg = Env("PGPASSWORD")) {
    logger.Warn("Using PGPASSWORD env var (deprecated; use OSTREL_IO_DB_PASSWORD instead)");
    return *pg;
  }
  return "";
}

// A record from NewDBConfigFromEnv with no sslmode variable carries "disable", so production
// refuses it instead of upgrading it; the upgrade applies to an empty or "prefer" mode.
Status EnforceProductionSSL(DBConfig& config, bool production, const log::Logger& logger) {
  if (!production) return OkStatus();
  if (config.ssl_mode.empty() || config.ssl_mode == "prefer") {
    logger.Info("Upgrading SSL mode for production", {{"from", config.ssl_mode}, {"to", "require"}});
    config.ssl_mode = "require";
    return OkStatus();
  }
  if (config.ssl_mode == "disable" || config.ssl_mode == "allow") {
    return Fail("sslmode=" + config.ssl_mode + " is not allowed in production; use 'require' or 'verify-full'");
  }
  return OkStatus();
}

}  // namespace ostrel::db
