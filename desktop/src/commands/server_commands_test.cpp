// The server, lifecycle, log, directory and database-mode commands through
// the dispatcher on the FakeHost.

#include "desktop/src/commands/server_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/src/commands/dispatch_test.h"
#include "desktop/src/host/fake_host.h"
#include "desktop/src/lib/app.h"
#include "desktop/src/sidecar/manager.h"
#include "desktop/src/state/pg_state.h"
#include "testing/http_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace ostrel::desktop::commands {
namespace {

using nlohmann::json;
using ::testing::StartsWith;

// A secret store in memory, with a failure to plan.
class MemorySecrets final : public state::SecretStore {
 public:
  // The first argument is ignored and the account alone is the key, so entries that differ only in
  // that argument would share one slot. An unknown account is a success holding no value, which
  // keeps "nothing stored" apart from the failure of a broken store.
  Result<std::optional<std::string>> get(std::string_view, std::string_view account) override {
    if (broken) return Fail("the keyring is locked");
    auto it = items.find(std::string(account));
    return it == items.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
  }
  Status set(std::string_view, std::string_view account, std::string_view value) override {
    if (broken) return Fail("the keyring is locked");
    items[std::string(account)] = std::string(value);
    return OkStatus();
  }
  // Removing an account that was never stored succeeds, since erasing a missing key does nothing.
  Status remove(std::string_view, std::string_view account) override {
    if (broken) return Fail("the keyring is locked");
    items.erase(std::string(account));
    return OkStatus();
  }
  // Open to the tests, so that they can check what a refused or finished command left behind.
  std::map<std::string, std::string> items;
  // While true, all three operations fail but `items` keeps its content; setting it back to false
  // makes the same entries readable again.
  bool broken = false;
};

// The answer of one invocation: resolved or rejected, with its JSON.
class ServerCommandsTest : public ::testing::Test {
 protected:
  // Each fixture test calls this first. Nothing is created at bin/ostrel_io_desktop or beside it,
  // so with `development` true the commands take the server to be an external one.
  void install(bool development) {
    host_.set_executable_path(dir_.Path("bin/ostrel_io_desktop"));
    host_.set_app_data_dir(dir_.Path("data"));
    install_server_commands(dispatcher_, secrets_, {.development = development});
  }
  // The first half is true for a resolved command and false for a rejected one; the second half is
  // the answer or the error. A command without arguments gets an empty object.
  std::pair<bool, json> call(const std::string& name, const json& args = json::object()) {
    return dispatch_and_wait(dispatcher_, name, args, std::chrono::seconds(30));
  }
  // Only tests that need a supervisor call this. Until then `app_` is null, and the log,
  // directory, secret and external-server tests run that way.
  void make_app(sidecar::ServerManagerOptions options = {}) {
    auto server = std::make_shared<sidecar::ServerManager>(host_, nullptr, nullptr, options);
    app_ = std::make_shared<AppState>(host_, server, nullptr, nullptr);
  }

