/*
 * Checks the command dispatcher from the outside: an invocation goes in as a name and a JSON
 * payload text, and its answer comes back through a recording responder. The fixture joins a fake
 * host, a task runtime and a dispatcher whose AppState is null. Its helper blocks until the answer
 * has arrived, so sync and async commands are tested the same way. A test that needs a body
 * installs it before its first call. Argument reading, the command table and the error writer are
 * checked directly, without a dispatcher.
 */
#include "desktop/src/commands/dispatcher.h"

#include <future>
#include <set>

#include <gtest/gtest.h>

#include "desktop/src/host/fake_host.h"

namespace ostrel::desktop::commands {
namespace {

using nlohmann::json;
namespace ae = error::app_errors;

// Records the one answer of an invocation; a second answer fails the test.
class Recorder final : public host::Responder {
 public:
  // `value` is the parsed JSON of either outcome; `resolved` tells a result from a rejection.
  struct Answer {
    bool resolved = false;
    json value;
  };
  void resolve(std::string value_json) override { set(true, value_json); }
  void reject(std::string error_json) override { set(false, error_json); }
  Answer wait() {
    // A promise hands out its future once, so a recorder can be waited on a single time; a second
    // wait would throw std::future_error.
    auto f = answer_.get_future();
    // EXPECT and not ASSERT, because a failing ASSERT returns without a value and this function
    // has to return one. The time limit matters for async commands, whose answer comes later from
    // a task.
    EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return f.get();
  }

 private:
  void set(bool resolved, const std::string& text) {
    // exchange() sets the flag and yields its old value in one step. Of two answers racing on
    // different threads, the later one fails here and returns before set_value, which would throw
    // on a second value.
    ASSERT_FALSE(answered_.exchange(true)) << "answered twice";
    // Parsing makes valid JSON part of the check: a plain message must arrive quoted, as a JSON
    // string, or json::parse throws.
    answer_.set_value({resolved, json::parse(text)});
  }
  std::atomic<bool> answered_{false};
  std::promise<Answer> answer_;
};

class DispatcherTest : public ::testing::Test {
 protected:
  Recorder::Answer call(const std::string& name, const std::string& payload) {
    // Shared ownership, since an async command answers from a task after the handler call has
    // returned.
    auto recorder = std::make_shared<Recorder>();
    dispatcher.handler()(name, payload, recorder);
    return recorder->wait();
  }

