#pragma once

// PgEventAdapter is the managed PostgreSQL manager's event sink in dynamic
// mode: every call becomes the server event line of the same kind
// ("pg_starting", "pg_ready", "pg_start_failed", "pg_recovery",
// "pg_port_changed", "pg_stopped"), with the arguments unchanged.
//
// It never fails and never blocks beyond the write of one line, as the
// manager requires of its sink. Safe from any thread; the emitter must
// outlive the adapter.

#include <string_view>

#include "server/db/pgmanager/manager.h"
#include "server/shared/sidecar/emitter.h"

namespace ostrel::app {

class PgEventAdapter final : public db::pgmanager::EventEmitter {
 public:
  explicit PgEventAdapter(shared::sidecar::Emitter& events) : events_(events) {}

  // db::pgmanager::EventEmitter
  void PGPortChanged(int old_port, int new_port, int conflicting_pid,
                     std::string_view conflicting_name) override;
  void PGReady(int port, std::string_view socket_dir, std::string_view version, int pid) override;
  void PGRecovery(std::string_view action, std::string_view message) override;
  void PGStartFailed(std::string_view code, std::string_view message) override;
  void PGStarting(int port, std::string_view socket_dir) override;
  void PGStopped() override;

 private:
  shared::sidecar::Emitter& events_;
};

}  // namespace ostrel::app
