// desktop_ui_asset_server: serves the web UI over HTTP on 127.0.0.1 through
// the same lookup and header code as the desktop window's scheme, so that
// browser tests load the UI exactly as the desktop serves it (fallback to
// index.html, content types, the production policy with the script hashes
// and a fresh style nonce per HTML answer).
//
//   desktop_ui_asset_server [--port N] [--dir DIR]
//
//   --port N   the port to listen on; 0 (the default) picks a free one
//   --dir DIR  pack DIR at start instead of serving the table built into
//              this program (the same packing as the build step)
//
// Once listening it writes "listening on http://127.0.0.1:<port>" and a line
// break to standard output; it runs until SIGTERM or SIGINT.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <httplib.h>

#include "desktop/src/host/asset_pack.h"
#include "desktop/src/host/embedded_ui.h"

namespace {

httplib::Server* g_server = nullptr;

void stop(int) {
  if (g_server != nullptr) g_server->stop();
}

std::string path_of(const httplib::Request& req) {
  // The raw target, still percent-encoded, without its query.
  std::string target = req.target.empty() ? req.path : req.target;
  if (const size_t q = target.find_first_of("?#"); q != std::string::npos) target.resize(q);
  return target;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel::desktop::host;
  int port = 0;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (flag == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: desktop_ui_asset_server [--port N] [--dir DIR]\n");
      return 2;
    }
  }

  std::optional<PackedAssets> pack;
  std::unique_ptr<PackedTable> packed_table;
  const AssetTable* table = &ui_asset_table();
  if (!dir.empty()) {
    ostrel::Result<PackedAssets> made = pack_directory(dir);
    if (!made) {
      std::fprintf(stderr, "desktop_ui_asset_server: %s\n", made.error().message().c_str());
      return 1;
    }
    pack = std::move(*made);
    packed_table = std::make_unique<PackedTable>(*pack);
    table = &packed_table->table();
  }
  const CspPolicy policy = production_csp();

  httplib::Server server;
  server.Get(".*", [table, &policy](const httplib::Request& req, httplib::Response& res) {
    ostrel::Result<AssetResponse> served = serve_asset(*table, path_of(req), policy, new_nonce());
    if (!served) {
      res.status = 500;
      res.set_content(served.error().message(), "text/plain");
      return;
    }
    if (served->csp) res.set_header("Content-Security-Policy", *served->csp);
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::move(served->body), served->content_type);
  });

  const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) {
    std::fprintf(stderr, "desktop_ui_asset_server: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  g_server = &server;
  std::signal(SIGTERM, stop);
  std::signal(SIGINT, stop);
  std::printf("listening on http://127.0.0.1:%d\n", bound);
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}
