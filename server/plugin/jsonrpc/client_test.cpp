/*
 * Drives a Client over two real pipes while the test plays the plugin. The usual path is to start
 * a Call on another thread, read its frame, write an answer and then collect the future. Reading
 * the frame first is what makes the answer count: a call enters the pending table before its frame
 * is written, and a response whose id is not pending is dropped. The fixture owns the descriptors
 * and keeps them open until the client is gone. ResolveID is tested apart, from a table of ids.
 */
#include "server/plugin/jsonrpc/client.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "lib/runtime/process.h"
#include "server/plugin/transport/frame.h"
#include "testing/eventually.h"
#include "testing/matchers.h"

namespace ostrel::plugin::jsonrpc {
namespace {

using nlohmann::json;
using ostrel::testing::ErrorIs;
using ostrel::testing::Eventually;
using ostrel::testing::IsOk;
using ostrel::testing::IsOkAndHolds;

// A client wired to a scripted plugin over two real pipes. The test plays
// the plugin: it reads the client's frames and writes whatever it likes.
class JsonRpcClientTest : public ::testing::Test {
 protected:
  // pipe() puts the read end at index 0 and the write end at 1, so the client writes to one pipe
  // and reads from the other. Failure throws because GoogleTest's fatal assertions cannot be used
  // in a constructor.
  JsonRpcClientTest() {
    int to_plugin[2], from_plugin[2];
    if (::pipe(to_plugin) != 0 || ::pipe(from_plugin) != 0) throw std::runtime_error("pipe");
    to_plugin_r_ = to_plugin[0];
    to_plugin_w_ = to_plugin[1];
    from_plugin_r_ = from_plugin[0];
    from_plugin_w_ = from_plugin[1];
    plugin_reader_ = std::make_unique<transport::FrameReader>(to_plugin_r_, 0);
    client_ = Client::New(to_plugin_w_, from_plugin_r_, 0);
  }
  ~JsonRpcClientTest() override {
    ClosePluginOutput();
    // Joins the client's threads while its descriptors are still open; closed earlier, their
    // numbers could be reused while the read loop still reads from them.
    client_.reset();
    ::close(to_plugin_r_);
    ::close(to_plugin_w_);
    ::close(from_plugin_r_);
  }

  // The next frame the client wrote, as text.
  std::string ReadRequest() {
    // Blocks until a whole frame has arrived. A failure comes back as text, so the caller's
    // comparison fails and shows the cause.
    auto got = plugin_reader_->Read();
    if (!got) return "read failed: " + got.error().message();
    return *got;
  }
  // Writes raw bytes to the client's input.
  void SendRaw(std::string_view bytes) { ASSERT_THAT(WriteAll(from_plugin_w_, bytes), IsOk()); }
  void Send(std::string_view payload) {
    SendRaw("Content-Length: " + std::to_string(payload.size()) + "\r\n\r\n" + std::string(payload));
  }
  void ClosePluginOutput() {
    // The -1 set below keeps the destructor from closing the descriptor again after a test has
    // closed it.
    if (from_plugin_w_ >= 0) ::close(from_plugin_w_);
    from_plugin_w_ = -1;
  }

  std::future<Result<std::string>> CallAsync(const Context& ctx, std::string method,
                                             std::optional<json> params = std::nullopt) {
    // std::launch::async forces a separate thread; a deferred call would start only in get(),
    // after ReadRequest had already blocked waiting for its frame. The future's destructor waits
    // for the call, so the call ends before the fixture drops client_.
    return std::async(std::launch::async, [this, ctx, method, params] {
      return client_->Call(ctx, method, params);
    });
  }

  int to_plugin_r_ = -1, to_plugin_w_ = -1, from_plugin_r_ = -1, from_plugin_w_ = -1;
  std::unique_ptr<transport::FrameReader> plugin_reader_;
  std::unique_ptr<Client> client_;
};

TEST_F(JsonRpcClientTest, RequestsAndNotificationsHaveExactShape) {
  auto first = CallAsync(Context::Background(), "initialize");
  EXPECT_EQ(ReadRequest(), R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  // The client parses the result and writes it out again, so the space after the colon is gone
  // from the returned text.
  Send(R"({"jsonrpc":"2.0","id":1,"result":{"ok": true}})");
  EXPECT_THAT(first.get(), IsOkAndHolds(std::string(R"({"ok":true})")));

  // nlohmann::json keeps object keys sorted, so a is written before b.
  auto second = CallAsync(Context::Background(), "tools/call", json{{"b", 2}, {"a", "x"}});
  EXPECT_EQ(ReadRequest(), R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"a":"x","b":2}})");
  // With neither result nor error the call succeeds with an empty string.
  Send(R"({"jsonrpc":"2.0","id":2})");
  EXPECT_THAT(second.get(), IsOkAndHolds(std::string()));