  // The host and the runtime are declared before the dispatcher and so destroyed after it, as its
  // context refers to both.
  host::FakeHost host;
  utils::Runtime runtime;
  // The AppState getter yields null, which is what bodies see before setup has placed the state.
  Dispatcher dispatcher{CommandContext{host, runtime, [] { return std::shared_ptr<AppState>(); }}};
};

TEST(CommandTableTest, FortyThreeUniqueCommandsWithTheSyncOnesKnown) {
  // The sets drop duplicates: 43 rows and 43 distinct names together prove that no name occurs
  // twice.
  std::set<std::string_view> names, sync;
  for (const CommandSpec& c : command_table()) {
    names.insert(c.name);
    if (c.kind == CommandKind::kSync) sync.insert(c.name);
  }
  EXPECT_EQ(command_table().size(), 43u);
  EXPECT_EQ(names.size(), 43u);
  // Comparing the whole set catches a change of kind in both directions, a sync command turned
  // async as well as the reverse.
  EXPECT_EQ(sync, (std::set<std::string_view>{"is_sidecar_managed", "get_app_mode", "get_conflicting_instance",
                                              "cancel_quit", "hide_to_tray", "show_main_window", "get_log_paths",
                                              "read_log_file_tail", "validate_directory"}));
  // The two ends pin the declaration order of the table.
  EXPECT_EQ(command_table().front().name, "get_server_url");
  EXPECT_EQ(command_table().back().name, "get_relay_public_url");
  // Declaration order of the arguments decides which error is reported.
  const CommandSpec* sign_in = find_command("sign_in_start");
  // ASSERT stops the test here, because the next lines dereference the pointer and index three
  // arguments.
  ASSERT_NE(sign_in, nullptr);
  ASSERT_EQ(sign_in->args.size(), 3u);
  EXPECT_EQ(sign_in->args[0].key, "codeChallenge");
  EXPECT_EQ(sign_in->args[1].key, "authState");
  EXPECT_EQ(sign_in->args[2].key, "codeVerifier");
}

TEST_F(DispatcherTest, UnknownNamesAreRejectedWithTheNameAsReceived) {
  // Names match exactly: a capital letter or a trailing space is enough to make a known command
  // unknown.
  for (const std::string name : {"Show_main_window", "show_main_window ", "", "plugin:event|emit"}) {
    SCOPED_TRACE(name);
    // The bare dispatch reports the unknown name by returning false. The rejection text comes from
    // the handler, which `call` goes through next.
    EXPECT_FALSE(dispatcher.dispatch(name, "{}", std::make_shared<Recorder>()));
    const Recorder::Answer answer = call(name, "{}");
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.value, "Command " + name + " not found");
  }
}

TEST(TakeArgsTest, ArgumentErrorsNameTheKeyTheCommandAndTheReason) {
  struct Case {
    std::string command, payload, want;
  };
  // A value of the wrong sort is an "invalid type", while a number of the right sort outside the
  // range is an "invalid value". 4294967296 is 2^32, one more than a u32 holds, and 70000 is above
  // the u16 limit of 65535. Credentials given as an array are checked by length and then by
  // element.
  const Case cases[] = {
      {"validate_directory", "{}",
       "invalid args `path` for command `validate_directory`: command validate_directory missing required key path"},
      {"validate_directory", R"({"path": null})",
       "invalid args `path` for command `validate_directory`: invalid type: null, expected a string"},
      {"validate_directory", R"({"path": 7})",
       "invalid args `path` for command `validate_directory`: invalid type: integer `7`, expected a string"},
      {"read_log_file_tail", R"({"filename": "app.log", "lines": -1})",
       "invalid args `lines` for command `read_log_file_tail`: invalid value: integer `-1`, expected u64"},
      {"read_log_file_tail", R"({"filename": "app.log", "lines": 2.5})",
       "invalid args `lines` for command `read_log_file_tail`: invalid type: floating point `2.5`, expected u64"},
      {"read_log_file_tail", R"({"filename": "app.log", "lines": "5"})",
       "invalid args `lines` for command `read_log_file_tail`: invalid type: string \"5\", expected u64"},
      // The missing filename is reported before the bad count is looked at.
      {"read_log_file_tail", R"({"lines": -1})",
       "invalid args `filename` for command `read_log_file_tail`: command read_log_file_tail missing required key "
       "filename"},
      {"force_quit_instance", R"({"pid": 4294967296})",
       "invalid args `pid` for command `force_quit_instance`: invalid value: integer `4294967296`, expected u32"},
      {"save_db_credentials_cmd", R"({"creds": {"host": "h", "port": 5432, "database": "d", "user": "u"}})",
       "invalid args `creds` for command `save_db_credentials_cmd`: missing field `password`"},
      {"save_db_credentials_cmd",
       R"({"creds": {"host": "h", "port": 70000, "database": "d", "user": "u", "password": "p", "sslmode": "s"}})",
       "invalid args `creds` for command `save_db_credentials_cmd`: invalid value: integer `70000`, expected u16"},
      {"save_db_credentials_cmd", R"({"creds": [1]})",
       "invalid args `creds` for command `save_db_credentials_cmd`: invalid length 1, expected struct DbCredentials "
       "with 6 elements"},
      {"save_db_credentials_cmd", R"({"creds": ["h", "5432", "d", "u", "p", "s"]})",
       "invalid args `creds` for command `save_db_credentials_cmd`: invalid type: string \"5432\", expected u16"},
      {"save_db_credentials_cmd", R"({"creds": "h"})",
       "invalid args `creds` for command `save_db_credentials_cmd`: invalid type: string \"h\", expected struct "
       "DbCredentials"},
      {"complete_auth", R"({"code": "c"})",
       "invalid args `codeVerifier` for command `complete_auth`: command complete_auth missing required key "
       "codeVerifier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.payload);
    // The lookup is dereferenced unchecked, so a command added to the cases must be in the table.
    auto taken = take_args(*find_command(c.command), c.payload);
    // error() may be read only when there is no value, hence the ASSERT before it.
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error(), c.want);
  }
}

TEST(TakeArgsTest, TakesOnlyTheDeclaredKeys) {
  // The extra member `x` causes no error and is missing from the result, so a body sees declared
  // keys alone.
  auto taken = take_args(*find_command("validate_directory"), R"({"path": "/tmp", "x": 1})");
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, json({{"path", "/tmp"}}));
  auto none = take_args(*find_command("get_app_mode"), R"({"anything": [1, 2]})");
  ASSERT_TRUE(none.has_value());
  // A command without arguments gets an empty object, not null.
  EXPECT_EQ(*none, json::object());
  // The credentials as an object or as their six values in declared order.
  const json creds = {{"host", "h"}, {"port", 5432}, {"database", "d"},
                      {"user", "u"}, {"password", ""}, {"sslmode", "prefer"}};
  // Both spellings must give the same object, so a body can read the fields by name whichever form
  // the UI sent. The empty password counts as present.
  for (const char* payload : {R"({"creds": {"host": "h", "port": 5432, "database": "d", "user": "u", "password": "",
                                 "sslmode": "prefer"}})",
                              R"({"creds": ["h", 5432, "d", "u", "", "prefer"]})"}) {
    auto taken_creds = take_args(*find_command("save_db_credentials_cmd"), payload);
    ASSERT_TRUE(taken_creds.has_value()) << payload << ": " << taken_creds.error();
    EXPECT_EQ((*taken_creds)["creds"], creds);
  }
  // 4294967295 is the largest u32 and still passes; the error cases above refuse the next number.
  auto pid = take_args(*find_command("force_quit_instance"), R"({"pid": 4294967295})");
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ((*pid)["pid"], 4294967295u);
}

