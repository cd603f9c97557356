#include "server/app/version.h"

namespace ostrel::app {

std::string_view ServerVersion() {
#ifdef OSTREL_SERVER_VERSION
  return OSTREL_SERVER_VERSION;
#else
  return "dev";
#endif
}

}  // namespace ostrel::app
