/*
 * Converts database credentials to JSON and back, and keeps that JSON in a single keyring item.
 * Parsing brings the object and the array form to the same shape, six pointers in kFields order,
 * which from_values turns into the struct. The coroutines run each store call on the runtime's
 * blocking pool and report failures as KeychainError, with a separate message for a job that did
 * not complete. Loading also parses inside that job, so unreadable stored text becomes an error
 * too.
 */
#include "desktop/src/state/db_credentials.h"

#include <array>
#include <set>

#include <nlohmann/json.hpp>

#include "desktop/src/state/encryption_key.h"

namespace ostrel::desktop::state {
namespace {

namespace ae = error::app_errors;

// The order is a contract: it gives the positions in the array form, matches the `texts` table in
// from_values and puts the port at index 1. Change them together.
constexpr std::array<std::string_view, 6> kFields = {"host", "port", "database", "user", "password", "sslmode"};

Result<std::string> string_field(const nlohmann::json& v, std::string_view name) {
  if (!v.is_string()) return Fail("invalid type for field `" + std::string(name) + "`: expected a string");
  return v.get<std::string>();
}

Result<uint16_t> port_field(const nlohmann::json& v) {
  // The unsigned test comes first because nlohmann parses non-negative integers as unsigned; the
  // signed branch serves values built as signed. 70000 fails both branches, and 5432.0 is a float,
  // so it is refused as well.
  if (v.is_number_unsigned() && v.get<uint64_t>() <= 65535) return static_cast<uint16_t>(v.get<uint64_t>());
  if (v.is_number_integer() && v.get<int64_t>() >= 0 && v.get<int64_t>() <= 65535) {
    return static_cast<uint16_t>(v.get<int64_t>());
  }
  return Fail("invalid value for field `port`: expected an integer from 0 to 65535");
}

// All six pointers must be non-null and their JSON value must outlive the call. Fields are read in
// order, so the first one with a wrong type decides the error.
Result<DbCredentials> from_values(const std::array<const nlohmann::json*, 6>& values) {
  DbCredentials c;
  std::string* texts[] = {&c.host, nullptr, &c.database, &c.user, &c.password, &c.sslmode};
  for (size_t i = 0; i < kFields.size(); ++i) {
    // The port is the one field that is not text; this branch also keeps the null entry of `texts`
    // from being dereferenced.
    if (i == 1) {
      auto port = port_field(*values[i]);
      if (!port) return std::unexpected(port.error());
      c.port = *port;
      continue;
    }
    auto text = string_field(*values[i], kFields[i]);
    if (!text) return std::unexpected(text.error());
    *texts[i] = std::move(*text);
  }
  return c;
}

}  // namespace

std::string db_credentials_to_json(const DbCredentials& c) {
  nlohmann::ordered_json j;
  j["host"] = c.host;
  j["port"] = c.port;
  j["database"] = c.database;
  j["user"] = c.user;
  j["password"] = c.password;
  j["sslmode"] = c.sslmode;
  // An indent of -1 gives compact output. The `replace` handler turns invalid UTF-8 into U+FFFD
  // where the default would throw, so such a value does not read back unchanged. The text includes
  // the password in the clear.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<DbCredentials> parse_db_credentials(std::string_view text) {
  // nlohmann keeps the last of repeated keys: note top-level repeats while
  // parsing so they can be refused.
  std::optional<std::string> duplicate;
  std::set<std::string> seen;
  nlohmann::json::parser_callback_t note = [&](int depth, nlohmann::json::parse_event_t event,
                                               nlohmann::json& parsed) {
    // Depth 1 means a key of the outermost object; keys inside nested values lie deeper and are
    // not noted.
    if (depth == 1 && event == nlohmann::json::parse_event_t::key && parsed.is_string()) {
      const std::string key = parsed.get<std::string>();
      if (!seen.insert(key).second && !duplicate) duplicate = key;
    }
    // Returning true keeps the parsed element; false would drop it from the result.
    return true;
  };
  // With exceptions off, a syntax error or trailing text yields a discarded value. The message
  // below leaves out the input, which may hold a password.
  const nlohmann::json value = nlohmann::json::parse(text, note, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Fail("invalid JSON");
  if (value.is_object()) {
    if (duplicate) {
      for (std::string_view f : kFields) {
        if (*duplicate == f) return Fail("duplicate field `" + *duplicate + "`");
      }
    }
    std::array<const nlohmann::json*, 6> values{};
    for (size_t i = 0; i < kFields.size(); ++i) {
      auto it = value.find(std::string(kFields[i]));
      if (it == value.end()) return Fail("missing field `" + std::string(kFields[i]) + "`");
      // The pointers refer into `value`, which is const and lives until from_values has copied the
      // fields.
      values[i] = &*it;
    }
    return from_values(values);
  }
  if (value.is_array()) {
    // Positions are all an array has to identify its fields, so the length must match exactly; an
    // extra element is refused where an extra object key is ignored.
    if (value.size() != kFields.size()) {
      return Fail("invalid length " + std::to_string(value.size()) + ", expected 6 elements");
    }
    std::array<const nlohmann::json*, 6> values{};
    for (size_t i = 0; i < kFields.size(); ++i) values[i] = &value[i];
    return from_values(values);
  }
  return Fail("invalid type: expected an object or an array");
}

utils::Task<error::AppResult<void>> save_db_credentials(SecretStore& store, utils::Runtime& runtime,
                                                        DbCredentials credentials) {
  // The JSON is a local of the coroutine frame, so the job's reference to it stays valid while the
  // coroutine is suspended.
  const std::string json = db_credentials_to_json(credentials);
  auto joined = co_await runtime.run_blocking([&]() -> error::AppResult<void> {
    if (Status saved = store.set(kKeyringService, kDbCredentialsAccount, json); !saved) {
      return error::app_fail(
          ae::KeychainError{"Failed to store DB credentials in the system keyring: " + saved.error().message()});
    }
    return {};
  });
  if (!joined) {
    co_return error::app_fail(ae::KeychainError{"Task join error saving DB credentials: " + joined.error().message()});
  }
  co_return *joined;
}

utils::Task<error::AppResult<std::optional<DbCredentials>>> load_db_credentials(SecretStore& store,
                                                                                utils::Runtime& runtime) {
  auto joined = co_await runtime.run_blocking([&]() -> error::AppResult<std::optional<DbCredentials>> {
    auto stored = store.get(kKeyringService, kDbCredentialsAccount);
    if (!stored) {
      return error::app_fail(
          ae::KeychainError{"Failed to read DB credentials from the system keyring: " + stored.error().message()});
    }
    // Nothing stored is a normal result, while stored text that does not parse is an error and the
    // item is left in place.
    if (!*stored) return std::optional<DbCredentials>();
    auto parsed = parse_db_credentials(**stored);
    if (!parsed) {
      return error::app_fail(
          ae::KeychainError{"Failed to parse DB credentials from the system keyring: " + parsed.error().message()});
    }
    return std::optional<DbCredentials>(std::move(*parsed));
  });
  if (!joined) {
    co_return error::app_fail(
        ae::KeychainError{"Task join error loading DB credentials: " + joined.error().message()});
  }
  co_return *joined;
}

utils::Task<error::AppResult<void>> delete_db_credentials(SecretStore& store, utils::Runtime& runtime) {
  auto joined = co_await runtime.run_blocking([&]() -> error::AppResult<void> {
    if (Status removed = store.remove(kKeyringService, kDbCredentialsAccount); !removed) {
      return error::app_fail(ae::KeychainError{"Failed to delete DB credentials from the system keyring: " +
                                               removed.error().message()});
    }
    return {};
  });
  // This failure means the job itself did not complete; a refused removal comes back through
  // `*joined` with its own message.
  if (!joined) {
    co_return error::app_fail(
        ae::KeychainError{"Task join error deleting DB credentials: " + joined.error().message()});
  }
  co_return *joined;
}

}  // namespace ostrel::desktop::state