  ASSERT_THAT(client_->Notify("config/changed", json{{"k", 1}}), IsOk());
  EXPECT_EQ(ReadRequest(), R"({"jsonrpc":"2.0","method":"config/changed","params":{"k":1}})");
  ASSERT_THAT(client_->Notify("shutdown"), IsOk());
  EXPECT_EQ(ReadRequest(), R"({"jsonrpc":"2.0","method":"shutdown"})");
}

TEST_F(JsonRpcClientTest, ResponseIdsMatchAsNumbersOnly) {
  auto one = CallAsync(Context::Background(), "a");
  ReadRequest();
  Send(R"({"id":1,"result":"int"})");
  EXPECT_THAT(one.get(), IsOkAndHolds(std::string(R"("int")")));

  auto two = CallAsync(Context::Background(), "b");
  ReadRequest();
  Send(R"({"id":2.0,"result":"float"})");
  EXPECT_THAT(two.get(), IsOkAndHolds(std::string(R"("float")")));

  // The same digit as a string is no id at all: the call ends by its context.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto three = CallAsync(ctx, "c");
  ReadRequest();
  Send(R"({"id":"3","result":"string"})");
  auto got = three.get();
  ASSERT_THAT(got, ErrorIs(kErrDeadlineExceeded));
  EXPECT_EQ(got.error().message(), "context deadline exceeded");
  cancel();
}

TEST_F(JsonRpcClientTest, NotificationsReachTheHandlerAndRequestsCountAsResponses) {
  std::mutex mu;
  std::vector<std::string> seen;
  // Runs on the read loop's thread, hence the lock. It refers to locals of the test, so no
  // notification may be sent that could still arrive after the body ends.
  client_->SetNotificationHandler([&](const std::string& method, const std::string& params) {
    std::lock_guard lock{mu};
    seen.push_back(method + " " + params);
  });
  // A null id counts as no id, so this is a notification.
  Send(R"({"jsonrpc":"2.0","method":"log.info","id":null,"params":{"message":"hi"}})");
  Send(R"({"jsonrpc":"2.0","method":"event.progress"})");
  Send("this is not json");  // dropped; the loop goes on
  Send(R"({"jsonrpc":"2.0","method":"tools/list","id":77})");  // unknown id: dropped

  auto one = CallAsync(Context::Background(), "a");
  ReadRequest();
  // A request from the plugin carrying the pending call's id completes it.
  Send(R"({"jsonrpc":"2.0","method":"ping","id":1})");
  // Frames are dispatched in order, so once this call completes both notifications have been
  // handled and seen needs no polling.
  EXPECT_THAT(one.get(), IsOkAndHolds(std::string()));
  std::lock_guard lock{mu};
  EXPECT_THAT(seen, ::testing::ElementsAre(R"(log.info {"message":"hi"})", "event.progress "));
}

TEST_F(JsonRpcClientTest, ErrorObjectBecomesTheCallsError) {
  auto one = CallAsync(Context::Background(), "a");
  ReadRequest();
  // Result and error are both present; the error wins.
  Send(R"({"id":1,"result":{"x":1},"error":{"code":-32000,"message":"tool blew up","data":[1]}})");
  auto got = one.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "tool blew up");
  const RpcError* detail = got.error().As<RpcError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->code, -32000);
  EXPECT_EQ(detail->data, "[1]");

  // A null error counts as none.
  auto two = CallAsync(Context::Background(), "b");
  ReadRequest();
  Send(R"({"id":2,"result":5,"error":null})");
  EXPECT_THAT(two.get(), IsOkAndHolds(std::string("5")));
}

TEST_F(JsonRpcClientTest, ConcurrentCallsGetTheirOwnResponses) {
  std::vector<std::future<Result<std::string>>> calls;
  for (int i = 0; i < 8; ++i) calls.push_back(CallAsync(Context::Background(), "m"));
  std::vector<int64_t> ids;
  // Frames may arrive in another order than the calls started, so the ids are taken from the
  // frames themselves.
  for (int i = 0; i < 8; ++i) {
    json req = json::parse(ReadRequest());
    ids.push_back(req["id"].get<int64_t>());
  }
  // Answers go out in reverse with the id as the result; eight distinct results show that no
  // answer was delivered twice.
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    Send(json{{"id", *it}, {"result", *it}}.dump());
  }
  std::set<std::string> results;
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_THAT(r, IsOk());
    results.insert(*r);
  }
  EXPECT_EQ(results.size(), 8u);
}

TEST_F(JsonRpcClientTest, ReadFailureFailsPendingCallsWithReaderClosed) {
  auto one = CallAsync(Context::Background(), "a");
  ReadRequest();
  // The length matches the body; the second header is what fails, as a blank line must directly
  // follow Content-Length.
  SendRaw("Content-Length: 2\r\nContent-Type: application/json\r\n\r\n{}");
  auto got = one.get();
  ASSERT_THAT(got, ErrorIs(transport::kErrMalformedHeader));
  EXPECT_EQ(got.error().message(),
            R"(reader closed: malformed Content-Length header: expected blank separator line, got "Content-Type: application/json")");
  // The read loop fails pending calls before it marks itself done, so the future can be ready a
  // moment earlier than Done.
  EXPECT_TRUE(Eventually([&] { return client_->Done().Done(); }));
  ASSERT_TRUE(client_->ReadError().has_value());
  EXPECT_TRUE(Is(*client_->ReadError(), transport::kErrMalformedHeader));
}

