#pragma once

// What the application package must hold for the desktop to supervise its
// own server: a real `ostrel-server` beside the desktop executable (a file of
// at most 1,000,000 bytes is the development placeholder), and the
// PostgreSQL installation in the resources that the server runs in managed
// mode: the 11 programs and pgvector's vector.control. Synchronous; safe
// from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop/src/host/host.h"

namespace ostrel::desktop::sidecar {

inline constexpr uint64_t kPlaceholderLimit = 1'000'000;

// Whether a real server program lies beside the running executable; every
// problem answers false.
bool sidecar_binary_exists(host::Host& host);

// The outcome of looking for the PostgreSQL installation.
struct PgBinaries {
  enum class Kind {
    kNone,     // development mode, or no directory at all
    kFound,    // complete: `dir`
    kInvalid,  // broken: `error`
  };
  Kind kind = Kind::kNone;
  std::filesystem::path dir;
  std::string error;
};

// In development mode none without looking. Otherwise the first of
// <resources>/resources/postgres and <resources>/postgres that exists,
// checked for bin/ with the 11 programs (executable) and
// share/extension/vector.control. Only places beside the program are looked
// at: an installed program names no path of the machine it was built on.
PgBinaries resolve_pg_binaries(host::Host& host, bool development);

}  // namespace ostrel::desktop::sidecar
