/*
 * Turns server events into JSON lines on a file descriptor. Each event method only gathers its
 * fields and a readable text and hands both to Emit, which adds the common keys, encodes the
 * object and writes the result. Encoding happens before the mutex is taken, so threads wait for
 * one another only while bytes go out. FromEnv builds the emitter for standard error and decides
 * once, from the environment, whether it is active.
 */
#include "server/shared/sidecar/emitter.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "lib/runtime/gotext.h"
#include "lib/runtime/json.h"

namespace ostrel::shared::sidecar {
namespace {

// An owned copy, because std::string's + takes no string_view here and the message texts are built
// by concatenation.
std::string Str(std::string_view s) { return std::string(s); }

}  // namespace

Emitter::Emitter(int fd, bool active, const Clock& clock) : fd_(fd), active_(active), clock_(clock) {}

// `fields` is taken by value so that its values can be moved into the line. They are merged after
// the common keys, so a field named "type", "@timestamp" or "@message" would replace the common
// one; new kinds must avoid these names. A value that is not an object adds nothing.
void Emitter::Emit(std::string_view type, nlohmann::json fields, std::string_view message) {
  if (!active_) return;
  std::string line;
  try {
    // nlohmann::json keeps object keys sorted by byte value.
    nlohmann::json object = nlohmann::json::object();
    object["type"] = type;
    // Read before the lock is taken, so with several threads the order of lines can differ
    // slightly from the order of their time stamps.
    object["@timestamp"] = FormatRFC3339Nano(clock_.Now());
    object["@message"] = message;
    if (fields.is_object()) {
      for (auto& [key, value] : fields.items()) object[key] = std::move(value);
    }
    line = json::MarshalGo(object);
  } catch (const std::exception&) {
    return;  // an unencodable line is dropped
  }
  // Part of the same buffer, so the line end goes out under the same hold of the lock as the text.
  line.push_back('\n');

  std::lock_guard lock{mu_};
  // One line, written whole: a short write (a pipe under pressure) continues
  // where it stopped, still under the lock, so lines never interleave. Any
  // failure loses the rest of the line and nothing else.
  const char* p = line.data();
  size_t left = line.size();
  // With 100 bytes to send and a write that takes 60, `p` moves on by 60 and 40 are left for the
  // next round. EINTR means nothing was taken, so the same range is tried again.
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// An empty `db_mode` is not left out: the field is "" and the text ends in "( mode)".
void Emitter::Version(std::string_view server_version, std::string_view db_mode) {
  Emit(kTypeVersion,
       {{"protocol", kProtocolVersion}, {"server_version", Str(server_version)}, {"db_mode", Str(db_mode)}},
       "ostrel-server v" + Str(server_version) + " (" + Str(db_mode) + " mode)");
}

void Emitter::Status(std::string_view phase, std::string_view message) {
  Emit(kTypeStatus, {{"phase", Str(phase)}}, message);
}

void Emitter::Ready(std::string_view address, int64_t pid) {
  Emit(kTypeReady, {{"address", Str(address)}, {"pid", pid}}, "Server ready on " + Str(address));
}

void Emitter::WaitingForDB(std::string_view address, int64_t pid) {
  Emit(kTypeWaitingForDB, {{"address", Str(address)}, {"pid", pid}},
       "Server listening on " + Str(address) + ", awaiting database");
}

// `exit_code` is only reported; the call returns like the others.
void Emitter::Fatal(std::string_view code, std::string_view message, int64_t exit_code) {
  Emit(kTypeFatal, {{"code", Str(code)}, {"error", Str(message)}, {"exit_code", exit_code}}, message);
}

void Emitter::Error(std::string_view code, std::string_view message) {
  Emit(kTypeError, {{"code", Str(code)}, {"error", Str(message)}}, message);
}

void Emitter::Stopping(std::string_view reason) {
  Emit(kTypeStopping, {{"reason", Str(reason)}}, "Shutting down: " + Str(reason));
}

void Emitter::Stopped(int64_t exit_code) {
  Emit(kTypeStopped, {{"exit_code", exit_code}}, "Server exited");
}

void Emitter::DBConnected(std::string_view host, std::string_view database, std::string_view version,
                          int64_t migrations_run) {
  Emit(kTypeDBConnected,
       {{"host", Str(host)},
        {"database", Str(database)},
        {"version", Str(version)},
        {"migrations_run", migrations_run}},
       "Database connected: " + Str(database) + "@" + Str(host));
}

void Emitter::DBDisconnected() { Emit(kTypeDBDisconnected, nlohmann::json::object(), "Database disconnected"); }

void Emitter::Health(std::string_view status, std::string_view db_state) {
  Emit(kTypeHealth, {{"status", Str(status)}, {"db_state", Str(db_state)}}, "Health: " + Str(status));
}

void Emitter::PGStarting(int64_t port, std::string_view socket_dir) {
  Emit(kTypePGStarting, {{"port", port}, {"socket_dir", Str(socket_dir)}},
       "Starting managed PostgreSQL on port " + std::to_string(port));
}

void Emitter::PGReady(int64_t port, std::string_view socket_dir, std::string_view version, int64_t pid) {
  Emit(kTypePGReady,
       {{"port", port}, {"socket_dir", Str(socket_dir)}, {"version", Str(version)}, {"pid", pid}},
       "PostgreSQL " + Str(version) + " ready (PID " + std::to_string(pid) + ")");
}

void Emitter::PGStartFailed(std::string_view code, std::string_view message) {
  Emit(kTypePGStartFailed, {{"code", Str(code)}, {"error", Str(message)}},
       "PostgreSQL start failed: " + Str(message));
}

void Emitter::PGStopped() { Emit(kTypePGStopped, nlohmann::json::object(), "PostgreSQL stopped"); }

// The field "message" holds the bare text while "@message" has the prefix; the @ keeps the two
// keys apart in one object.
void Emitter::PGRecovery(std::string_view action, std::string_view message) {
  Emit(kTypePGRecovery, {{"action", Str(action)}, {"message", Str(message)}},
       "PostgreSQL recovery: " + Str(message));
}

// The conflicting process appears only in the fields; the text names just the two ports.
void Emitter::PGPortChanged(int64_t old_port, int64_t new_port, int64_t conflicting_pid,
                            std::string_view conflicting_name) {
  Emit(kTypePGPortChanged,
       {{"old_port", old_port},
        {"new_port", new_port},
        {"conflicting_pid", conflicting_pid},
        {"conflicting_name", Str(conflicting_name)}},
       "Database port changed from " + std::to_string(old_port) + " to " + std::to_string(new_port));
}

void Emitter::ConfigChanged(std::string_view key) {
  Emit(kTypeConfigChanged, {{"key", Str(key)}}, "Config changed: " + Str(key));
}

std::unique_ptr<Emitter> FromEnv() {
  const char* v = std::getenv(std::string(kEventsEnvVar).c_str());
  // The null check comes first, since an unset variable gives a null pointer. The comparison
  // covers the whole value, so "01" and "1 " leave the emitter inactive.
  const bool active = v != nullptr && std::string_view(v) == "1";
  return std::make_unique<Emitter>(STDERR_FILENO, active);
}

}  // namespace ostrel::shared::sidecar
