#pragma once

// FakeRelay is a loopback relay service for tests of the relay agent: a
// WebSocket server on 127.0.0.1 (ws://, or wss:// with a test certificate
// that MakeTestCertificates writes with the openssl command) that speaks the
// tunnel's frames. Each connection follows the next queued Script (or the
// default one): refuse the upgrade with a status and body, answer HELLO with
// WELCOME or ERROR, or stay silent. After the handshake the test sends what
// it likes (PING, REQUEST, GOODBYE, ERROR) and closes when it likes; every
// upgrade request, text message and close frame the agent sends is recorded.
//
// Frames are written and read as plain JSON here, independently of the
// agent's own frame library, so the two cannot share a fault.
//
// Safe from any thread; one event-loop thread of its own serves everything.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/runtime/error.h"

namespace ostrel::testing {

// Files of a throwaway certificate authority and a server certificate for
// 127.0.0.1 and localhost that it signed.
struct TestCertificates {
  std::filesystem::path ca_file;    // give it to the agent as SSL_CERT_FILE
  std::filesystem::path cert_file;  // the server's chain
  std::filesystem::path key_file;
};
// Writes them into `dir` with the openssl command.
[[nodiscard]] Result<TestCertificates> MakeTestCertificates(const std::filesystem::path& dir);

class FakeRelay {
 public:
  // What one connection does.
  struct Script {
    // Refuse the upgrade with this status (0: accept) and body.
    int refuse_status = 0;
    std::string refuse_body;
    std::string refuse_content_type = "application/json";
    // Answer HELLO with ERROR of this code and message instead of WELCOME.
    std::string error_code;
    std::string error_message;
    // Read HELLO and answer nothing.
    bool silent = false;
    // Close with this code right after the WELCOME has been written (0:
    // keep the connection), as a relay that sheds load does.
    int close_after_welcome = 0;
    // The WELCOME.
    nlohmann::json welcome = {{"type", "WELCOME"},        {"version", 1},
                              {"subdomain", "abc"},       {"relay_id", "relay-1"},
                              {"heartbeat_interval", 30}, {"max_streams", 8}};
  };

  struct Upgrade {
    int connection;       // from 1
    std::string target;   // path and query
    std::string host;     // the Host header
  };
  struct Message {
    int connection;
    nlohmann::json frame;  // null when the text was not JSON
    std::string text;
  };
  struct CloseFrame {
    int connection;
    int code;
    std::string reason;
  };

  // `certs` set: serve wss:// with them.
  explicit FakeRelay(std::optional<TestCertificates> certs = std::nullopt);
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;
  ~FakeRelay();

  // Binds 127.0.0.1:0 and serves.
  [[nodiscard]] Status Start();
  int port() const;
  // "ws://127.0.0.1:<port><path>" (or wss://).
  std::string Url(const std::string& path = "/tunnel") const;

  // The script of connections without a queued one.
  void SetDefault(Script script);
  // The script of the next connection (in order).
  void Enqueue(Script script);

  // Sends a text message on the latest accepted connection (after its
  // handshake). False when there is none.
  bool Send(const std::string& text);
  bool Send(const nlohmann::json& frame) { return Send(frame.dump()); }
  // Closes the latest connection with a close frame.
  void CloseLatest(int code = 1000, const std::string& reason = "");

  // Waits for the next message of `type` (in arrival order, per type) from
  // any connection; null after `timeout`.
  nlohmann::json NextFrame(const std::string& type,
                           std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits until `n` WebSocket connections have completed the upgrade.
  [[nodiscard]] ::testing::AssertionResult WaitForConnections(
      int n, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits until `n` TCP connections (upgraded or refused) have come.
  [[nodiscard]] ::testing::AssertionResult WaitForAttempts(
      int n, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits until `n` upgraded connections have ended, whether the agent
  // closed them or they broke off.
  [[nodiscard]] ::testing::AssertionResult WaitForEnded(
      int n, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits for a close frame from the agent; nullopt after `timeout`.
  std::optional<CloseFrame> NextClose(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  std::vector<Upgrade> upgrades() const;
  std::vector<Message> messages() const;
  int attempts() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ostrel::testing
