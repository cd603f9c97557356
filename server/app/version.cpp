#include "server/app/version.h"

#include <string>

namespace ostrel::app {

// The git revision of the sources, read at build time (the generated
// revision.cpp); empty outside a git checkout.
extern const char kBuildRevision[];

std::string_view ServerVersion() {
  static const std::string version = [] {
#ifdef OSTREL_SERVER_VERSION
    std::string v = OSTREL_SERVER_VERSION;
#else
    std::string v = "dev";
#endif
    if (kBuildRevision[0] != '\0') v.append("+g").append(kBuildRevision);
    return v;
  }();
  return version;
}

}  // namespace ostrel::app
