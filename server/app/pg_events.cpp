/*
 * Hands each callback of the PostgreSQL manager straight to the shared emitter; the adapter holds
 * no lock and no state beyond that reference, so any ordering between concurrent calls is up to
 * the emitter.
 */
#include "server/app/pg_events.h"

namespace ostrel::app {

void PgEventAdapter::PGPortChanged(int old_port, int new_port, int conflicting_pid,
                                   std::string_view conflicting_name) {
  // The name is passed on as a view, not copied here, so the caller's string must stay alive until
  // this call returns.
  events_.PGPortChanged(old_port, new_port, conflicting_pid, conflicting_name);
}

void PgEventAdapter::PGReady(int port, std::string_view socket_dir, std::string_view version, int pid) {
  events_.PGReady(port, socket_dir, version, pid);
}

void PgEventAdapter::PGRecovery(std::string_view action, std::string_view message) {
  events_.PGRecovery(action, message);
}

void PgEventAdapter::PGStartFailed(std::string_view code, std::string_view message) {
  events_.PGStartFailed(code, message);
}

void PgEventAdapter::PGStarting(int port, std::string_view socket_dir) { events_.PGStarting(port, socket_dir); }

void PgEventAdapter::PGStopped() { events_.PGStopped(); }

}  // namespace ostrel::app