TEST_F(DispatcherTest, ArgumentErrorRejectsWithoutRunningTheBody) {
  // The body runs inside the dispatch call if it runs at all, so the flag is settled once the
  // answer is there.
  bool ran = false;
  dispatcher.set_sync_body("validate_directory", [&ran](const CommandContext&, const json&)
                                                     -> std::expected<CommandResult, std::string> {
    ran = true;
    return true;
  });
  const Recorder::Answer answer = call("validate_directory", "{}");
  EXPECT_FALSE(answer.resolved);
  EXPECT_TRUE(answer.value.is_string());
  EXPECT_FALSE(ran);
}

TEST_F(DispatcherTest, SyncBodiesAnswerWithTheirResultOrAPlainMessage) {
  dispatcher.set_sync_body("validate_directory", [](const CommandContext&, const json& args)
                                                     -> std::expected<CommandResult, std::string> {
    if (args["path"] == "/ok") return true;
    // The body returns bare text; the dispatcher turns it into a JSON string, which the recorder
    // parses back to the same words.
    return std::unexpected(std::string("Path must be absolute"));
  });
  const Recorder::Answer ok = call("validate_directory", R"({"path": "/ok"})");
  EXPECT_TRUE(ok.resolved);
  EXPECT_EQ(ok.value, true);
  const Recorder::Answer bad = call("validate_directory", R"({"path": "rel"})");
  EXPECT_FALSE(bad.resolved);
  EXPECT_EQ(bad.value, "Path must be absolute");
}

