/*
 * Reads connection parameters from JSON, checks their values and turns them into the configuration
 * a pool is opened with. The steps are independent: ConnectParamsFromJson looks at JSON types and
 * int range only, Validate judges the values, and ToDBConfig checks nothing and fills in the port
 * and sslmode left empty. The Manager runs Validate before ToDBConfig. No state is kept between
 * calls, and the first failure ends a call.
 */
#include "server/dblife/connect_params.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "lib/runtime/gotext.h"

namespace ostrel::dblife {
namespace {

constexpr std::array<std::string_view, 6> kSSLModes = {"disable", "allow",     "prefer",
                                                       "require", "verify-ca", "verify-full"};

bool IsBlank(std::string_view s) {
  // An empty string counts as blank too: with no character to find, the search returns npos.
  return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

std::unexpected<Error> Refuse(std::string message) {
  return Fail(Error::FromSentinel(kErrInvalidConnectParams, std::move(message)));
}

std::unexpected<Error> DecodeError(std::string_view key, std::string_view want) {
  return Fail(Error::FromSentinel(kErrDecodeConnectParams,
                                  std::string(kErrDecodeConnectParams.text()) + ": " + Quote(key) +
                                      " must be " + std::string(want)));
}

ostrel::Status ReadString(const nlohmann::json& object, std::string_view key, std::string& out) {
  const auto it = object.find(key);
  // `out` stays untouched for an absent or null member, so the default already in it survives.
  if (it == object.end() || it->is_null()) return OkStatus();
  if (!it->is_string()) return DecodeError(key, "a string");
  out = it->get<std::string>();
  return OkStatus();
}

}  // namespace

ostrel::Status Validate(const ConnectParams& params) {
  if (IsBlank(params.host)) return Refuse("host is required");
  if (IsBlank(params.database)) return Refuse("database is required");
  if (IsBlank(params.user)) return Refuse("user is required");
  if (params.port < 0 || params.port > 65535) return Refuse("port must be 0-65535");
  if (!params.ssl_mode.empty()) {
    bool known = false;
    for (std::string_view mode : kSSLModes) known = known || mode == params.ssl_mode;
    if (!known) return Refuse("invalid sslmode " + Quote(params.ssl_mode));
  }
  return OkStatus();
}

db::DBConfig ToDBConfig(const ConnectParams& params) {
  db::DBConfig config;
  config.host = params.host;
  config.port = params.port == 0 ? kDefaultPort : params.port;
  config.database = params.database;
  config.user = params.user;
  config.password = params.password;
  config.ssl_mode = params.ssl_mode.empty() ? std::string(kDefaultSSLMode) : params.ssl_mode;
  return config;
}

Result<ConnectParams> ConnectParamsFromJson(const nlohmann::json& value) {
  if (!value.is_object()) {
    return Fail(Error::FromSentinel(
        kErrDecodeConnectParams, std::string(kErrDecodeConnectParams.text()) + ": not an object"));
  }
  ConnectParams params;
  if (auto s = ReadString(value, "host", params.host); !s) return Fail(s.error());
  if (auto s = ReadString(value, "database", params.database); !s) return Fail(s.error());
  if (auto s = ReadString(value, "user", params.user); !s) return Fail(s.error());
  if (auto s = ReadString(value, "password", params.password); !s) return Fail(s.error());
  if (auto s = ReadString(value, "sslmode", params.ssl_mode); !s) return Fail(s.error());
  if (const auto it = value.find("port"); it != value.end() && !it->is_null()) {
    // The unsigned test comes first because is_number_integer is true for unsigned numbers too.
    // Parsed 5432 is stored as unsigned and takes this branch, -1 the signed one.
    if (it->is_number_unsigned()) {
      const auto port = it->get<uint64_t>();
      // Checked before the cast, which would change a value too large for int, such as
      // 99999999999. A port like 70000 fits, passes here and is left to Validate.
      if (port > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
        return DecodeError("port", "an integer in range");
      }
      params.port = static_cast<int>(port);
    } else if (it->is_number_integer()) {
      const auto port = it->get<int64_t>();
      if (port < std::numeric_limits<int>::min() || port > std::numeric_limits<int>::max()) {
        return DecodeError("port", "an integer in range");
      }
      params.port = static_cast<int>(port);
    } else {
      // Floats end here as well as strings, so 5432.5 is refused rather than cut to 5432.
      return DecodeError("port", "an integer");
    }
  }
  return params;
}

}  // namespace ostrel::dblife
