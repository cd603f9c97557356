// A stand-in for ostrel-server in the supervisor's tests: it behaves as the
// scenario named by FAKE_SERVER_MODE asks, on the port and with the
// environment the supervisor gives it.
//
//   ready        version, a status, waiting_for_db; /health answers "ok"
//   silent       no event lines; /health answers "ok"
//   protocol2    a version event of protocol 2; /health answers "ok"
//   bind_fail    version, then fatal PORT_BIND_FAILED, exit 1
//   crash        two output lines, then exit 3 before any event
//   slow_ready   version, then nothing: never ready
//   slow_first   slow_ready for the first run of a test (none before it in
//                FAKE_SERVER_PID_DIR), ready for every later one
//   ignore_term  as ready, but SIGTERM is ignored
//
// FAKE_SERVER_ENV_DUMP, when set, names a file that receives the
// environment (one "KEY=value" per line) before anything else happens;
// FAKE_SERVER_PID_DIR a directory where each run leaves an empty file named
// by its pid.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <httplib.h>

extern char** environ;

namespace {

void event(const std::string& json) {
  std::fprintf(stderr, "%s\n", json.c_str());
  std::fflush(stderr);
}

void version(int protocol) {
  event(R"j({"@message":"ostrel-server vtest (dynamic mode)","@timestamp":"2026-01-01T00:00:00Z","db_mode":"dynamic","protocol":)j" +
        std::to_string(protocol) + R"j(,"server_version":"test","type":"version"})j");
}

}  // namespace

int main() {
  const char* mode_env = std::getenv("FAKE_SERVER_MODE");
  std::string mode = mode_env != nullptr ? mode_env : "ready";
  if (const char* dump = std::getenv("FAKE_SERVER_ENV_DUMP"); dump != nullptr) {
    std::ofstream out(dump);
    for (char** e = environ; *e != nullptr; ++e) out << *e << "\n";
  }
  if (const char* dir = std::getenv("FAKE_SERVER_PID_DIR"); dir != nullptr) {
    if (mode == "slow_first") {
      const bool first = std::filesystem::is_empty(dir);
      mode = first ? "slow_ready" : "ready";
    }
    std::ofstream(std::string(dir) + "/" + std::to_string(getpid()));
  }
  const char* port_env = std::getenv("OSTREL_IO_PORT");
  const int port = port_env != nullptr ? std::atoi(port_env) : 0;

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  if (mode != "ignore_term") pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (mode == "ignore_term") signal(SIGTERM, SIG_IGN);

  if (mode == "bind_fail") {
    version(1);
    event(R"({"@message":"listen tcp: address already in use","code":"PORT_BIND_FAILED","error":"listen tcp 127.0.0.1: bind: address already in use","exit_code":1,"type":"fatal"})");
    return 1;
  }
  if (mode == "crash") {
    std::printf("starting up\n");
    std::fflush(stdout);
    std::fprintf(stderr, "panic: something broke\n");
    std::fflush(stderr);
    return 3;
  }

  httplib::Server http;
  http.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"ok","mode":"dynamic"})", "application/json");
  });
  const bool serves = mode != "slow_ready";
  std::thread listener;
  if (serves) {
    if (!http.bind_to_port("127.0.0.1", port)) return 2;
    listener = std::thread([&http] { http.listen_after_bind(); });
  }

  if (mode == "ready" || mode == "ignore_term") {
    version(1);
    event(R"({"@message":"Environment loaded","phase":"env_loaded","type":"status"})");
    event(R"({"@message":"Server listening on 127.0.0.1, awaiting database","address":"127.0.0.1:)" +
          std::to_string(port) + R"(","pid":)" + std::to_string(getpid()) + R"(,"type":"waiting_for_db"})");
  } else if (mode == "protocol2") {
    version(2);
  } else if (mode == "slow_ready") {
    version(1);
  }

  if (mode == "ignore_term") {
    for (;;) pause();
  }
  int sig = 0;
  sigwait(&set, &sig);
  event(R"({"@message":"Shutting down: signal","reason":"signal","type":"stopping"})");
  if (serves) {
    http.stop();
    listener.join();
  }
  return 0;
}