TEST_F(DispatcherTest, AsyncBodiesResolveOrRejectWithTheAppErrorObject) {
  dispatcher.set_async_body("force_quit_instance",
                            [](const CommandContext&, json args) -> utils::Task<error::AppResult<CommandResult>> {
                              // One body serves both outcomes, chosen by the pid: 1 resolves and 2
                              // takes the error path below. No process is touched.
                              if (args["pid"] == 1) co_return json({{"pid", 1}});
                              co_return error::app_fail(ae::ServerTimeout{30});
                            });
  const Recorder::Answer ok = call("force_quit_instance", R"({"pid": 1})");
  EXPECT_TRUE(ok.resolved);
  EXPECT_EQ(ok.value, json({{"pid", 1}}));
  const Recorder::Answer bad = call("force_quit_instance", R"({"pid": 2})");
  EXPECT_FALSE(bad.resolved);
  // An async failure arrives as an object with `type` and `data`, where a sync failure would be a
  // string.
  EXPECT_EQ(bad.value, json::parse(R"({"type": "ServerTimeout", "data": {"timeout_secs": 30}})"));
}

TEST_F(DispatcherTest, AThrowingAsyncBodyStillAnswersOnce) {
  dispatcher.set_async_body("get_server_port", [](const CommandContext&, json) -> utils::Task<error::AppResult<CommandResult>> {
    // The unreachable co_return below is what makes this lambda a coroutine. Without it the
    // exception would leave the plain call instead of the task.
    throw std::runtime_error("boom");
    co_return json(1);
  });
  const Recorder::Answer answer = call("get_server_port", "{}");
  EXPECT_FALSE(answer.resolved);
  // The exception's what() text becomes the data of an `Internal` error.
  EXPECT_EQ(answer.value, json::parse(R"({"type": "Internal", "data": "boom"})"));
  // The dispatcher goes on serving.
  EXPECT_FALSE(call("get_server_port", "{}").resolved);
}

TEST_F(DispatcherTest, BodiesNotYetBuiltSayso) {
  // Nothing is installed in this test. Both names are in the table, so this is not the "not found"
  // case, and the same text comes back in the form of each kind.
  const Recorder::Answer sync = call("get_app_mode", "{}");
  EXPECT_FALSE(sync.resolved);
  EXPECT_EQ(sync.value, "command not available yet");
  const Recorder::Answer async = call("get_relay_state", "{}");
  EXPECT_FALSE(async.resolved);
  EXPECT_EQ(async.value, json::parse(R"({"type": "Internal", "data": "command not available yet"})"));
}

TEST_F(DispatcherTest, ShowMainWindowShowsItOrSaysItIsGone) {
  install_window_commands(dispatcher);
  const Recorder::Answer shown = call("show_main_window", "{}");
  EXPECT_TRUE(shown.resolved);
  EXPECT_EQ(shown.value, nullptr);
  EXPECT_EQ(host.is_main_window_visible(), true);
  // The exact list of calls also proves that nothing besides "show" was requested.
  EXPECT_EQ(host.window_calls(), std::vector<std::string>{"show"});  // no focus request

  // The same installed body is asked again, so it has to look at the window on each call.
  host.set_has_main_window(false);
  const Recorder::Answer gone = call("show_main_window", "{}");
  EXPECT_FALSE(gone.resolved);
  EXPECT_EQ(gone.value, "main window not found");
}

TEST(AppErrorJsonTest, UnwritableErrorBecomesTheWriterFailureText) {
  // The byte 0xff cannot occur in UTF-8, so the JSON writer fails on this message. The fallback
  // must still be parseable, or this line throws.
  const json written = json::parse(app_error_json(ae::Internal{"bad \xff byte"}));
  EXPECT_TRUE(written.is_string());
  // An error without a payload has no `data` member at all, rather than a null one.
  EXPECT_EQ(json::parse(app_error_json(ae::SessionRevoked{})), json::parse(R"({"type": "SessionRevoked"})"));
}

}  // namespace
}  // namespace ostrel::desktop::commands
