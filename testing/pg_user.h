#pragma once

// Who runs a test's PostgreSQL when the test runs as root (PostgreSQL refuses
// root): OSTREL_TEST_PG_RUN_AS, else the owner of the socket directory
// /tmp/io.ostrel.pg that older managed instances shared, else `postgres`; and the setpriv
// prefix that runs a program as that user. Safe from any thread.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::testing {

// The user, or nullopt when the test does not run as root (or no such user
// exists).
inline std::optional<passwd> PgRunUser() {
  if (::geteuid() != 0) return std::nullopt;
  std::string name = "postgres";
  struct stat st{};
  if (const char* v = std::getenv("OSTREL_TEST_PG_RUN_AS"); v != nullptr && *v != '\0') {
    name = v;
  } else if (::stat("/tmp/io.ostrel.pg", &st) == 0 && st.st_uid != 0) {
    if (const passwd* owner = ::getpwuid(st.st_uid)) name = owner->pw_name;
  }
  const passwd* pw = ::getpwnam(name.c_str());
  return pw ? std::optional<passwd>(*pw) : std::nullopt;
}

inline std::vector<std::string> RunAsPrefix(const passwd& user) {
  return {"/usr/bin/setpriv", "--reuid=" + std::to_string(user.pw_uid), "--regid=" + std::to_string(user.pw_gid),
          "--init-groups", "--"};
}

}  // namespace ostrel::testing