TEST_F(JsonRpcClientTest, BlankLineBetweenFramesEndsTheLoop) {
  auto one = CallAsync(Context::Background(), "a");
  ReadRequest();
  SendRaw("\r\n");
  auto got = one.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            R"(reader closed: malformed Content-Length header: expected "Content-Length: " prefix, got "")");
}

TEST_F(JsonRpcClientTest, EndOfStreamFailsPendingCalls) {
  auto one = CallAsync(Context::Background(), "a");
  ReadRequest();
  ClosePluginOutput();
  auto got = one.get();
  ASSERT_THAT(got, ErrorIs(transport::kErrEOF));
  EXPECT_EQ(got.error().message(), "reader closed: EOF");
  EXPECT_TRUE(Eventually([&] { return client_->Done().Done(); }));
}

TEST_F(JsonRpcClientTest, ACallAfterTheEndOfStreamFailsAtOnce) {
  // A plugin that died between two calls: the next one must not wait for
  // its deadline, as nothing is left to answer it.
  ClosePluginOutput();
  // Waits until the loop has stored its read error, so that the call is refused before it
  // registers instead of failing as a pending one.
  ASSERT_TRUE(Eventually([&] { return client_->Done().Done(); }));
  // The 30 s context is far beyond the 5 s limit below, so a call that waits it out cannot pass.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  const auto started = std::chrono::steady_clock::now();
  auto got = client_->Call(ctx, "b");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_THAT(got, ErrorIs(transport::kErrEOF));
  EXPECT_EQ(got.error().message(), "reader closed: EOF");
}

TEST_F(JsonRpcClientTest, CloseFailsPendingAndRefusesLaterCalls) {
  auto one = CallAsync(Context::Background(), "a");
  ReadRequest();
  ASSERT_THAT(client_->Close(), IsOk());
  // The stream is intact, so there is no read error to report and the call gets kErrNoResponse.
  EXPECT_THAT(one.get(), ErrorIs(kErrNoResponse));
  ASSERT_THAT(client_->Close(), IsOk());

  auto call = client_->Call(Context::Background(), "b");
  ASSERT_THAT(call, ErrorIs(kErrClientClosed));
  EXPECT_EQ(call.error().message(), "jsonrpc client is closed");
  EXPECT_THAT(client_->Notify("c"), ErrorIs(kErrClientClosed));
  EXPECT_FALSE(client_->Done().Done());  // the read loop runs until its stream ends
}

TEST_F(JsonRpcClientTest, CancelledCallReturnsTheContextErrorUnwrapped) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto one = CallAsync(ctx, "a");
  ReadRequest();
  cancel();
  auto got = one.get();
  ASSERT_THAT(got, ErrorIs(kErrCanceled));
  EXPECT_EQ(got.error().message(), "context canceled");
  // A late response for the abandoned id is dropped and harms nothing.
  Send(R"({"id":1,"result":1})");
  // Ids are not reused: the cancelled call took 1, so this one gets 2 and the late answer cannot
  // reach it.
  auto two = CallAsync(Context::Background(), "b");
  EXPECT_EQ(json::parse(ReadRequest())["id"], 2);
  Send(R"({"id":2,"result":2})");
  EXPECT_THAT(two.get(), IsOkAndHolds(std::string("2")));
}

TEST_F(JsonRpcClientTest, CallToAPluginThatStopsReadingEndsWithItsContext) {
  // Fill the pipe so the write blocks: the call still returns at its deadline.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  // 1 << 20 bytes exceed a Linux pipe's default 64 KiB, and nothing reads until the call has
  // returned.
  auto got = client_->Call(ctx, "big", json(std::string(1 << 20, 'x')));
  EXPECT_THAT(got, ErrorIs(kErrDeadlineExceeded));
  cancel();
  // Drain so the writer thread can finish before the client is destroyed.
  EXPECT_EQ(json::parse(ReadRequest())["method"], "big");
}

TEST(ResolveIDTest, NumbersResolveOthersDoNot) {
  struct Case {
    std::string name, id;
    std::optional<int64_t> want;
  };
  // 7.9 is truncated to 7. 9007199254740993 is 2^53 + 1, which a double cannot hold, so it shows
  // that integers are not passed through floating point. 1e300 is a number but lies outside
  // int64_t, so it resolves to no id.
  const Case cases[] = {
      {"integer", "7", 7},     {"fraction zero", "7.0", 7}, {"fraction", "7.9", 7},
      {"negative", "-3", -3},  {"large", "9007199254740993", 9007199254740993},
      {"string", R"("7")", std::nullopt}, {"bool", "true", std::nullopt},
      {"null", "null", std::nullopt},     {"object", R"({"id":7})", std::nullopt},
      {"huge", "1e300", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResolveID(json::parse(c.id)), c.want);
  }
}

}  // namespace
}  // namespace ostrel::plugin::jsonrpc
