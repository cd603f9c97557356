#pragma once

// The configuration manager as the server runs it: the PostgreSQL store over
// the shared pool and the notifier listening on that pool.

#include <memory>

#include "lib/runtime/log.h"
#include "server/config/encryptor.h"
#include "server/config/manager.h"
#include "server/config/notifier.h"

namespace ostrel::db {
class Pool;
}  // namespace ostrel::db

namespace ostrel::config {

struct PgManagerOptions {
  Manager::Options manager;
  NotifierOptions notifier;
};

// A manager over `pool`, not loaded yet. `pool` and `encryptor` (nullable:
// no encryption) must outlive it. Records carry "component" = "config" (the
// notifier's "config.notifier").
std::unique_ptr<Manager> NewManager(db::Pool& pool, const Encryptor* encryptor,
                                    log::Logger logger, PgManagerOptions options = {});

}  // namespace ostrel::config