  testing::TempDir dir_;
  host::FakeHost host_;
  utils::Runtime runtime_;
  MemorySecrets secrets_;
  std::shared_ptr<AppState> app_;
  // Declared last so that it is destroyed first, before the host, the runtime and the secrets it
  // works with. The lambda reads `app_` at the time of the call, so make_app() may follow
  // install().
  Dispatcher dispatcher_{CommandContext{host_, runtime_, [this] { return app_; }}};
};

TEST(DevServerPortTest, ReadsOnlyAWholeDecimalPort) {
  struct Case {
    const char* value;
    uint16_t want;
  };
  // A null value stands for an unset variable. "65536" is one past the largest uint16_t and falls
  // back to 8080, while "0" is a number in range and stays 0. "000080" has six digits and still
  // gives 80, so the range is judged by value and not by length.
  const Case cases[] = {{nullptr, 8080}, {"+8081", 8081}, {"8081 ", 8080}, {"-1", 8080}, {"", 8080},
                        {"+", 8080},     {"65536", 8080}, {"80a", 8080},   {"0", 0},     {"00080", 80},
                        {"000080", 80}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    testing::ScopedEnv env("OSTREL_IO_PORT", c.value);
    EXPECT_EQ(dev_server_port(), c.want);
  }
}

TEST_F(ServerCommandsTest, ExternalServerIsAnsweredFromTheEnvironment) {
  install(/*development=*/true);  // no server program beside the executable
  testing::ScopedEnv token("OSTREL_IO_AUTH_TOKEN", nullptr);
  {
    testing::ScopedEnv port("OSTREL_IO_PORT", nullptr);
    EXPECT_EQ(call("get_server_url"), std::pair(true, json("http://127.0.0.1:8080")));
  }
  // With no token in the environment the command resolves to an empty string; the supervised
  // server below rejects in the same position.
  EXPECT_EQ(call("get_server_auth_token"), std::pair(true, json("")));
  EXPECT_EQ(call("is_sidecar_managed"), std::pair(true, json(false)));
  EXPECT_EQ(call("get_app_mode"), std::pair(true, json("development")));
  const auto refused = call("stop_server");
  EXPECT_FALSE(refused.first);
  EXPECT_EQ(refused.second["type"], "RestartNotAllowed");

  // The health answer is mapped and not passed through: a server still waiting for its database
  // counts as "ready", and only the second status gives "error".
  for (const auto& [status, want] : {std::pair{"waiting_for_db", "ready"}, std::pair{"db_error", "error"}}) {
    SCOPED_TRACE(status);
    testing::HttpServer http;
    http.server().Get("/health", [s = std::string(status)](const httplib::Request&, httplib::Response& res) {
      res.set_content(json{{"status", s}}.dump(), "application/json");
    });
    ASSERT_TRUE(http.Start().has_value());
    // The port is read after Start() and handed over through the environment, the same way a
    // server started by hand is found.
    testing::ScopedEnv port("OSTREL_IO_PORT", std::to_string(http.port()).c_str());
    EXPECT_EQ(call("get_server_state"), std::pair(true, json(want)));
  }
  {
    // Starting and stopping a server yields a port number that nothing should be listening on. The
    // number is saved before Stop(), and the failed connection must resolve to "error" and not
    // reject the command.
    testing::HttpServer closed;
    ASSERT_TRUE(closed.Start().has_value());
    const std::string port = std::to_string(closed.port());
    closed.Stop();
    testing::ScopedEnv env("OSTREL_IO_PORT", port.c_str());
    EXPECT_EQ(call("get_server_state"), std::pair(true, json("error")));
  }
}

TEST_F(ServerCommandsTest, SupervisedServerWithoutALaunchHasNoPortOrToken) {
  install(/*development=*/false);
  // The manager is built but never launched, so there is no port or token to give; the state is
  // still answered, as "initializing".
  make_app();
  const auto port = call("get_server_url");
  EXPECT_FALSE(port.first);
  EXPECT_EQ(port.second, json::parse(R"({"type":"PortNotAvailable","data":{"mode":"release"}})"));
  const auto token = call("get_server_auth_token");
  EXPECT_EQ(token.second["type"], "AuthTokenNotAvailable");
  EXPECT_EQ(call("get_server_state"), std::pair(true, json("initializing")));
  EXPECT_EQ(call("is_sidecar_managed"), std::pair(true, json(true)));
}

TEST_F(ServerCommandsTest, RestartAtTheLimitChangesNothing) {
  install(/*development=*/false);
  sidecar::ServerManagerOptions options;
  options.restart_limit = 0;  // the budget is spent from the start
  make_app(options);
  // Taken before the call, so the comparison below shows that a refused restart leaves the state
  // as it was. The missing event shows that the UI is not told of a restart either.
  const state::DesktopAppState before = app_->desktop_state->current();
  const auto r = call("restart_server");
  EXPECT_FALSE(r.first);
  EXPECT_EQ(r.second, json::parse(R"({"type":"MaxRestartsExceeded","data":{"max_attempts":0}})"));
  EXPECT_EQ(app_->desktop_state->current(), before);
  EXPECT_TRUE(host_.events_named("server:restarting").empty());
}

TEST_F(ServerCommandsTest, LogTailStaysInsideTheLogsDirectory) {
  install(false);
  // Bad names are refused before the disk is looked at (the directory does
  // not even exist yet).
  for (const char* name : {"../app.log", "logs/app.log", "app..log", "..", "a\\b"}) {
    SCOPED_TRACE(name);
    // "app..log" would not leave the directory, yet it is refused, because the rule looks for ".."
    // anywhere in the name.
    EXPECT_EQ(call("read_log_file_tail", {{"filename", name}, {"lines", 5}}), std::pair(false, json("Invalid log filename")));
  }
  std::string big;
  // Five lines more than the cap of 10000, so that a capped read and a full read start at
  // different lines.
  for (int i = 1; i <= 10'005; ++i) big += "line " + std::to_string(i) + "\n";
  dir_.WriteFile("data/logs/big.log", big);
  dir_.WriteFile("data/logs/color.log", "\x1b[31mred\x1b[0m\r\nlast without newline");
  // The bytes 0xff and 0xfe never occur in valid UTF-8. The first line is good, but the bad second
  // line must fail the whole read.
  dir_.WriteFile("data/logs/binary.log", "ok\n\xff\xfe\n");
  dir_.WriteFile("outside.log", "secret");
  // The name link.log passes the name check, so only resolving the path can show that the target
  // lies outside logs.
  std::filesystem::create_symlink(dir_.Path("outside.log"), dir_.Path("data/logs/link.log"));

  const auto tail = [&](const char* name, uint64_t lines) { return call("read_log_file_tail", {{"filename", name}, {"lines", lines}}); };
  EXPECT_EQ(tail("big.log", 2), std::pair(true, json("line 10004\nline 10005")));
  // Of 10005 lines the last 10000 are kept, so the first one returned is 10005 - 10000 + 1 = 6.
  const auto capped = tail("big.log", 20'000);
  ASSERT_TRUE(capped.first);
  EXPECT_THAT(capped.second.get<std::string>(), StartsWith("line 6\n")) << "at most 10000 lines";
  const auto all = tail("big.log", 0);
  EXPECT_THAT(all.second.get<std::string>(), StartsWith("line 1\n"));
  // Asking for 10 lines of a two-line file gives both. The colour codes and the carriage return
  // are gone, and the unfinished last line counts as a line.
  EXPECT_EQ(tail("color.log", 10), std::pair(true, json("red\nlast without newline")));
  EXPECT_EQ(tail("link.log", 10), std::pair(false, json("Invalid log file path")));
  EXPECT_THAT(tail("missing.log", 10).second.get<std::string>(), StartsWith("Log file not found: "));
  EXPECT_THAT(tail("binary.log", 10).second.get<std::string>(), StartsWith("Failed to read log line: "));
  // An empty name holds none of the forbidden parts and names the logs directory itself, so the
  // failure comes only when it is read.
  EXPECT_THAT(tail("", 10).second.get<std::string>(), StartsWith("Failed to read log line: "));
}

// The web UI's test of the logs dialog answers with the same file's answer,
// so the two sides agree on the shape: one text, lines joined by "\n".
TEST_F(ServerCommandsTest, LogTailAnswersAsTheWebUiReadsIt) {
  install(false);
  std::ifstream in(std::filesystem::path(OSTREL_COMMANDS_TESTDATA) / "log_tail.json");
  // With exceptions off, a missing or malformed fixture parses to a discarded value, and the
  // assertion below then fails with the file's name instead of a throw.
  const json fixture = json::parse(in, nullptr, false);
  ASSERT_TRUE(fixture.is_object()) << "testdata/log_tail.json";
  dir_.WriteFile("data/logs/" + fixture["filename"].get<std::string>(), fixture["log"].get<std::string>());
  EXPECT_EQ(call("read_log_file_tail", {{"filename", fixture["filename"]}, {"lines", fixture["lines"]}}),
            std::pair(true, fixture["answer"]));
}

TEST_F(ServerCommandsTest, ValidateDirectory) {
  install(false);
  dir_.WriteFile("file", "x");
  std::filesystem::create_directories(dir_.Path("dir"));
  // A link to a directory is accepted, unlike a log file's link out of the logs directory.
  std::filesystem::create_directory_symlink(dir_.Path("dir"), dir_.Path("link"));
  struct Case {
    std::string path;
    bool ok;
    // Matched as a prefix, because the access error goes on with further text after the colon.
    std::string want;
  };
  const Case cases[] = {
      {"relative/dir", false, "Path must be absolute"},
      {dir_.Path("file").string(), false, "Path is not a directory"},
      {dir_.Path("nothing").string(), false, "Cannot access path: "},
      {dir_.Path("link").string(), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto r = call("validate_directory", {{"path", c.path}});
    EXPECT_EQ(r.first, c.ok);
    if (c.ok) {
      EXPECT_EQ(r.second, json(true));
    } else {
      EXPECT_THAT(r.second.get<std::string>(), StartsWith(c.want));
    }
  }
}

TEST_F(ServerCommandsTest, DatabaseModeIsWrittenOnlyAsOneOfTwoWords) {
  install(false);
  // The words must match exactly: a capital letter, a trailing space and an empty string are each
  // refused, and the error repeats the input unchanged.
  for (const char* mode : {"Managed", "external ", ""}) {
    SCOPED_TRACE(mode);
    const auto r = call("write_pg_state", {{"mode", mode}});
    EXPECT_FALSE(r.first);
    EXPECT_EQ(r.second["type"], "ConfigError");
    EXPECT_EQ(r.second["data"]["msg"], std::string("Invalid PG mode: ") + mode);
    // The check comes before the write, so a refused mode leaves no file behind.
    EXPECT_FALSE(std::filesystem::exists(dir_.Path("data/pg_state.json")));
  }
  EXPECT_EQ(call("write_pg_state", {{"mode", "external"}}), std::pair(true, json(nullptr)));
  EXPECT_EQ(call("read_pg_state"), std::pair(true, json::parse(R"({"mode":"external"})")));
  dir_.WriteFile("data/pg_state.json", "{broken");
  EXPECT_EQ(call("read_pg_state"), std::pair(true, json(nullptr))) << "an unreadable file reads as none";
  // A damaged file does not block the next write; the new mode replaces it.
  EXPECT_EQ(call("write_pg_state", {{"mode", "managed"}}), std::pair(true, json(nullptr)));
  EXPECT_EQ(call("read_pg_state"), std::pair(true, json::parse(R"({"mode":"managed"})")));
}

TEST_F(ServerCommandsTest, CredentialReadsTurnFailuresIntoNull) {
  install(false);
  EXPECT_EQ(call("load_auth_tokens"), std::pair(true, json(nullptr)));
  // An empty refresh token refuses the pair as a whole, so the usable access token must not be
  // stored either.
  const auto empty = call("store_auth_tokens", {{"accessToken", "a"}, {"refreshToken", ""}});
  EXPECT_EQ(empty.second["type"], "AuthTokenStoreFailed");
  EXPECT_TRUE(secrets_.items.empty());
  ASSERT_TRUE(call("store_auth_tokens", {{"accessToken", "a"}, {"refreshToken", "r"}}).first);
  // The arguments use camelCase keys, but the answer uses snake_case ones.
  EXPECT_EQ(call("load_auth_tokens"), std::pair(true, json::parse(R"({"access_token":"a","refresh_token":"r"})")));
  const json creds = {{"host", "h"}, {"port", 5432}, {"database", "d"}, {"user", "u"}, {"password", "p"}, {"sslmode", "require"}};
  ASSERT_TRUE(call("save_db_credentials_cmd", {{"creds", creds}}).first);
  EXPECT_EQ(call("load_saved_db_credentials"), std::pair(true, creds));
  // Both entries are stored by now, so the nulls below come from the failing store and not from
  // missing data. Reads hide the failure, while a delete reports it.
  secrets_.broken = true;
  EXPECT_EQ(call("load_auth_tokens"), std::pair(true, json(nullptr)));
  EXPECT_EQ(call("load_saved_db_credentials"), std::pair(true, json(nullptr)));
  EXPECT_EQ(call("delete_saved_db_credentials").second["type"], "KeychainError");
  secrets_.broken = false;
  EXPECT_EQ(call("delete_auth_tokens"), std::pair(true, json(nullptr)));
  EXPECT_EQ(call("delete_saved_db_credentials"), std::pair(true, json(nullptr)));
  // The two deletes together must leave no entry of any account.
  EXPECT_TRUE(secrets_.items.empty());
}

}  // namespace
}  // namespace ostrel::desktop::commands
