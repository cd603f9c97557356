/*
 * Checks on disk whether the server binary and the PostgreSQL bundle are present and usable,
 * without running either. The binary check gives a plain yes or no. The bundle check separates a
 * bundle that is not there, which is acceptable, from one that is broken, which comes back as
 * invalid with a message. Both read the file system anew on each call.
 */
#include "desktop/src/sidecar/config.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "desktop/src/sidecar/protocol.h"
#include "desktop/src/utils/logging.h"

namespace ostrel::desktop::sidecar {
namespace {

log::Logger log_() { return utils::logging::logger("ostrel_io_desktop_lib::sidecar::config"); }
log::Logger pg_log() { return utils::logging::logger("ostrel_io_desktop_lib::sidecar::pg_binaries"); }

std::string quoted(const std::filesystem::path& p) { return debug_quote(p.string()); }

// False on any stat failure, not just a missing path: a dangling link or an unsearchable parent
// directory counts too.
bool metadata_readable(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Every name here is required in bin/, and the order sets the order of names in the
// missing-binaries message.
constexpr const char* kPrograms[] = {"postgres",    "pg_ctl",     "initdb",         "pg_isready",
                                     "pg_dump",     "pg_restore", "pg_upgrade",     "pg_resetwal",
                                     "pg_controldata", "pg_checksums", "psql"};

}  // namespace

bool sidecar_binary_exists(host::Host& host) {
  Result<std::filesystem::path> exe = host.executable_path();
  if (!exe || !exe->has_parent_path()) return false;
  struct stat st;
  if (::stat((exe->parent_path() / "ostrel-server").c_str(), &st) != 0) return false;
  const auto size = static_cast<uint64_t>(st.st_size);
  // The limit itself still counts as a placeholder; a real binary must be larger by at least one
  // byte.
  if (size <= kPlaceholderLimit) {
    log_().Debug("Sidecar binary too small (" + std::to_string(size) + " bytes), likely placeholder");
    return false;
  }
  log_().Debug("Real sidecar binary found (" + std::to_string(size) + " bytes)");
  return true;
}

// Runs from cheap to specific: locate the bundle, then check bin/, the programs and the extension
// file, returning at the first stage that fails.
PgBinaries resolve_pg_binaries(host::Host& host, bool development) {
  if (development) {
    pg_log().Debug("Dev mode detected — skipping PG binary resolution");
    return {};
  }
  Result<std::filesystem::path> resources = host.resource_dir();
  if (!resources) {
    return {PgBinaries::Kind::kInvalid, {}, "Failed to resolve resource dir: " + resources.error().message()};
  }
  const std::filesystem::path first = *resources / "resources" / "postgres";
  const std::filesystem::path second = *resources / "postgres";
  std::filesystem::path dir;
  // The first location wins by existing at all. If it is there but broken, the result is invalid
  // and the second is not tried.
  if (metadata_readable(first)) {
    dir = first;
  } else if (metadata_readable(second)) {
    dir = second;
  } else {
    pg_log().Debug("No postgres directory at " + quoted(first) + " or " + quoted(second) +
                   " — managed PG not available");
    return {};
  }
  const std::filesystem::path bin = dir / "bin";
  struct stat st;
  // Also catches a bundle path that is a plain file, since the lookup above does not check for a
  // directory.
  if (::stat(bin.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return {PgBinaries::Kind::kInvalid, {}, "PostgreSQL bundle corrupt: bin/ directory missing at " + quoted(bin)};
  }
  // Missing names are gathered so that one message can list them all.
  std::vector<std::string> missing;
  for (const char* name : kPrograms) {
    const std::filesystem::path program = bin / name;
    if (::stat(program.c_str(), &st) != 0) {
      missing.emplace_back(name);
    } else if ((st.st_mode & 0111) == 0) {
      return {PgBinaries::Kind::kInvalid, {}, "PostgreSQL binary " + quoted(program) + " is not executable"};
    }
  }
  if (!missing.empty()) {
    std::string joined;
    // The separator goes before every name but the first, giving "initdb, psql".
    for (const std::string& m : missing) joined += (joined.empty() ? "" : ", ") + m;
    return {PgBinaries::Kind::kInvalid, {}, "PostgreSQL bundle incomplete — missing binaries: " + joined};
  }
  const std::filesystem::path ext = dir / "share" / "extension" / "vector.control";
  if (!metadata_readable(ext)) return {PgBinaries::Kind::kInvalid, {}, "pgvector extension missing: " + quoted(ext) + " not found"};
  pg_log().Info("PostgreSQL binaries resolved at " + quoted(dir));
  // The path handed back is the bundle root, not its bin/ directory.
  return {PgBinaries::Kind::kFound, dir, {}};
}

}  // namespace ostrel::desktop::sidecar
