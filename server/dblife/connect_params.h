#pragma once

// The parameters of a dynamic-mode database connection, as the API receives
// them and as the managed PostgreSQL builds them for its own instance: one
// type shared with pgmanager (its BuildConnectParams result is handed to
// Manager::Set unchanged).
//
// JSON form: {"host", "port" (left out when 0), "database", "user",
// "password" (left out when empty), "sslmode" (left out when empty)}; the
// writer is ConnectParams::ToJSON, the reader ConnectParamsFromJson below.
// Port 0 means 5432 and an empty sslmode means "disable" when connecting.
// There are no certificate fields: dynamic mode connects without client
// certificates.
//
// Pure functions; safe from any thread.

#include <nlohmann/json.hpp>

#include "lib/runtime/error.h"
#include "server/db/config.h"
#include "server/db/pgmanager/config.h"

namespace ostrel::dblife {

using ConnectParams = db::pgmanager::ConnectParams;

// Carried by every refusal of Validate; the message is the refusal's text
// ("host is required", ...), which the API shows as it is.
inline constexpr Sentinel kErrInvalidConnectParams{"invalid connection parameters"};

// Returned by ConnectParamsFromJson for a value that is not an object or a
// member of the wrong type.
inline constexpr Sentinel kErrDecodeConnectParams{"dblife: decode connection parameters"};

// The port and sslmode used when the parameters leave them empty.
inline constexpr int kDefaultPort = 5432;
inline constexpr std::string_view kDefaultSSLMode = "disable";

// Checks, in this order, first failure wins: host blank after trimming white
// space ("host is required"), database blank ("database is required"), user
// blank ("user is required"), port outside 0..65535 ("port must be 0-65535"),
// sslmode neither empty nor one of disable, allow, prefer, require,
// verify-ca, verify-full, case-sensitive ("invalid sslmode \"X\"", the value
// quoted as %q). Every failure answers Is(err, kErrInvalidConnectParams).
[[nodiscard]] ostrel::Status Validate(const ConnectParams& params);

// The connection configuration: host, port (0 becomes 5432), database, user,
// password, sslmode (empty becomes "disable"), and nothing else.
db::DBConfig ToDBConfig(const ConnectParams& params);

// Reads the JSON form. Members that are absent or null keep their defaults;
// unknown members are ignored; "port" must be an integer and the others
// strings. Nothing is validated beyond the types (see Validate).
[[nodiscard]] Result<ConnectParams> ConnectParamsFromJson(const nlohmann::json& value);

}  // namespace ostrel::dblife
