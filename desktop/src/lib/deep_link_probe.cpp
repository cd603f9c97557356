// A test program: one launch of a single-instance application whose
// deep-link handler completes sign-ins with a recording completion. The
// first launch waits (until a signal ends it) with one sign-in pending for
// the state in OSTREL_PROBE_STATE; a later launch hands its URLs over and
// exits, as the desktop program does. The running launch appends to the file
// OSTREL_PROBE_OUT: "ready", "completed <code>" for each completed sign-in
// and "auth:error <payload>" for each reported failure.

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "desktop/src/host/fake_host.h"
#include "desktop/src/host/single_instance.h"
#include "desktop/src/lib/deep_link.h"
#include "desktop/src/lib/fake_managers.h"

namespace {

using namespace ostrel::desktop;

std::mutex out_mu;

void append(const std::string& line) {
  std::lock_guard lock(out_mu);
  const char* path = std::getenv("OSTREL_PROBE_OUT");
  if (path == nullptr) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> urls = host::launch_urls(argc, argv);
  host::Launch launch = host::claim_or_hand_over(std::string(host::kAppIdentifier), urls);
  if (launch.exit_now) return *launch.exit_now;
  if (!launch.instance) {
    std::fprintf(stderr, "probe: %s\n", launch.unavailable.c_str());
    return 2;
  }

  host::FakeHost host;
  utils::Runtime runtime;
  Journal journal;
  auto app = std::make_shared<AppState>(host, std::make_shared<FakeServerManager>(journal),
                                        std::make_shared<FakeAuthManager>(journal),
                                        std::make_shared<FakeRelayManager>(journal));
  const char* pending = std::getenv("OSTREL_PROBE_STATE");
  RecordingSignIn sign_in(pending != nullptr ? std::optional<std::string>(pending) : std::nullopt);
  CompleteSignIn record = [inner = sign_in.completion()](AppState& a, std::string code,
                                                         std::string state) -> utils::Task<error::AppResult<void>> {
    const std::string kept = code;
    error::AppResult<void> done = co_await inner(a, std::move(code), std::move(state));
    if (done) append("completed " + kept);
    co_return done;
  };
  DeepLinkHandler handler(host, runtime, [app] { return app; }, record, [] {});
  host.listen("auth:error", [](const std::string& payload) { append("auth:error " + payload); });
  launch.instance->set_handlers({.open = [&handler](std::vector<std::string> opened) { handler.handle_urls(opened); },
                                 .activate = [] { append("activated"); }});
  handler.handle_urls(urls);
  append("ready");
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);  // ends with the process
  return 0;
}
